#include "Modul.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <memory>

#include "Exceptions.h"
#include "ModalDialog.h"
#include "MonitorPane.h"
#include "UCloseDlg.h"
#include "WSocket.h"
#include "WindowFont.h"

TcsModul::TcsModul(QWidget* owner, const TStatusLabels& status)
    : QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FStatus(status) {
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
    srv = new TWSocket(this);
    run = new TWSocket(this);
    ctl = new TWSocket(this);
    conout = new TWSocket(this);
    for (TWSocket* socket : {srv, run, ctl, conout}) {
        socket->SetProto(QStringLiteral("tcp"));
    }
    using namespace std::placeholders;
    srv->OnSessionAvailable = std::bind(&TcsModul::srvSessionAvailable, this, _1, _2);
    srv->OnSessionClosed = std::bind(&TcsModul::srvSessionClosed, this, _1, _2);
    run->OnDataAvailable = std::bind(&TcsModul::runDataAvailable, this, _1, _2);
    run->OnSessionClosed = std::bind(&TcsModul::runSessionClosed, this, _1, _2);
    ctl->OnSessionConnected = std::bind(&TcsModul::ctlSessionConnected, this, _1, _2);
    ctl->OnDataAvailable = std::bind(&TcsModul::ctlDataAvailable, this, _1, _2);
    ctl->OnSessionClosed = std::bind(&TcsModul::ctlSessionClosed, this, _1, _2);
    run->SetLowWaterMark(LowWaterMark);
    ctl->SetLowWaterMark(LowWaterMark);
    run->OnDataSent = [this](TWSocket*, quint16) {
        if (FCtlOpen) {
            ctl->ResumeReceiving();
        }
    };
    ctl->OnDataSent = [this](TWSocket*, quint16) {
        if (FRunOpen) {
            run->ResumeReceiving();
        }
    };
}

// The sockets go with the window; destroying a socket reports no event.
TcsModul::~TcsModul() = default;

void TcsModul::StartListening() {
    srv->SetAddr(QStringLiteral("0.0.0.0"));
    srv->SetProto(QStringLiteral("tcp"));
    srv->SetPort(FLocalPort);
    srv->Listen();
    if (SessionRunning()) {
        FStopped = false;
    } else {
        ResetSession();
    }
}

bool TcsModul::SessionRunning() const {
    return FRunOpen || FCtlOpen;
}

void TcsModul::ResetSession() {
    FBusy = false;
    FClientSpoke = false;
    FConnected = false;
    FStopped = false;
}

void TcsModul::srvSessionAvailable(TWSocket*, quint16) {
    if (FBusy) {
        // A client that has already hung up ends its session before the newcomer is judged.
        if (FRunOpen) {
            run->PollReceive();
        }
        if (FCtlOpen) {
            ctl->PollReceive();
        }
    }
    TWSocket* taker = FBusy ? conout : run;
    try {
        taker->Dup(srv->Accept());
    } catch (const ESocketException&) {
        // Not taken (with no descriptor left it has been reset). The port keeps listening and
        // a running session goes on untouched.
        return;
    }
    if (taker == conout) {
        Refuse();
    } else {
        BeginSession();
    }
}

void TcsModul::Refuse() {
    conout->SendChunk("Port " + FLocalPort.toLocal8Bit() + " busy!!");
    conout->CloseLater();
}

void TcsModul::BeginSession() {
    FBusy = true;
    FRunOpen = true;
    FPending.clear();
    run->SetStallTimeout(Limits.StallMs);
    ctl->SetStallTimeout(Limits.StallMs);
    ctl->SetConnectTimeout(Limits.ConnectMs);
    try {
        ctl->SetPort(FRemotePort);
        ctl->SetAddr(FRemoteIp);
        ctl->Connect();
    } catch (const ESocketException&) {
        // No outgoing connection: the client is reset and the port goes on listening.
        FRunOpen = false;
        run->Close();
        ResetSession();
        return;
    }
    FCtlOpen = true;
    Server->Empty();
    client->Empty();
    FStatus.LPort->setText(FLocalPort);
    FStatus.LPort->adjustSize();
    FStatus.LPort->setVisible(true);
    FStatus.RIP->setText(FRemoteIp);
    FStatus.RIP->adjustSize();
    FStatus.RIP->setVisible(true);
    FStatus.RPort->setText(FRemotePort);
    FStatus.RPort->adjustSize();
    FStatus.RPort->setVisible(true);
    FStatus.Label2->setVisible(true);
}

void TcsModul::runDataAvailable(TWSocket*, quint16) {
    const QByteArray chunk = run->ReceiveChunk();
    if (chunk.isEmpty()) {
        return;
    }
    const bool spokeBefore = FClientSpoke;
    FClientSpoke = true;
    Server->AddChunk(chunk);
    if (!FCtlOpen) {
        return;
    }
    if (FConnected) {
        Forward(chunk, ctl, run);
        return;
    }
    if (!spokeBefore) {
        FPending = chunk;
    } else {
        FPending += chunk;
    }
    if (FPending.size() > HighWaterMark) {
        run->PauseReceiving();
    }
}

void TcsModul::ctlSessionConnected(TWSocket*, quint16 error) {
    if (error != 0) {
        return;  // the socket closes itself next and reports it
    }
    if (FClientSpoke && !FConnected && !FPending.isEmpty()) {
        ctl->SendChunk(FPending);
        FPending.clear();
    }
    FConnected = true;
    if (FRunOpen && ctl->BufferedBytes() <= HighWaterMark) {
        run->ResumeReceiving();
    }
}

void TcsModul::ctlDataAvailable(TWSocket*, quint16) {
    const QByteArray chunk = ctl->ReceiveChunk();
    if (chunk.isEmpty()) {
        return;
    }
    client->AddChunk(chunk);
    if (FRunOpen) {
        Forward(chunk, run, ctl);
    }
}

void TcsModul::Forward(const QByteArray& chunk, TWSocket* to, TWSocket* from) {
    to->SendChunk(chunk);
    if (to->BufferedBytes() > HighWaterMark) {
        from->PauseReceiving();
    }
}

void TcsModul::runSessionClosed(TWSocket*, quint16 error) {
    FRunOpen = false;
    EndOtherSide(ctl, FCtlOpen, error);
}

void TcsModul::ctlSessionClosed(TWSocket*, quint16 error) {
    FCtlOpen = false;
    EndOtherSide(run, FRunOpen, error);
}

// One side has closed. The other gets everything still queued for it and then an orderly close,
// or a reset when the first side was reset or failed. The session ends when both are closed.
void TcsModul::EndOtherSide(TWSocket* other, bool otherOpen, quint16 error) {
    if (!otherOpen) {
        ResetSession();
        return;
    }
    if (other == ctl && !FConnected && error == 0) {
        if (!FClientSpoke || FPending.isEmpty()) {
            ctl->Close();
            return;
        }
    }
    if (error != 0) {
        other->Close();
    } else {
        other->ResumeReceiving();  // nothing to forward to any more: read and drop
        other->Shutdown();
    }
}

void TcsModul::srvSessionClosed(TWSocket*, quint16) {
    if (FStopped) {
        return;
    }
    try {
        StartListening();
    } catch (const ESocketException&) {
        emit ListeningLost(this);
    }
}

void TcsModul::closeEvent(QCloseEvent* event) {
    bool CanClose = true;
    FormCloseQuery(CanClose);
    event->setAccepted(CanClose);
}

void TcsModul::FormCloseQuery(bool& CanClose) {
    int result = mrNone;
    {
        const auto dialog = std::make_unique<TCloseDlg>(this);
        result = dialog->ShowModal();
    }
    CanClose = false;
    hide();
    if (result == mrOk) {
        FStopped = true;
        srv->Close();
        emit Stopped(this);
    }
}
