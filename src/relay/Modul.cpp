#include "Modul.h"

#include <QWidget>

#include "Exceptions.h"
#include "MonitorWindow.h"
#include "WSocket.h"

TcsModul::TcsModul(QWidget* owner) : QObject(owner), Monitor(new TMonitorWindow(owner)) {
    connect(Monitor, &TMonitorWindow::StopRequested, this, &TcsModul::StopFromMonitor);
    srv = new TWSocket(this);
    run = new TWSocket(this);
    ctl = new TWSocket(this);
    conout = new TWSocket(this);
    for (TWSocket* socket : {srv, run, ctl, conout}) {
        socket->SetProto(QStringLiteral("tcp"));
    }
    srv->OnSessionAvailable = Handler<&TcsModul::srvSessionAvailable>();
    srv->OnSessionClosed = Handler<&TcsModul::srvSessionClosed>();
    run->OnDataAvailable = Handler<&TcsModul::runDataAvailable>();
    run->OnSessionClosed = Handler<&TcsModul::runSessionClosed>();
    ctl->OnSessionConnected = Handler<&TcsModul::ctlSessionConnected>();
    ctl->OnDataAvailable = Handler<&TcsModul::ctlDataAvailable>();
    ctl->OnSessionClosed = Handler<&TcsModul::ctlSessionClosed>();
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

// The sockets go with the relay; destroying a socket reports no event.
TcsModul::~TcsModul() {
    delete Monitor;
}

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
    Monitor->BeginSession();
    emit SessionStarted(this);
}

void TcsModul::runDataAvailable(TWSocket*, quint16) {
    const QByteArray chunk = run->ReceiveChunk();
    if (chunk.isEmpty()) {
        return;
    }
    const bool spokeBefore = FClientSpoke;
    FClientSpoke = true;
    Monitor->ClientSent(chunk);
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
    Monitor->RemoteSent(chunk);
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

void TcsModul::StopFromMonitor() {
    FStopped = true;
    srv->Close();
    emit Stopped(this);
}
