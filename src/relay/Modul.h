#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <memory>

#include "SystemCalls.h"

class QTimer;
class TBusyRefusals;
class TLatestConnection;
class TSessionTraffic;
class TWSocket;

// How long a session and its newcomers may wait, in ms.
struct TSessionLimits {
    int ConnectMs = 20 * 1000;  // for the outgoing connection to come up
    // Once one side has ended its stream: no byte moving either way for this long resets both.
    int StallMs = 60 * 1000;
    int GraceMs = 1000;    // a newcomer waits this long for a session that is ending
    int RefusalMs = 1000;  // a refused newcomer is reset after this at the latest
};

// One server's relay: listens on the local port and forwards one client at a time to the remote
// address and port. It records each session and its chunks in its traffic, which its monitor
// window takes on its own time, and tells FLatestConnection of each session; neither waits for
// a window or wakes it per chunk. It works on the thread that made it, with its sockets and
// timers, and is started, stopped and destroyed there (on its forwarding thread: through
// TForwardingThreads::Run).
// When one side ends its stream, the other is told once everything from the first has gone
// to it, and the other direction goes on; the session ends when both directions have ended,
// when a side is reset or fails (the reset is passed on), or by the stall bound.
class TcsModul : public QObject {
    Q_OBJECT
  public:
    // While the queue towards one side holds more than this, the other side is not read.
    static constexpr qint64 HighWaterMark = 1024 * 1024;
    // Reading resumes once that queue has drained to this.
    static constexpr qint64 LowWaterMark = 256 * 1024;

    explicit TcsModul(QObject* owner = nullptr);
    ~TcsModul() override;

    // Opens the port. A session still running (the server was stopped and started again)
    // keeps its flags and goes on.
    void StartListening();
    void ResetSession();
    // A direction of the running session has ended, or a side's end waits to be read.
    bool SessionEnding() const;
    // A newcomer waits for the ending session to end.
    bool NewcomerWaiting() const;
    // Closes the port for good; a running session goes on.
    void Stop();
    const std::shared_ptr<TSessionTraffic>& Traffic() const { return FTraffic; }

    TWSocket* srv;
    TWSocket* run;
    TWSocket* ctl;
    TBusyRefusals* conout;
    bool FBusy = false;
    bool FClientSpoke = false;
    bool FConnected = false;
    QByteArray FPending;
    QString FLocalPort;
    // Where the port listens: empty for every IPv4 address and the IPv6 loopback; otherwise an
    // address, or a name for every address it has ("::" takes both families).
    QString FLocalIp;
    QString FRemotePort;
    QString FRemoteIp;
    bool FStopped = false;
    TSessionLimits Limits;
    // Told of each session whose outgoing connection is being made; none when empty.
    std::shared_ptr<TLatestConnection> FLatestConnection;

  signals:
    // The listening socket closed by itself and could not be opened again.
    void ListeningLost(TcsModul* modul);
    // Stop() closed the port.
    void Stopped(TcsModul* modul);

  private:
    void srvSessionAvailable(TWSocket* sender, quint16 error);
    void srvSessionClosed(TWSocket* sender, quint16 error);
    void runDataAvailable(TWSocket* sender, quint16 error);
    void runSessionClosed(TWSocket* sender, quint16 error);
    void ctlSessionConnected(TWSocket* sender, quint16 error);
    void ctlDataAvailable(TWSocket* sender, quint16 error);
    void ctlSessionClosed(TWSocket* sender, quint16 error);
    void runDataEnd(TWSocket* sender, quint16 error);
    void ctlDataEnd(TWSocket* sender, quint16 error);
    void EndPending(TWSocket* sender, quint16 error);

    // A socket event bound to one of the handlers above. It holds only this pointer, so the
    // event carries and copies it without allocating.
    template <void (TcsModul::*handler)(TWSocket*, quint16)>
    auto Handler() {
        return [this](TWSocket* sender, quint16 error) { (this->*handler)(sender, error); };
    }

    void BeginSession(int handle);
    void Refuse(int handle);
    bool SessionRunning() const;
    void Forward(const QByteArray& chunk, TWSocket* to, TWSocket* from);
    void SideClosed(TWSocket* other, bool otherOpen, quint16 error);
    void EndSession();
    void StartStallClock();
    void StallClockTick();
    void WaitForSessionEnd(int handle);
    void GraceOver();
    bool InGraceAftermath() const;

    bool FRunOpen = false;  // run holds this session's client; its close not yet reported
    bool FCtlOpen = false;  // ctl holds this session's remote connection; close not yet reported
    bool FClientEnded = false;  // the client has ended its stream
    bool FRemoteEnded = false;  // the remote side has ended its stream
    bool FEndPending = false;   // a side's end waits behind bytes not read yet

    QTimer* FStallClock;
    qint64 FProgressSeen = -1;  // what the sockets had moved at the stall clock's last look
    QElapsedTimer FStillSince;
    // A newcomer at an ending session is taken and waits, unread, for the grace (further ones
    // wait in the listening queue); once it is over, newcomers are refused at once for as long
    // again.
    TFileHandle FWaiting;
    QTimer* FGrace;
    QElapsedTimer FGraceOverAt;
    quint64 FSessions = 0;  // counts sessions begun
    std::shared_ptr<TSessionTraffic> FTraffic;
};
