#include "MonitorWindow.h"

#include <QCloseEvent>
#include <QIcon>
#include <memory>

#include "ModalDialog.h"
#include "MonitorPane.h"
#include "UCloseDlg.h"
#include "WindowFont.h"

TMonitorWindow::TMonitorWindow(QWidget* owner)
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
