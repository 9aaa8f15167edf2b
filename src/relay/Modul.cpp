#include "Modul.h"

#include <QTimer>
#include <algorithm>

#include "BusyRefusals.h"
#include "Exceptions.h"
#include "LatestConnection.h"
#include "SessionTraffic.h"
#include "WSocket.h"

TcsModul::TcsModul(QObject* owner)
    : QObject(owner),
      FStallClock(new QTimer(this)),
      FGrace(new QTimer(this)),
      FTraffic(std::make_shared<TSessionTraffic>()) {
    srv = new TWSocket(this);
    run = new TWSocket(this);
    ctl = new TWSocket(this);
    conout = new TBusyRefusals(this);
    for (TWSocket* socket : {srv, run, ctl}) {
        socket->SetProto(QStringLiteral("tcp"));
    }
    srv->OnSessionAvailable = Handler<&TcsModul::srvSessionAvailable>();
    srv->OnSessionClosed = Handler<&TcsModul::srvSessionClosed>();
    run->OnDataAvailable = Handler<&TcsModul::runDataAvailable>();
    run->OnDataEnd = Handler<&TcsModul::runDataEnd>();
    run->OnSessionClosed = Handler<&TcsModul::runSessionClosed>();
    ctl->OnSessionConnected = Handler<&TcsModul::ctlSessionConnected>();
    ctl->OnDataAvailable = Handler<&TcsModul::ctlDataAvailable>();
    ctl->OnDataEnd = Handler<&TcsModul::ctlDataEnd>();
    ctl->OnSessionClosed = Handler<&TcsModul::ctlSessionClosed>();
    run->OnEndPending = Handler<&TcsModul::EndPending>();
    ctl->OnEndPending = Handler<&TcsModul::EndPending>();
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
    connect(FStallClock, &QTimer::timeout, this, &TcsModul::StallClockTick);
    FGrace->setSingleShot(true);
    connect(FGrace, &QTimer::timeout, this, &TcsModul::GraceOver);
}

// The sockets go with the relay; destroying a socket reports no event.
TcsModul::~TcsModul() = default;

void TcsModul::StartListening() {
    const bool everywhere = FLocalIp.trimmed().isEmpty();
    srv->SetAddr(everywhere ? QStringLiteral("0.0.0.0") : FLocalIp);
    srv->SetOptionalAddr(everywhere ? QStringLiteral("::1") : QString());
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

bool TcsModul::SessionEnding() const {
    return FClientEnded || FRemoteEnded || FEndPending;
}

bool TcsModul::NewcomerWaiting() const {
    return FWaiting.IsOpen();
}

void TcsModul::ResetSession() {
    FBusy = false;
    FClientSpoke = false;
    FConnected = false;
    FStopped = false;
}

void TcsModul::srvSessionAvailable(TWSocket*, quint16) {
    if (FBusy) {
        // A peer that has already ended is noticed before the newcomer is judged.
        if (FRunOpen) {
            run->PollReceive();
        }
        if (FCtlOpen) {
            ctl->PollReceive();
        }
    }
    const bool waits = FBusy && SessionEnding() && !InGraceAftermath();
    if (waits && FWaiting.IsOpen()) {
        srv->PauseReceiving();  // one newcomer waits taken; the others in the queue
        return;
    }
    try {
        const int handle = srv->Accept();
        if (waits) {
            WaitForSessionEnd(handle);
        } else if (FBusy) {
            Refuse(handle);
        } else {
            BeginSession(handle);
        }
    } catch (const ESocketException&) {
        // Not taken (with no descriptor left it has been reset). The port keeps listening and
        // a running session goes on untouched.
    }
}

void TcsModul::Refuse(int handle) {
    conout->Refuse(handle, "Port " + FLocalPort.toLocal8Bit() + " busy!!", Limits.RefusalMs);
}

void TcsModul::BeginSession(int handle) {
    run->Dup(handle);
    ++FSessions;
    FBusy = true;
    FRunOpen = true;
    FPending.clear();
    ctl->SetConnectTimeout(Limits.ConnectMs);
    try {
        ctl->SetPort(FRemotePort);
        ctl->SetAddr(FRemoteIp);
        ctl->Connect();
    } catch (const ESocketException&) {
        // No outgoing connection: the client is reset and the port goes on listening.
        run->Close();
        return;
    }
    FCtlOpen = true;
    FTraffic->BeginSession();
    if (FLatestConnection) {
        FLatestConnection->Tell({FLocalPort, FRemoteIp, FRemotePort});
    }
}

void TcsModul::runDataAvailable(TWSocket*, quint16) {
    const QByteArray chunk = run->ReceiveChunk();
    if (chunk.isEmpty()) {
        return;
    }
    const bool spokeBefore = FClientSpoke;
    FClientSpoke = true;
    FTraffic->AddClientChunk(chunk);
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
    FTraffic->AddRemoteChunk(chunk);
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

// The client has ended its stream: the remote side gets the same once everything before it has
// gone out (also what waited for the connection to come up).
void TcsModul::runDataEnd(TWSocket*, quint16) {
    FClientEnded = true;
    StartStallClock();
    if (FCtlOpen) {
        ctl->Shutdown();
    }
}

void TcsModul::ctlDataEnd(TWSocket*, quint16) {
    FRemoteEnded = true;
    StartStallClock();
    if (FRunOpen) {
        run->Shutdown();
    }
}

void TcsModul::EndPending(TWSocket*, quint16) {
    FEndPending = true;
    StartStallClock();
}

void TcsModul::runSessionClosed(TWSocket*, quint16 error) {
    FRunOpen = false;
    SideClosed(ctl, FCtlOpen, error);
}

void TcsModul::ctlSessionClosed(TWSocket*, quint16 error) {
    FCtlOpen = false;
    SideClosed(run, FRunOpen, error);
}

// One side has closed. After both directions ended in order the other side finishes on its own;
// otherwise the first was reset, failed or cut off, and the other is reset too. The session ends
// when both are closed.
void TcsModul::SideClosed(TWSocket* other, bool otherOpen, quint16 error) {
    if (!otherOpen) {
        EndSession();
    } else if (error != 0 || !FClientEnded || !FRemoteEnded) {
        other->Close();
    }
}

void TcsModul::EndSession() {
    FClientEnded = false;
    FRemoteEnded = false;
    FEndPending = false;
    FStallClock->stop();
    FGrace->stop();
    FGraceOverAt.invalidate();
    ResetSession();
    if (srv->ReceivingPaused()) {
        srv->ResumeReceiving();  // newcomers waiting in the queue are judged now
    }
    if (FWaiting.IsOpen()) {
        try {
            BeginSession(FWaiting.Release());
        } catch (const ESocketException&) {
            // Not taken over; the port goes on listening.
        }
    }
}

void TcsModul::StartStallClock() {
    if (FStallClock->isActive()) {
        return;
    }
    FProgressSeen = -1;
    FStallClock->start(std::max(Limits.StallMs / 4, 1));
}

// Looks a few times per bound whether anything moved (the first look only takes note, so a
// session that ends soon costs no look); after a whole bound without, both sides are reset.
void TcsModul::StallClockTick() {
    const qint64 progress = run->Progress() + ctl->Progress();
    if (progress != FProgressSeen) {
        FProgressSeen = progress;
        FStillSince.start();
    } else if (FStillSince.hasExpired(Limits.StallMs)) {
        const quint64 session = FSessions;
        run->Close();
        if (FSessions == session) {  // not a waiting newcomer's session begun meanwhile
            ctl->Close();
        }
    }
}

void TcsModul::WaitForSessionEnd(int handle) {
    FWaiting = TFileHandle(handle);
    FGrace->start(Limits.GraceMs);
}

void TcsModul::GraceOver() {
    FGraceOverAt.start();
    if (srv->ReceivingPaused()) {
        srv->ResumeReceiving();
    }
    if (FWaiting.IsOpen()) {
        try {
            Refuse(FWaiting.Release());
        } catch (const ESocketException&) {
            // Not taken over; it has been closed.
        }
    }
}

bool TcsModul::InGraceAftermath() const {
    return FGraceOverAt.isValid() && !FGraceOverAt.hasExpired(Limits.GraceMs);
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

void TcsModul::Stop() {
    FStopped = true;  // the port's close is not answered by listening again
    srv->Close();
    emit Stopped(this);
}
