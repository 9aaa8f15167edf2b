/*
 * Pulls one relay's traffic into two text panes while the window is visible. A timer calls
 * TakeTraffic, which takes what is new from the traffic object shared with the relay and sorts it
 * by direction. Showing and hiding the window start and stop that timer, also when a close request
 * ends in a hide.
 */
#include "MonitorWindow.h"

#include <QCloseEvent>
#include <QIcon>
#include <memory>

#include "ModalDialog.h"
#include "Modul.h"
#include "MonitorPane.h"
#include "SessionTraffic.h"
#include "UCloseDlg.h"
#include "WindowFont.h"

TMonitorWindow::TMonitorWindow(TcsModul* relay, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FTraffic(relay->Traffic()) {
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
    FTakeTimer.setInterval(TakeInterval);
    connect(&FTakeTimer, &QTimer::timeout, this, &TMonitorWindow::TakeTraffic);
    // The window is the context object, so the deletion runs in the window's thread even when the
    // relay is destroyed on another.
    connect(relay, &QObject::destroyed, this, [this] { delete this; });
}

// The panes take what the window opens on before they show it.
void TMonitorWindow::setVisible(bool visible) {
    if (visible) {
        TakeTraffic();
        FTakeTimer.start();
    } else {
        FTakeTimer.stop();
    }
    QWidget::setVisible(visible);
}

void TMonitorWindow::TakeTraffic() {
    TSessionTraffic::TTaken taken = FTraffic->Take();
    // FSession starts at 0, so a first session with another number replaces the panes' initial
    // text.
    if (taken.Session != FSession) {
        FSession = taken.Session;
        Server->Empty();
        client->Empty();
    }
    Server->AddText(std::move(taken.Client));
    client->AddText(std::move(taken.Remote));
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
    // Refusing the close on either answer keeps the window for the next showing; mrOk only adds
    // the request to stop the server.
    CanClose = false;
    hide();
    if (result == mrOk) {
        emit StopRequested();
    }
}
