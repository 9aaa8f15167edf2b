#include "WSocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ConnectAttempts.h"
#include "Exceptions.h"
#include "HostLookup.h"
#include "SocketAddress.h"
#include "SocketEndpoint.h"
#include "SocketErrors.h"
#include "SocketPoller.h"
#include "SystemCalls.h"

namespace {

constexpr qsizetype ReceiveBufferStart = 256 * 1024;
// Fairness: the most a socket reads in one pass of the loop, so one busy connection can't keep
// the others waiting for longer than it takes to forward this much. The receive buffer grows
// up to it while reads come back full.
constexpr qsizetype ReadPerPassLimit = 2 * 1024 * 1024;
constexpr qsizetype ShortChunkCapacity = 4 * 1024;  // reads up to this reuse one block
constexpr int SendSlices = 64;                      // queued chunks handed to one sendmsg
constexpr quint32 ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr quint32 WriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr quint32 EndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr size_t DiscardSize = 16 * 1024;  // read and thrown away per report without a handler

// Runs one handler on a copy, so the handler may replace itself. False when it threw; the
// caller decides what that means for the socket.
bool CallHandler(TSocketEvent handler, TWSocket* sender, quint16 error) {
    if (!handler) {
        return true;
    }
    try {
        handler(sender, error);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Connect failures that are the outcome of the attempt rather than a refusal to start it.
bool IsConnectOutcome(int error) {
    return error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH ||
           error == EHOSTUNREACH;
}

// Failures that say this machine has no such address or family, rather than that it is in use.
bool IsAddressMissing(int error) {
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

// A listening socket on the address; 0, or the errno with `step` naming the call that failed.
// An IPv6 socket takes IPv4 newcomers too only when bound to the any-address.
int OpenListening(const TEndpoint& address, TFileHandle& handle, QString& step) {
    handle = TFileHandle(
        ::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    step = QStringLiteral("socket");
    if (!handle.IsOpen()) {
        return errno;
    }
    // Lets the port be reopened while connections accepted on it are still open; another
    // listener on the port still makes bind fail. Connections accepted on it take on its
    // TCP_NODELAY.
    step = QStringLiteral("setsockopt");
    if (!SetFlag(handle.Get(), SO_REUSEADDR) || !SetNoDelay(handle.Get())) {
        return errno;
    }
    if (address.Family() == AF_INET6) {
        const int v6only = address.IsAnyAddress() ? 0 : 1;
        if (::setsockopt(handle.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
            return errno;
        }
    }
    step = QStringLiteral("Bind");
    if (::bind(handle.Get(), address.Address(), address.Length()) != 0) {
        return errno;
    }
    // The system's longest queue: a burst of clients waits there for its answer, where a short
    // queue would drop them unanswered.
    step = QStringLiteral("Listen");
    if (::listen(handle.Get(), SOMAXCONN) != 0) {
        return errno;
    }
    return 0;
}

// The port a listening handle got: the one asked for, or the system's choice for port 0.
quint16 BoundPort(int handle) {
    sockaddr_in6 address{};
    socklen_t size = sizeof address;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin6_port);  // at the same place in both families
}

int AcceptOn(int listening) {
    return RetryOnInterrupt([listening] {
        return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
}

}  // namespace

// A listening handle beyond the first: its reports lead to the same OnSessionAvailable.
class TWSocket::TAlsoListening final : public TPolledHandle {
  public:
    TAlsoListening(TWSocket* owner, TFileHandle handle)
        : TPolledHandle(std::move(handle)), FOwner(owner) {}

    // Watched for newcomers or not; false with errno set when the poller refused.
    bool SetWatched(bool on) {
        if (on == Watched) {
            return true;
        }
        if (!Control(on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, on ? quint32(EPOLLIN) : 0U)) {
            return false;
        }
        Watched = on;
        return true;
    }

    bool Watched = false;

  private:
    void HandleEvents(quint32) override { FOwner->AlsoListeningReady(this); }

    TWSocket* const FOwner;
};

// Outlives its socket for as long as a guard still looks at it. Made once per socket.
struct TWSocket::TLifetime {
    bool Alive = true;
    int Guards = 0;
};

// Tells whether the socket still holds the same connection after a handler ran: the handler
// may have closed it, taken on another one or destroyed the socket. Guards live on the socket's
// own thread, so plain counting is enough.
class TWSocket::TGuard {
  public:
    explicit TGuard(TWSocket* socket)
        : FSocket(socket), FLifetime(socket->FLifetime), FSerial(socket->FSerial) {
        ++FLifetime->Guards;
    }
    ~TGuard() {
        if (--FLifetime->Guards == 0 && !FLifetime->Alive) {
            delete FLifetime;
        }
    }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

    bool Holds() const { return FLifetime->Alive && FSocket->Holds(FSerial); }
    quint64 Serial() const { return FSerial; }

  private:
    TWSocket* const FSocket;
    TLifetime* const FLifetime;
    const quint64 FSerial;
};

TWSocket::TWSocket(QObject* owner)
    : QObject(owner), FLifetime(new TLifetime), FReceiveSize(ReceiveBufferStart) {}

TWSocket::~TWSocket() {
    FLifetime->Alive = false;
    if (FLifetime->Guards == 0) {
        delete FLifetime;
    }
    if (FState != TSocketState::wsClosed) {
        Release();
    }
}

QString TWSocket::Addr() const {
    return FAddr;
}

void TWSocket::SetAddr(const QString& addr) {
    SetWhileClosed(FAddr, addr, QStringLiteral("Addr"));
}

QString TWSocket::Port() const {
    return FPort;
}

void TWSocket::SetPort(const QString& port) {
    SetWhileClosed(FPort, port, QStringLiteral("Port"));
}

QString TWSocket::Proto() const {
    return FProto;
}

void TWSocket::SetProto(const QString& proto) {
    SetWhileClosed(FProto, proto, QStringLiteral("Proto"));
}

// Settings change only while the socket is closed; the text is trimmed.
void TWSocket::SetWhileClosed(QString& setting, const QString& text, const QString& name) {
    if (FState != TSocketState::wsClosed) {
        throw ESocketException(QStringLiteral("Cannot change ") + name +
                               QStringLiteral(" if not closed"));
    }
    setting = text.trimmed();
}

TSocketState TWSocket::State() const {
    return FState;
}

QString TWSocket::OptionalAddr() const {
    return FOptionalAddr;
}

void TWSocket::SetOptionalAddr(const QString& addr) {
    SetWhileClosed(FOptionalAddr, addr, QStringLiteral("OptionalAddr"));
}

void TWSocket::Listen() {
    if (FState != TSocketState::wsClosed) {
        throw ESocketException(QStringLiteral("Listen: Socket already in use"));
    }
    const QString operation = QStringLiteral("listen");
    quint16 port = EndpointPort(FAddr, FPort, FProto, operation);
    std::vector<TEndpoint> addresses = ResolveHost(FAddr, operation);
    std::vector<TFileHandle> handles;
    int missing = 0;  // the first address this machine lacks, when the name has several
    QString missingStep;
    for (TEndpoint& address : addresses) {
        address.SetPort(port);
        TFileHandle handle;
        QString step;
        if (const int error = OpenListening(address, handle, step)) {
            if (addresses.size() == 1 || !IsAddressMissing(error)) {
                errno = error;
                RaiseSystemError(step);
            }
            if (missing == 0) {
                missing = error;
                missingStep = step;
            }
            continue;
        }
        if (port == 0) {
            port = BoundPort(handle.Get());  // the others take the port the system chose
        }
        handles.push_back(std::move(handle));
    }
    if (handles.empty()) {
        errno = missing;
        RaiseSystemError(missingStep);
    }
    TEndpoint optional;
    if (ParseAddressLiteral(FOptionalAddr, optional)) {
        optional.SetPort(port);
        TFileHandle handle;
        QString step;
        if (OpenListening(optional, handle, step) == 0) {
            handles.push_back(std::move(handle));
        }
    }
    Open(std::move(handles.front()), TSocketState::wsListening);
    for (size_t i = 1; i < handles.size(); ++i) {
        AddListening(std::move(handles[i]));
    }
}

void TWSocket::AddListening(TFileHandle handle) {
    FConn.AlsoListening.push_back(std::make_unique<TAlsoListening>(this, std::move(handle)));
    if (!WatchAlsoListening()) {
        const int error = errno;
        Release();
        errno = error;
        RaiseSystemError(QStringLiteral("epoll_ctl"));
    }
}

// The further listening handles follow the first one's reading. One that is no longer wanted
// stays watched until it reports, as the first one does.
bool TWSocket::WatchAlsoListening() {
    if (!FConn.ReadOn) {
        return true;
    }
    return std::all_of(FConn.AlsoListening.begin(), FConn.AlsoListening.end(),
                       [](const auto& listening) { return listening->SetWatched(true); });
}

void TWSocket::AlsoListeningReady(TAlsoListening* listening) {
    if (!FConn.ReadOn) {
        if (!listening->SetWatched(false)) {
            BreakLater(SocketErrorNumber(errno));
        }
        return;
    }
    SessionAvailable(listening->Handle.Get());
}

int TWSocket::Accept() {
    if (FState != TSocketState::wsListening) {
        throw ESocketException(SocketErrorText(ErrorInvalidArgument, QStringLiteral("Accept")));
    }
    FConn.ReadArmed = true;
    UpdateReadNotifier();
    int listening = std::exchange(FConn.AcceptFrom, -1);
    const int handle = AcceptFirstWaiting(listening);
    if (handle < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            TSocketPoller::Instance()->ResetPendingConnection(listening);
        }
        errno = error;
        RaiseSystemError(QStringLiteral("Accept"));
    }
    return handle;
}

// Takes a newcomer from `listening` (the one that reported, -1 for the first), else from the
// other listening handles in turn. `listening` tells which one answered last.
int TWSocket::AcceptFirstWaiting(int& listening) {
    const int reported = listening < 0 ? FConn.Handle.Get() : listening;
    listening = reported;
    int handle = AcceptOn(reported);
    for (size_t i = 0; handle < 0 && errno == EAGAIN && i <= FConn.AlsoListening.size(); ++i) {
        const int other = i == 0 ? FConn.Handle.Get() : FConn.AlsoListening[i - 1]->Handle.Get();
        if (other != reported) {
            listening = other;
            handle = AcceptOn(other);
        }
    }
    return handle;
}

void TWSocket::Dup(int handle) {
    if (handle < 0) {
        throw ESocketException(SocketErrorText(ErrorNotSocket, QStringLiteral("Dup")));
    }
    // The handle is ours from here on: a failure closes it.
    TFileHandle owned(handle);
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0)) {
        RaiseSystemError(QStringLiteral("Dup"));
    }
    if (FState != TSocketState::wsClosed) {
        Release();
    }
    Open(std::move(owned), TSocketState::wsConnected);
}

void TWSocket::Connect() {
    if (FState != TSocketState::wsClosed) {
        throw ESocketException(QStringLiteral("Connect: Socket already in use"));
    }
    const QString operation = QStringLiteral("connect");
    const quint16 port = EndpointPort(FAddr, FPort, FProto, operation);
    TEndpoint endpoint;
    if (ParseAddressLiteral(FAddr, endpoint)) {
        endpoint.SetPort(port);
        TFileHandle owned;
        QString step;
        if (const int error = OpenOutgoingSocket(endpoint.Family(), owned, step)) {
            errno = error;
            RaiseSystemError(step);
        }
        Open(std::move(owned), TSocketState::wsConnecting);
        if (FConnectTimeout > 0) {
            Clock()->start(FConnectTimeout);
        }
        if (const int error = StartConnect(endpoint, step)) {
            Release();
            errno = error;
            RaiseSystemError(step);
        }
        return;
    }
    CheckHostName(FAddr, operation);
    // No handle until the lookup has told the family.
    Open(TFileHandle(), TSocketState::wsConnecting);
    if (FConnectTimeout > 0) {
        Clock()->start(FConnectTimeout);  // covers the lookup and every address
    }
    // A failed lookup is the outcome of the attempt, reported like a refused connection.
    const quint64 serial = FSerial;
    LookUpHost(FAddr, this,
               [this, serial, port](quint16 error, const std::vector<TEndpoint>& found) {
                   if (!Holds(serial)) {
                       return;
                   }
                   if (error != 0) {
                       FinishConnect(error);
                       return;
                   }
                   std::vector<TEndpoint> addresses = found;
                   for (TEndpoint& address : addresses) {
                       address.SetPort(port);
                   }
                   FConn.Attempts = std::make_unique<TConnectAttempts>(
                       std::move(addresses), [this](TFileHandle handle, quint16 failure) {
                           AttemptsFinished(std::move(handle), failure);
                       });
                   FConn.Attempts->Start();
               });
}

// The attempts at a name's addresses are over; they are dropped once their report is done.
void TWSocket::AttemptsFinished(TFileHandle handle, quint16 error) {
    FConn.Attempts.release()->deleteLater();
    if (error == 0) {
        FConn.Handle = std::move(handle);
        FConn.Registered = true;  // a refused watch from here on breaks the connection
    }
    FinishConnect(error);
}

// Connects the handle opened for the attempt and watches it. An outcome known at once still
// arrives as an event. Returns 0, or the errno of a failure that kept the attempt from
// starting with `step` naming the call that failed.
int TWSocket::StartConnect(const TEndpoint& endpoint, QString& step) {
    const int result = ::connect(FConn.Handle.Get(), endpoint.Address(), endpoint.Length());
    if (result == 0 || errno == EINPROGRESS || errno == EINTR) {  // goes on in the background
        FConn.WriteOn = true;
        if (!SetWatch(WantedEvents())) {
            step = QStringLiteral("epoll_ctl");
            return errno;
        }
        return 0;
    }
    if (!IsConnectOutcome(errno)) {
        step = QStringLiteral("Connect");
        return errno;
    }
    const quint16 error = SocketErrorNumber(errno);
    const quint64 serial = FSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial, error] {
            if (Holds(serial) && FState == TSocketState::wsConnecting) {
                FinishConnect(error);
            }
        },
        Qt::QueuedConnection);
    return 0;
}

void TWSocket::SendChunk(const QByteArray& bytes) {
    if (FState != TSocketState::wsConnected) {
        throw ESocketException(SocketErrorText(ErrorNotConnected, QStringLiteral("Send")));
    }
    if (bytes.isEmpty()) {
        return;
    }
    if (!FConn.SendQueue.empty()) {
        Enqueue(bytes, 0);  // the write notifier is on and sends it in turn
        return;
    }
    // Nothing waits before it: the system takes what it can at once, the rest is queued.
    const ssize_t sent = RetryOnInterrupt([&] {
        return SendCall(FConn.Handle.Get(), bytes.constData(), static_cast<size_t>(bytes.size()),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    const bool full = sent < 0 && WouldBlock(errno);
    if (sent >= 0 || full) {
        const qsizetype taken = std::max<qsizetype>(sent, 0);
        FConn.SentTotal += taken;
        if (taken < bytes.size()) {
            Enqueue(bytes, taken);
            UpdateWriteNotifier();
        } else if (TSocketPoller* poller = TSocketPoller::Existing()) {
            poller->ExpectInput(FConn.Token);  // an answer is likely to come here next
        }
        return;
    }
    const quint16 error = SocketErrorNumber(errno);
    // The caller may be inside another socket's handler: report from the event loop instead.
    Release();
    const quint64 serial = FSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial, error] {
            if (FSerial == serial && FState == TSocketState::wsClosed) {
                ReportClosed(error);
            }
        },
        Qt::QueuedConnection);
}

QByteArray TWSocket::ReceiveChunk() {
    if (FState != TSocketState::wsConnected || FConn.PeerGone || FConn.ReadDone) {
        return {};
    }
    FConn.Received = true;
    FConn.ReadArmed = true;
    if (!FConn.ReadBusy) {
        UpdateReadNotifier();  // inside a read report the series brings it up to date after
    }
    const TReceiveResult result = ReceiveIntoBuffer();
    if (result.Outcome == TReceiveOutcome::Bytes) {
        const qsizetype count = result.Count;
        FConn.ReceivedTotal += count;
        FConn.LastReceiveFull = count == FReceiveSize;
        QByteArray chunk;
        if (count > FReceiveSize / 2) {
            // Hand the buffer over rather than copy it; a fresh one is made next time.
            chunk = std::move(FReceiveBuffer);
            FReceiveBuffer = QByteArray();
            chunk.resize(count);
        } else if (count <= ShortChunkCapacity) {
            chunk = ShortChunk(count);
        } else {
            chunk = QByteArray(FReceiveBuffer.constData(), count);
        }
        if (FConn.LastReceiveFull && FReceiveSize < ReadPerPassLimit) {
            FReceiveSize *= 2;
        }
        return chunk;
    }
    FConn.LastReceiveFull = false;
    NotePeerGone(result);
    return {};
}

// Input taken ahead, else one recv into the receive buffer.
TReceiveResult TWSocket::ReceiveIntoBuffer() {
    if (FConn.AheadHeld) {
        FConn.AheadHeld = false;
        return FConn.Ahead;
    }
    if (FReceiveBuffer.size() != FReceiveSize) {
        FReceiveBuffer = QByteArray(FReceiveSize, Qt::Uninitialized);
    }
    return Receive(FConn.Handle.Get(), FReceiveBuffer.data(), static_cast<size_t>(FReceiveSize), 0);
}

// Taken only where a read report would be handled now, and handled as that report: the handler
// reads it through ReceiveChunk.
bool TWSocket::ReceiveAhead() {
    if (FState != TSocketState::wsConnected || !FConn.ReadOn || FConn.PeerGone || FConn.AheadHeld) {
        return false;
    }
    const TReceiveResult result = ReceiveIntoBuffer();
    if (result.Outcome == TReceiveOutcome::WouldBlock) {
        return false;
    }
    FConn.Ahead = result;
    FConn.AheadHeld = true;
    ReceiveSeries(false);
    return true;
}

// Input taken ahead that a handler left unread has no report of the system's to come: once
// reading is wanted again, it gets one from the event loop.
void TWSocket::ReportHeldInputLater() {
    if (FConn.AheadReportQueued) {
        return;
    }
    FConn.AheadReportQueued = true;
    const quint64 serial = FSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (!Holds(serial)) {
                return;
            }
            FConn.AheadReportQueued = false;
            if (FConn.ReadOn && FConn.AheadHeld) {
                ReadReady();
            }
        },
        Qt::QueuedConnection);
}

// A short read is copied out of the receive buffer into a small block of its own, which is used
// again for the next one while nobody else holds it (the chunk was sent at once and dropped).
QByteArray TWSocket::ShortChunk(qsizetype count) {
    if (!FShortChunk.isDetached()) {
        FShortChunk = QByteArray();
        FShortChunk.reserve(ShortChunkCapacity);
    }
    FShortChunk.resize(count);
    std::memcpy(FShortChunk.data(), FReceiveBuffer.constData(), static_cast<size_t>(count));
    return FShortChunk;
}

void TWSocket::Close() {
    if (FState == TSocketState::wsClosed) {
        return;
    }
    Release();
    ReportClosed(0);
}

void TWSocket::CloseLater() {
    if (FState == TSocketState::wsClosed) {
        return;
    }
    // A zero timer rather than a posted event: Qt's dispatcher runs timers after the socket
    // notifiers of the same pass, so events already waiting on any socket come first.
    const quint64 serial = FSerial;
    auto* request = new QTimer(this);
    request->setSingleShot(true);
    connect(request, &QTimer::timeout, this, [this, request, serial] {
        request->deleteLater();
        if (Holds(serial)) {
            Close();
        }
    });
    request->start(0);
}

void TWSocket::Shutdown() {
    switch (FState) {
        case TSocketState::wsClosed:
            return;
        case TSocketState::wsListening:
            Close();
            return;
        case TSocketState::wsConnecting:
            FConn.ShutdownRequested = true;
            return;
        case TSocketState::wsConnected:
            if (FConn.ShutdownRequested) {
                return;
            }
            FConn.ShutdownRequested = true;
            ShutWriteWhenDrained();
            return;
    }
}

void TWSocket::SetConnectTimeout(int ms) {
    FConnectTimeout = std::max(ms, 0);
}

qint64 TWSocket::BufferedBytes() const {
    return FConn.BufferedBytes;
}

void TWSocket::SetLowWaterMark(qint64 bytes) {
    FLowWaterMark = std::max<qint64>(bytes, 0);
}

void TWSocket::PauseReceiving() {
    FPaused = true;
    UpdateReadNotifier();
}

void TWSocket::ResumeReceiving() {
    FPaused = false;
    FConn.ReadArmed = true;
    UpdateReadNotifier();
}

bool TWSocket::ReceivingPaused() const {
    return FPaused;
}

qint64 TWSocket::Progress() const {
    int unacked = 0;
    if (FState != TSocketState::wsConnected ||
        ::ioctl(FConn.Handle.Get(), SIOCOUTQ, &unacked) != 0) {
        unacked = 0;
    }
    return FConn.ReceivedTotal + FConn.SentTotal - unacked;
}

void TWSocket::PollReceive() {
    if (FState == TSocketState::wsConnected && !FConn.ReadBusy && !FConn.ReadDone) {
        ReceiveSeries(true);
    }
}

bool TWSocket::Holds(quint64 serial) const {
    return FSerial == serial && FState != TSocketState::wsClosed;
}

void TWSocket::Open(TFileHandle handle, TSocketState state) {
    TSocketPoller* poller = TSocketPoller::Instance();
    FConn = TConnection{};
    FConn.Handle = std::move(handle);
    FConn.Token = poller->Add(this);
    FState = state;
    ++FSerial;
    FClosedReported = false;
    FPaused = false;
    UpdateReadNotifier();
}

// Closes the handle at once, without an event. An abortive close of a connection resets it
// (linger 0); an orderly one lets the system deliver what it holds, then end in order.
void TWSocket::Release(bool abortive) {
    if (abortive && FState == TSocketState::wsConnected) {
        SetLinger(FConn.Handle.Get(), true);
    }
    if (TSocketPoller* poller = TSocketPoller::Existing()) {
        poller->Remove(FConn.Token);  // closing the handle takes it out of the epoll set too
    }
    FConn = TConnection{};
    FState = TSocketState::wsClosed;
    if (FReceiveSize > ReceiveBufferStart) {
        // A receive buffer grown by one busy connection is not kept for the next.
        FReceiveSize = ReceiveBufferStart;
        FReceiveBuffer = QByteArray();
    }
    if (FClock) {
        FClock->stop();
    }
}

void TWSocket::Abort(quint64 serial, quint16 error) {
    if (Holds(serial)) {
        Release();
        ReportClosed(error);
    }
}

void TWSocket::ReportClosed(quint16 error) {
    if (FClosedReported) {
        return;
    }
    FClosedReported = true;
    const TGuard guard(this);
    if (!CallHandler(OnSessionClosed, this, error) && guard.Holds()) {
        Release();
        ReportClosed(error);
    }
}

void TWSocket::UpdateReadNotifier() {
    bool on = false;
    if (FState == TSocketState::wsListening) {
        on = FConn.ReadArmed && !FConn.ReadBusy && !FPaused;
    } else if (FState == TSocketState::wsConnected) {
        on = FConn.ReadArmed && !FConn.ReadBusy && !FPaused && !FConn.ReadDone;
    }
    FConn.ReadOn = on;
    if (on && FConn.AheadHeld) {
        ReportHeldInputLater();
    }
    Watch();
}

void TWSocket::UpdateWriteNotifier() {
    FConn.WriteOn =
        FState == TSocketState::wsConnected && !FConn.WriteShut && !FConn.SendQueue.empty();
    Watch();
}

// While reading is paused, the peer's end is still watched for, so that it is noticed on time.
quint32 TWSocket::WantedEvents() const {
    quint32 wanted = FConn.WriteOn ? quint32(EPOLLOUT) : 0;
    if (FConn.ReadOn) {
        wanted |= EPOLLIN | EPOLLRDHUP;
    } else if (PausedReading() && !FConn.EndNoticed) {
        wanted |= EPOLLRDHUP;
    }
    return wanted;
}

bool TWSocket::PausedReading() const {
    return FState == TSocketState::wsConnected && FPaused && !FConn.ReadDone;
}

// Brings the poller's watch up to date. Reading that is no longer wanted stays watched until a
// report for it comes (most handlers turn it back on first, which then costs no system call).
void TWSocket::Watch() {
    if (FConn.Token == 0) {
        return;
    }
    const quint32 watch = WantedEvents() | (FConn.Watched & (EPOLLIN | EPOLLRDHUP));
    if (watch != FConn.Watched) {
        ChangeWatch(watch);
    }
    if (FState == TSocketState::wsListening && !WatchAlsoListening()) {
        BreakLater(SocketErrorNumber(errno));
    }
}

// The first registration belongs to taking the connection on: when the poller refuses it, the
// connection is dropped and the error thrown. A refusal later breaks the running connection.
void TWSocket::ChangeWatch(quint32 watch) {
    if (SetWatch(watch)) {
        return;
    }
    const int error = errno;
    if (!FConn.Registered) {
        Release();
        errno = error;
        RaiseSystemError(QStringLiteral("epoll_ctl"));
    }
    BreakLater(SocketErrorNumber(error));
}

// Hands the poller the events to watch; false with errno set when it refused.
bool TWSocket::SetWatch(quint32 watch) {
    const int operation =
        FConn.Watched == 0 ? EPOLL_CTL_ADD : (watch == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    if (!TSocketPoller::Instance()->Control(operation, FConn.Handle.Get(), watch, FConn.Token)) {
        return false;
    }
    FConn.Watched = watch;
    FConn.Registered = true;
    return true;
}

// Closes the connection as broken from the event loop, as the caller may be inside a handler;
// until then it goes on as it is.
void TWSocket::BreakLater(quint16 error) {
    if (FConn.Breaking) {
        return;
    }
    FConn.Breaking = true;
    const quint64 serial = FSerial;
    QMetaObject::invokeMethod(
        this, [this, serial, error] { Abort(serial, error); }, Qt::QueuedConnection);
}

void TWSocket::HandleEvents(quint32 events) {
    const bool readable = (events & ReadEvents) != 0;
    const bool writable = (events & WriteEvents) != 0;
    // The end stays reported until it is read: note it once and stop watching for it.
    const bool endNoticed = (events & EndEvents) != 0 && PausedReading() && !FConn.EndNoticed;
    FConn.EndNoticed = FConn.EndNoticed || endNoticed;
    if ((readable && !FConn.ReadOn) || (writable && !FConn.WriteOn) || endNoticed) {
        // Not wanted now: stop watching it, so the report does not come back on every pass.
        const quint32 wanted = WantedEvents();
        if (wanted != FConn.Watched) {
            ChangeWatch(wanted);
        }
    }
    const TGuard guard(this);
    if (endNoticed) {
        CallHandler(OnEndPending, this, 0);  // an error here is dropped
        if (!guard.Holds()) {
            return;
        }
    }
    if (readable && FConn.ReadOn) {
        ReadReady();
        if (!guard.Holds()) {
            return;
        }
    }
    if (writable && FConn.WriteOn) {
        WriteReady(events);
    }
}

void TWSocket::ReadReady() {
    if (FState == TSocketState::wsListening) {
        SessionAvailable(-1);
    } else if (FState == TSocketState::wsConnected) {
        ReceiveSeries(false);
    }
}

// Once per pending connection: Accept re-arms the notifier for the next one. `listening` is the
// handle that reported, -1 for the first.
void TWSocket::SessionAvailable(int listening) {
    const TGuard guard(this);
    FConn.AcceptFrom = listening;
    FConn.ReadArmed = false;
    FConn.ReadBusy = true;
    UpdateReadNotifier();
    const bool ok = CallHandler(OnSessionAvailable, this, 0);
    if (!guard.Holds()) {
        return;
    }
    FConn.ReadBusy = false;
    if (!ok) {
        Abort(guard.Serial(), 0);
        return;
    }
    UpdateReadNotifier();
}

// Reports waiting bytes, then the peer's close. From the notifier it reports once and leaves
// further bytes to the notifier's next turn, so other sockets get theirs in between. A poll
// reports no more than was waiting when it began and reads nothing while paused, so a peer that
// floods can't hold it; an end of stream right behind those bytes is still found.
void TWSocket::ReceiveSeries(bool poll) {
    const TGuard guard(this);
    const bool armedBefore = FConn.ReadArmed;
    FConn.ReadArmed = false;
    FConn.ReadBusy = true;
    UpdateReadNotifier();
    const qint64 budget = poll && !FPaused ? WaitingBytes() : 0;
    const qint64 start = FConn.ReceivedTotal;
    bool reported = false;
    bool more = !poll || budget > 0;
    while (more) {
        FConn.Received = false;
        bool ok = true;
        if (OnDataAvailable) {
            ok = CallHandler(OnDataAvailable, this, 0);
        } else {
            Discard();
        }
        reported = true;
        if (!guard.Holds()) {
            return;
        }
        // An error in the handler ends the series; so does a handler that did not read.
        if (!ok || !FConn.Received || FConn.PeerGone || FPaused) {
            break;
        }
        more = poll && FConn.ReceivedTotal - start < budget;
    }
    if (poll && !FConn.PeerGone) {
        PeekWaiting();
    }
    if (!reported && !FConn.PeerGone) {
        FConn.ReadArmed =
            armedBefore;  // a poll that reported nothing leaves the notifier as it was
    }
    if (FConn.PeerGone) {
        ClosedByPeer();
        return;
    }
    FConn.ReadBusy = false;
    UpdateReadNotifier();
}

// Reads what is waiting into a small buffer of its own and drops it.
void TWSocket::Discard() {
    FConn.Received = true;
    FConn.ReadArmed = true;
    char buffer[DiscardSize];
    const TReceiveResult result = FConn.AheadHeld
                                      ? ReceiveIntoBuffer()
                                      : Receive(FConn.Handle.Get(), buffer, sizeof buffer, 0);
    if (result.Outcome == TReceiveOutcome::Bytes) {
        FConn.ReceivedTotal += result.Count;
    } else {
        NotePeerGone(result);
    }
}

qint64 TWSocket::WaitingBytes() const {
    const qint64 ahead =
        FConn.AheadHeld && FConn.Ahead.Outcome == TReceiveOutcome::Bytes ? FConn.Ahead.Count : 0;
    int count = 0;
    return ahead + (::ioctl(FConn.Handle.Get(), FIONREAD, &count) == 0 ? count : 0);
}

// True when bytes are waiting; notes an end of stream or a reset.
bool TWSocket::PeekWaiting() {
    if (FConn.AheadHeld) {
        if (FConn.Ahead.Outcome == TReceiveOutcome::Bytes) {
            return true;
        }
        FConn.AheadHeld = false;  // the end is noted as read
        NotePeerGone(FConn.Ahead);
        return false;
    }
    char byte;
    const TReceiveResult result = Receive(FConn.Handle.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    NotePeerGone(result);
    return result.Outcome == TReceiveOutcome::Bytes;
}

// An end of stream or a reset, kept until it is reported.
void TWSocket::NotePeerGone(const TReceiveResult& result) {
    if (result.Outcome == TReceiveOutcome::EndOfStream) {
        FConn.PeerGone = true;
        FConn.PeerError = 0;
    } else if (result.Outcome == TReceiveOutcome::Failed) {
        FConn.PeerGone = true;
        FConn.PeerError = SocketErrorNumber(result.Error);
    }
}

// Reports the peer's close, then closes unless the handler already did something else. The
// read notifier stays off meanwhile. An orderly end goes to OnDataEnd where there is one.
void TWSocket::ClosedByPeer() {
    if (FConn.PeerError == 0 && OnDataEnd) {
        EndOfStream();
        return;
    }
    const TGuard guard(this);
    ReportClosed(FConn.PeerError);
    if (guard.Holds()) {
        Release();
    }
}

// Reading is over for good; sending goes on until Shutdown, and with both ends gone the
// connection closes in order.
void TWSocket::EndOfStream() {
    FConn.PeerGone = false;
    FConn.ReadDone = true;
    FConn.ReadBusy = false;
    const TGuard guard(this);
    const bool ok = CallHandler(OnDataEnd, this, 0);
    if (!guard.Holds()) {
        return;
    }
    if (!ok) {
        Abort(guard.Serial(), 0);
    } else if (FConn.WriteShut) {
        CloseInOrder();
    } else {
        UpdateReadNotifier();
        if (WantedEvents() != FConn.Watched) {
            ChangeWatch(WantedEvents());  // the end stays readable: stop watching for it now
        }
    }
}

// A connection attempt that failed reports an error or hang-up with its writability; only then
// is its error asked for.
void TWSocket::WriteReady(quint32 events) {
    if (FState == TSocketState::wsConnecting) {
        int error = 0;
        socklen_t size = sizeof error;
        if ((events & (EPOLLERR | EPOLLHUP)) != 0 &&
            ::getsockopt(FConn.Handle.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        FinishConnect(error == 0 ? 0 : SocketErrorNumber(error));
    } else if (FState == TSocketState::wsConnected) {
        SendQueued();
    }
}

void TWSocket::FinishConnect(quint16 error) {
    const TGuard guard(this);
    FConn.WriteOn = false;
    if (FClock) {
        FClock->stop();
    }
    if (error == 0) {
        FState = TSocketState::wsConnected;
        UpdateReadNotifier();
    } else {
        Watch();
    }
    const bool ok = CallHandler(OnSessionConnected, this, error);
    if (!guard.Holds()) {
        return;
    }
    if (!ok || error != 0) {
        Abort(guard.Serial(), error);
        return;
    }
    UpdateWriteNotifier();
    ShutWriteWhenDrained();
}

void TWSocket::SendQueued() {
    const qint64 before = FConn.BufferedBytes;
    const quint16 error = Flush();
    if (error != 0) {
        Release();
        ReportClosed(error);
        return;
    }
    UpdateWriteNotifier();
    if (before > FLowWaterMark && FConn.BufferedBytes <= FLowWaterMark) {
        const TGuard guard(this);
        CallHandler(OnDataSent, this, 0);  // an error here is dropped, as for OnDataAvailable
        if (!guard.Holds()) {
            return;
        }
    }
    ShutWriteWhenDrained();
}

// Hands the system as much of the queue as it takes now. Returns the error of a broken
// connection, or 0.
quint16 TWSocket::Flush() {
    while (!FConn.SendQueue.empty()) {
        iovec slices[SendSlices];
        int count = 0;
        qint64 offered = 0;
        for (auto chunk = FConn.SendQueue.begin();
             chunk != FConn.SendQueue.end() && count < SendSlices; ++chunk, ++count) {
            const qsizetype skip = count == 0 ? FConn.SendOffset : 0;
            slices[count].iov_base = const_cast<char*>(chunk->constData() + skip);
            slices[count].iov_len = static_cast<size_t>(chunk->size() - skip);
            offered += chunk->size() - skip;
        }
        msghdr message{};
        message.msg_iov = slices;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = RetryOnInterrupt(
            [&] { return ::sendmsg(FConn.Handle.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent < 0) {
            if (WouldBlock(errno)) {
                return 0;
            }
            return SocketErrorNumber(errno);
        }
        Consume(sent);
        if (sent < offered) {
            return 0;  // the system's buffer is full
        }
    }
    return 0;
}

// Queues what is left of a chunk after its first `sent` bytes. A chunk that holds a block much
// larger than itself is copied, so that what is queued stays within twice what it counts.
void TWSocket::Enqueue(const QByteArray& bytes, qsizetype sent) {
    const qsizetype rest = bytes.size() - sent;
    if (bytes.capacity() > 2 * bytes.size()) {
        FConn.SendQueue.push_back(QByteArray(bytes.constData() + sent, rest));
        sent = 0;
    } else {
        FConn.SendQueue.push_back(bytes);
    }
    if (FConn.SendQueue.size() == 1) {
        FConn.SendOffset = sent;
    }
    FConn.BufferedBytes += rest;
}

void TWSocket::Consume(qint64 sent) {
    FConn.BufferedBytes -= sent;
    FConn.SentTotal += sent;
    while (sent > 0) {
        const qsizetype rest = FConn.SendQueue.front().size() - FConn.SendOffset;
        if (sent < rest) {
            FConn.SendOffset += sent;
            return;
        }
        sent -= rest;
        FConn.SendQueue.pop_front();
        FConn.SendOffset = 0;
    }
}

// Our end of stream once Shutdown asked for it and the last queued byte has gone.
void TWSocket::ShutWriteWhenDrained() {
    if (FConn.ShutdownRequested && FConn.SendQueue.empty() && !FConn.WriteShut) {
        ShutWrite();
    }
}

// A failure means the connection is broken.
void TWSocket::ShutWrite() {
    if (::shutdown(FConn.Handle.Get(), SHUT_WR) != 0) {
        BreakLater(SocketErrorNumber(errno));
        return;
    }
    FConn.WriteShut = true;
    UpdateWriteNotifier();
    if (FConn.ReadDone) {
        CloseInOrder();
    }
}

// Both streams have ended and nothing is left unread: the close resets nothing.
void TWSocket::CloseInOrder() {
    Release(false);
    ReportClosed(0);
}

QTimer* TWSocket::Clock() {
    if (!FClock) {
        FClock = new QTimer(this);
        FClock->setSingleShot(true);
        connect(FClock, &QTimer::timeout, this, [this] {
            if (FState == TSocketState::wsConnecting) {
                FinishConnect(ErrorTimedOut);
            }
        });
    }
    return FClock;
}
