#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

class QLabel;
class TMonitorPane;
class TWSocket;

// The status window's labels that show the latest connection.
struct TStatusLabels {
    QLabel* LPort = nullptr;
    QLabel* RIP = nullptr;
    QLabel* RPort = nullptr;
    QLabel* Label2 = nullptr;
};

// How long a session may wait on its peers, in ms.
struct TSessionLimits {
    int ConnectMs = 20 * 1000;  // for the outgoing connection to come up
    int StallMs = 60 * 1000;    // for the side still open to take what is queued for it
};

// One server's relay: listens on the local port, forwards one client at a time to the remote
// address and port, and is the server's monitor window.
class TcsModul : public QWidget {
    Q_OBJECT
  public:
    // While the queue towards one side holds more than this, the other side is not read.
    static constexpr qint64 HighWaterMark = 1024 * 1024;
    // Reading resumes once that queue has drained to this.
    static constexpr qint64 LowWaterMark = 256 * 1024;

    TcsModul(QWidget* owner, const TStatusLabels& status);
    ~TcsModul() override;

    // Opens the port. A session still running (the server was stopped and started again)
    // keeps its flags and goes on.
    void StartListening();
    void ResetSession();
    void FormCloseQuery(bool& CanClose);

    TMonitorPane* Server;
    TMonitorPane* client;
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
    // The listening socket closed by itself and could not be opened again.
    void ListeningLost(TcsModul* modul);
    // The user stopped the server from its monitor window.
    void Stopped(TcsModul* modul);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void srvSessionAvailable(TWSocket* sender, quint16 error);
    void srvSessionClosed(TWSocket* sender, quint16 error);
    void runDataAvailable(TWSocket* sender, quint16 error);
    void runSessionClosed(TWSocket* sender, quint16 error);
    void ctlSessionConnected(TWSocket* sender, quint16 error);
    void ctlDataAvailable(TWSocket* sender, quint16 error);
    void ctlSessionClosed(TWSocket* sender, quint16 error);

    void BeginSession();
    void Refuse();
    bool SessionRunning() const;
    void Forward(const QByteArray& chunk, TWSocket* to, TWSocket* from);
    void EndOtherSide(TWSocket* other, bool otherOpen, quint16 error);

    TStatusLabels FStatus;
    bool FRunOpen = false;  // run holds this session's client; its close not yet reported
    bool FCtlOpen = false;  // ctl holds this session's remote connection; close not yet reported
};
