#include "MonitorWindow.h"

#include <QCloseEvent>
#include <QIcon>
#include <memory>

#include "ModalDialog.h"
#include "Modul.h"
#include "MonitorPane.h"
#include "UCloseDlg.h"
#include "WindowFont.h"

TMonitorWindow::TMonitorWindow(TcsModul* relay, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("csModul"));
    setWindowTitle(QStringLiteral("csModul"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/csModul.xpm")));
    setFont(WindowFont());
    move(195, 212);
    resize(630, 345);
    Server = new TMonitorPane(QStringLiteral("Server"), QByteArrayLiteral("Server"), this);
    Server->setGeometry(8, 8, 300, 329);
    client = new TMonitorPane(QStringLiteral("client"), QByteArrayLiteral("client"), this);
    client->setGeometry(320, 8, 300, 329);
    setTabOrder(Server, client);
    // Called directly for each chunk: the chunk is shared, not copied.
    connect(relay, &TcsModul::ClientSent, this, &TMonitorWindow::ClientSent, Qt::DirectConnection);
    connect(relay, &TcsModul::RemoteSent, this, &TMonitorWindow::RemoteSent, Qt::DirectConnection);
    connect(relay, &TcsModul::SessionStarted, this, &TMonitorWindow::BeginSession,
            Qt::DirectConnection);
    connect(this, &TMonitorWindow::StopRequested, relay, &TcsModul::Stop);
    connect(relay, &QObject::destroyed, this, [this] { delete this; });
}

void TMonitorWindow::BeginSession() {
    Server->Empty();
    client->Empty();
}

void TMonitorWindow::ClientSent(const QByteArray& chunk) {
    Server->AddChunk(chunk);
}

void TMonitorWindow::RemoteSent(const QByteArray& chunk) {
    client->AddChunk(chunk);
}

void TMonitorWindow::closeEvent(QCloseEvent* event) {
    bool CanClose = true;
    FormCloseQuery(CanClose);
    event->setAccepted(CanClose);
}

void TMonitorWindow::FormCloseQuery(bool& CanClose) {
    int result = mrNone;
    {
        const auto dialog = std::make_unique<TCloseDlg>(this);
        result = dialog->ShowModal();
    }
    CanClose = false;
    hide();
    if (result == mrOk) {
        emit StopRequested();
    }
}
