#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "PollHandler.h"
#include "SystemCalls.h"

class QTimer;
class TConnectAttempts;
class TEndpoint;
class TWSocket;

// Every socket event passes the sending socket and a socket error number (0 = none).
using TSocketEvent = std::function<void(TWSocket* sender, quint16 error)>;

enum class TSocketState { wsClosed, wsListening, wsConnecting, wsConnected };

// Asynchronous TCP socket on the event loop of the thread that made it, where it is used and
// destroyed. Operations return at once; results come back as events. Failures throw
// ESocketException with "Error <n> in function <step>\r\n<description>".
//
// Handlers may close, reopen or destroy this or any other socket. An error escaping a handler
// of OnSessionAvailable, OnSessionConnected, OnDataEnd or OnSessionClosed aborts the connection
// the event was for; one escaping OnDataAvailable, OnEndPending or OnDataSent is dropped.
class TWSocket : public QObject, private TPollHandler {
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

    // Another address to listen on as well where the system allows it; a failure to open it
    // (no such family, taken) leaves it out silently. Empty: none. Only while closed.
    QString OptionalAddr() const;
    void SetOptionalAddr(const QString& addr);

    // Binds Addr:Port (SO_REUSEADDR) with the system's longest backlog: an address as it
    // stands, a name at every address it has (those of a family this machine lacks left out),
    // and OptionalAddr where it can. A newcomer on any of them is the same OnSessionAvailable.
    void Listen();
    // One pending connection's handle. With no descriptor left it resets that connection and
    // throws, so a newcomer never waits unanswered.
    int Accept();
    void Dup(int handle);  // take over an accepted connection; closes it on failure
    // Connects without waiting; a host name is looked up first, on a lookup thread, and its
    // addresses are tried in turn (TConnectAttempts). A failed lookup, or every address failed,
    // is the attempt's outcome: OnSessionConnected, then OnSessionClosed, with its error.
    void Connect();
    // Queues behind what is not sent yet. A broken connection found here is closed at once;
    // its OnSessionClosed comes from the event loop, never from inside SendChunk.
    void SendChunk(const QByteArray& bytes);
    // All bytes waiting now, or empty. A handler that does not call it gets no further
    // OnDataAvailable until it or ResumeReceiving is called.
    QByteArray ReceiveChunk();
    void Close();       // at once; abortive for a connection
    void CloseLater();  // closes this connection once queued events ran
    // Ends the stream towards the peer once the send queue has drained; reading goes on. When
    // the peer's end has been reported too, the connection closes in order and OnSessionClosed
    // comes with 0, before Shutdown returns if that is at once.
    void Shutdown();

    // A connection attempt not up in time fails with 10060 (0 = no bound).
    void SetConnectTimeout(int ms);

    // Flow control: bytes queued towards the peer, and reading on and off.
    qint64 BufferedBytes() const;
    void SetLowWaterMark(qint64 bytes);  // OnDataSent fires when the queue falls to it
    void PauseReceiving();               // until ResumeReceiving; a new connection starts resumed
    void ResumeReceiving();
    bool ReceivingPaused() const;
    // Bytes received plus bytes the peer has acknowledged: grows while the connection moves.
    qint64 Progress() const;

    // Reports now what the read notifier would report next: data, then a close by the peer;
    // a lingering close finishes if it can. Bounded: reports at most what was waiting when it
    // began, and while paused only a close with nothing left to read. Does nothing inside this
    // socket's own OnDataAvailable.
    void PollReceive();

    TSocketEvent OnSessionAvailable;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnDataAvailable;
    // The peer has ended its stream, after its last bytes were reported; the connection stays
    // open for sending. Without a handler the socket reports OnSessionClosed and closes.
    TSocketEvent OnDataEnd;
    // While reading is paused: the peer has ended its stream (or failed) behind bytes not yet
    // read. Reported once; OnDataEnd or OnSessionClosed follow once reading resumes.
    TSocketEvent OnEndPending;
    TSocketEvent OnSessionClosed;
    TSocketEvent OnDataSent;

  private:
    struct TLifetime;
    class TGuard;
    class TAlsoListening;

    // One connection, or one listening period: taken on whole by Open, dropped whole by Release.
    struct TConnection {
        TFileHandle Handle;
        // Readiness comes from the program-wide poller. Reading is watched while ReadOn,
        // writing while WriteOn; Watched is what the poller holds now.
        quint64 Token = 0;  // the handle's registration with the poller, 0 = none
        quint32 Watched = 0;
        bool ReadOn = false;
        bool WriteOn = false;
        bool Registered = false;  // the poller has taken the handle once
        bool Breaking = false;    // the poller refused a change: closing from the event loop

        bool ReadArmed = true;           // re-armed by Accept and ReceiveChunk
        bool ReadBusy = false;           // inside a read event's handler
        bool Received = false;           // ReceiveChunk ran during the current read handler
        bool LastReceiveFull = false;    // the last recv filled the buffer: more is likely waiting
        bool PeerGone = false;           // end of stream or reset seen, not yet reported
        bool AheadHeld = false;          // Ahead holds input taken ahead, not yet read
        bool AheadReportQueued = false;  // its report waits in the event loop
        TReceiveResult Ahead{};          // in the receive buffer, for Bytes
        quint16 PeerError = 0;           // 0 for an orderly end of stream
        bool ReadDone = false;           // the peer's end of stream has been reported
        bool EndNoticed = false;         // the peer's end seen while reading was paused
        bool ShutdownRequested = false;  // Shutdown waits for the queue to drain
        bool WriteShut = false;          // our end of stream has gone
        qint64 ReceivedTotal = 0;
        qint64 SentTotal = 0;

        std::deque<QByteArray> SendQueue;
        qsizetype SendOffset = 0;  // bytes of the front chunk already sent
        qint64 BufferedBytes = 0;

        // Listening: the handles beyond Handle, and the one whose report is being handled.
        std::vector<std::unique_ptr<TAlsoListening>> AlsoListening;
        int AcceptFrom = -1;
        // Connecting to a name: the attempts at its addresses.
        std::unique_ptr<TConnectAttempts> Attempts;
    };

    void SetWhileClosed(QString& setting, const QString& text, const QString& name);
    bool Holds(quint64 serial) const;
    void Open(TFileHandle handle, TSocketState state);
    void Release(bool abortive = true);
    void Abort(quint64 serial, quint16 error);
    void ReportClosed(quint16 error);
    void UpdateReadNotifier();
    void UpdateWriteNotifier();
    quint32 WantedEvents() const;
    void Watch();
    void ChangeWatch(quint32 watch);
    bool SetWatch(quint32 watch);
    void BreakLater(quint16 error);
    void HandleEvents(quint32 events) override;  // the poller's report for the handle
    bool ReceiveAhead() override;
    void ReportHeldInputLater();

    void AddListening(TFileHandle handle);
    bool WatchAlsoListening();
    void AlsoListeningReady(TAlsoListening* listening);
    int AcceptFirstWaiting(int& listening);

    void ReadReady();
    void SessionAvailable(int listening);
    void ReceiveSeries(bool poll);
    TReceiveResult ReceiveIntoBuffer();
    QByteArray ShortChunk(qsizetype count);
    void Discard();
    bool PeekWaiting();
    void NotePeerGone(const TReceiveResult& result);
    qint64 WaitingBytes() const;
    bool PausedReading() const;
    void ClosedByPeer();
    void EndOfStream();

    void WriteReady(quint32 events);
    int StartConnect(const TEndpoint& endpoint, QString& step);
    void ConnectToAddresses(quint64 serial, std::vector<TEndpoint> addresses);
    void AttemptsFinished(TFileHandle handle, quint16 error);
    void FinishConnect(quint16 error);
    void SendQueued();
    quint16 Flush();
    void Enqueue(const QByteArray& bytes, qsizetype sent);
    void Consume(qint64 sent);
    void ShutWriteWhenDrained();
    void ShutWrite();
    void CloseInOrder();
    QTimer* Clock();

    QString FAddr;
    QString FPort;
    QString FProto = QStringLiteral("tcp");
    QString FOptionalAddr;
    TSocketState FState = TSocketState::wsClosed;
    quint64 FSerial = 0;  // counts connections (and listening periods) taken on
    TConnection FConn;
    // Both outlast Release until the next connection is taken on: the owner may still ask.
    bool FClosedReported = false;  // OnSessionClosed ran for the latest connection
    bool FPaused = false;          // PauseReceiving
    TLifetime* FLifetime;          // shared with the guards still on the stack

    int FConnectTimeout = 0;
    QTimer* FClock = nullptr;  // the bound on a connection attempt
    qint64 FLowWaterMark = 0;

    QByteArray FReceiveBuffer;
    qsizetype FReceiveSize;
    QByteArray FShortChunk;  // the block of the latest short read
};
