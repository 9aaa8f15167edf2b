#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

class TWSocket;

// Every socket event passes the sending socket and a socket error number (0 = none).
using TSocketEvent = std::function<void(TWSocket* sender, quint16 error)>;

enum class TSocketState { wsClosed, wsListening, wsConnecting, wsConnected };

// Asynchronous TCP socket on the GUI thread's event loop. Operations return at once (except
// the host name lookup in Connect); results come back as events. Failures throw
// ESocketException with "Error <n> in function <step>\r\n<description>".
class TWSocket : public QObject {
    Q_OBJECT
  public:
    explicit TWSocket(QObject* owner = nullptr);
    ~TWSocket() override;  // closes at once, no event

    // Trimmed on assignment; an empty text leaves the property unset. Only while closed.
    QString Addr() const;
    void SetAddr(const QString& addr);
    QString Port() const;
    void SetPort(const QString& port);
    QString Proto() const;
    void SetProto(const QString& proto);
    TSocketState State() const;

    void Listen();         // bind Addr:Port (SO_REUSEADDR), backlog 5
    int Accept();          // one pending connection's handle
    void Dup(int handle);  // take over an accepted connection (linger 0)
    void Connect();        // resolves now, connects without waiting
    void SendChunk(const QByteArray& bytes);
    QByteArray ReceiveChunk();  // all bytes waiting now, or empty
    void Close();               // at once; abortive for a connection
    void CloseLater();          // closes this connection once queued events ran
    void Shutdown();            // orderly close (FIN) once the send queue drained

    // Flow control: bytes queued towards the peer, and reading on and off.
    qint64 BufferedBytes() const;
    void SetLowWaterMark(qint64 bytes);  // OnDataSent fires when the queue falls to it
    void PauseReceiving();
    void ResumeReceiving();
    bool ReceivingPaused() const;

    // Reports now what the read notifier would report next: data, then a close by the peer.
    void PollReceive();

    TSocketEvent OnSessionAvailable;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnDataAvailable;
    TSocketEvent OnSessionClosed;
    TSocketEvent OnDataSent;
};
