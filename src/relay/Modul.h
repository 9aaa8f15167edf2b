#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QWidget;
class TMonitorWindow;
class TWSocket;

// How long a session may wait on its peers, in ms.
struct TSessionLimits {
    int ConnectMs = 20 * 1000;  // for the outgoing connection to come up
    int StallMs = 60 * 1000;    // for the side still open to take what is queued for it
};

// One server's relay: listens on the local port and forwards one client at a time to the remote
// address and port. Each chunk is also shown in the server's monitor window, which it owns.
class TcsModul : public QObject {
    Q_OBJECT
  public:
    // While the queue towards one side holds more than this, the other side is not read.
    static constexpr qint64 HighWaterMark = 1024 * 1024;
    // Reading resumes once that queue has drained to this.
    static constexpr qint64 LowWaterMark = 256 * 1024;

    // The monitor window is a window of its own that belongs to owner.
    explicit TcsModul(QWidget* owner);
    ~TcsModul() override;

    // Opens the port. A session still running (the server was stopped and started again)
    // keeps its flags and goes on.
    void StartListening();
    void ResetSession();

    TMonitorWindow* Monitor;
    TWSocket* srv;
    TWSocket* run;
    TWSocket* ctl;
    TWSocket* conout;
    bool FBusy = false;
    bool FClientSpoke = false;
    bool FConnected = false;
    QByteArray FPending;
    QString FLocalPort;
    QString FRemotePort;
    QString FRemoteIp;
    bool FStopped = false;
    TSessionLimits Limits;

  signals:
    // A client was accepted and its outgoing connection is being made.
    void SessionStarted(TcsModul* modul);
    // The listening socket closed by itself and could not be opened again.
    void ListeningLost(TcsModul* modul);
    // The user stopped the server from its monitor window.
    void Stopped(TcsModul* modul);

  private:
    void srvSessionAvailable(TWSocket* sender, quint16 error);
    void srvSessionClosed(TWSocket* sender, quint16 error);
    void runDataAvailable(TWSocket* sender, quint16 error);
    void runSessionClosed(TWSocket* sender, quint16 error);
    void ctlSessionConnected(TWSocket* sender, quint16 error);
    void ctlDataAvailable(TWSocket* sender, quint16 error);
    void ctlSessionClosed(TWSocket* sender, quint16 error);

    // A socket event bound to one of the handlers above. It holds only this pointer, so the
    // event carries and copies it without allocating.
    template <void (TcsModul::*handler)(TWSocket*, quint16)>
    auto Handler() {
        return [this](TWSocket* sender, quint16 error) { (this->*handler)(sender, error); };
    }

    void BeginSession();
    void Refuse();
    bool SessionRunning() const;
    void Forward(const QByteArray& chunk, TWSocket* to, TWSocket* from);
    void EndOtherSide(TWSocket* other, bool otherOpen, quint16 error);
    void StopFromMonitor();

    bool FRunOpen = false;  // run holds this session's client; its close not yet reported
    bool FCtlOpen = false;  // ctl holds this session's remote connection; close not yet reported
};
