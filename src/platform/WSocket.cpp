#include "WSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "Exceptions.h"
#include "HostLookup.h"
#include "SocketAddress.h"
#include "SocketErrors.h"

namespace {

constexpr qsizetype ReceiveBufferStart = 256 * 1024;
constexpr qsizetype ReceiveBufferLimit = 1024 * 1024;
constexpr int SendSlices = 64;  // queued chunks handed to one sendmsg
constexpr int PollBatch = 64;   // readiness reports taken from the poller per pass
constexpr quint32 ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr quint32 WriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr qsizetype HostTextLimit = 256;
constexpr quint16 ErrorInvalidArgument = 10022;
constexpr quint16 ErrorNotSocket = 10038;
constexpr quint16 ErrorNotConnected = 10057;
constexpr quint16 ErrorTimedOut = 10060;
// Read and thrown away per pass while a closing connection waits for its last acknowledgement.
constexpr qsizetype LingerReadBudget = 256 * 1024;
// How often a closing connection looks whether the peer has acknowledged everything.
constexpr int LingerPollFirstMs = 1;
constexpr int LingerPollMaxMs = 50;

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

[[noreturn]] void RaiseSystemError(const QString& step) {
    throw ESocketException(SocketErrorText(SocketErrorNumber(errno), step));
}

void CheckHostName(const QString& text, const QString& operation) {
    if (text.size() > HostTextLimit) {
        throw ESocketException(operation +
                               QStringLiteral(": WSocketResolveHost: Host name too long."));
    }
}

in_addr ResolveHost(const QString& text, const QString& operation) {
    in_addr address{};
    if (ParseDottedQuad(text, address)) {
        return address;
    }
    CheckHostName(text, operation);
    const QString prefix = operation + QStringLiteral(": WSocketResolveHost: ");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(text.toUtf8().constData(), nullptr, &hints, &found);
    if (code != 0) {
        throw ESocketException(
            (prefix + QStringLiteral("Cannot convert host address '%1', Error #%2"))
                .arg(text, QString::number(HostLookupErrorNumber(code))));
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

// Checks protocol, port and address text; the address itself is left to the caller.
sockaddr_in PortEndpoint(const QString& addr, const QString& port, const QString& proto,
                         const QString& operation) {
    if (proto.compare(QLatin1String("tcp"), Qt::CaseInsensitive) != 0) {
        throw ESocketException(
            SocketErrorText(10043, operation + QStringLiteral(": unsupported protocol")));
    }
    if (port.isEmpty()) {
        throw ESocketException(SocketErrorText(ErrorInvalidArgument,
                                               operation + QStringLiteral(": port not assigned")));
    }
    const quint16 number = ResolvePort(port, operation);
    if (addr.isEmpty()) {
        throw ESocketException(SocketErrorText(
            ErrorInvalidArgument, operation + QStringLiteral(": address not assigned")));
    }
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(number);
    return endpoint;
}

sockaddr_in ResolveEndpoint(const QString& addr, const QString& port, const QString& proto,
                            const QString& operation) {
    sockaddr_in endpoint = PortEndpoint(addr, port, proto, operation);
    endpoint.sin_addr = ResolveHost(addr, operation);
    return endpoint;
}

bool SetOption(int handle, int level, int option, const void* value, socklen_t size) {
    return ::setsockopt(handle, level, option, value, size) == 0;
}

bool SetFlag(int handle, int option) {
    const int on = 1;
    return SetOption(handle, SOL_SOCKET, option, &on, sizeof on);
}

bool SetLinger(int handle, bool on) {
    const linger value{on ? 1 : 0, 0};
    return SetOption(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

// Closes a half-made socket and throws the error that stopped it.
int NewTcpSocket() {
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0) {
        RaiseSystemError(QStringLiteral("socket"));
    }
    return handle;
}

[[noreturn]] void Discard(int handle, const QString& step) {
    const int error = errno;
    ::close(handle);
    errno = error;
    RaiseSystemError(step);
}

// Connect failures that are the outcome of the attempt rather than a refusal to start it.
bool IsConnectOutcome(int error) {
    return error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH ||
           error == EHOSTUNREACH;
}

}  // namespace

// All sockets share one epoll set, watched by a single notifier on the event loop, so a pass of
// the loop costs the same however many sockets are open. Each registration has its own token:
// a report for a handle that was closed (or reused) meanwhile finds no socket and is dropped.
class TSocketPoller : public QObject {
  public:
    static TSocketPoller* Instance() {
        if (!Current()) {
            Current() = new TSocketPoller(QCoreApplication::instance());
        }
        return Current();
    }

    // Null once the application object, and the poller with it, is gone.
    static TSocketPoller* Existing() { return Current(); }

    quint64 Add(TWSocket* socket) {
        const quint64 token = FNextToken++;
        FSockets.emplace(token, socket);
        return token;
    }

    void Remove(quint64 token) { FSockets.erase(token); }

    // With no descriptor left, the spare one is given up for a moment so that the pending
    // connection can be taken and reset at once instead of waiting unanswered.
    void ResetPendingConnection(int listening) {
        ::close(FSpare);
        int handle;
        do {
            handle = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        } while (handle < 0 && errno == EINTR);
        if (handle >= 0) {
            SetLinger(handle, true);
            ::close(handle);
        }
        FSpare = OpenSpare();
    }

    void Control(int operation, int handle, quint32 events, quint64 token) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = token;
        ::epoll_ctl(FEpoll, operation, handle, &event);
    }

  private:
    static QPointer<TSocketPoller>& Current() {
        static QPointer<TSocketPoller> current;
        return current;
    }

    static int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    explicit TSocketPoller(QObject* owner)
        : QObject(owner), FEpoll(::epoll_create1(EPOLL_CLOEXEC)), FSpare(OpenSpare()) {
        if (FEpoll < 0) {
            RaiseSystemError(QStringLiteral("epoll_create1"));
        }
        auto* notifier = new QSocketNotifier(FEpoll, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { Dispatch(); });
    }

    ~TSocketPoller() override {
        ::close(FEpoll);
        ::close(FSpare);
    }

    // One report per ready socket; the event loop runs between passes.
    void Dispatch() {
        epoll_event events[PollBatch];
        int count;
        do {
            count = ::epoll_wait(FEpoll, events, PollBatch, 0);
        } while (count < 0 && errno == EINTR);
        for (int i = 0; i < count; ++i) {
            const auto found = FSockets.find(events[i].data.u64);
            if (found != FSockets.end()) {
                found->second->SocketEvent(events[i].events);
            }
        }
    }

    int FEpoll;
    int FSpare;
    std::unordered_map<quint64, TWSocket*> FSockets;
    quint64 FNextToken = 1;
};

TWSocket::TWSocket(QObject* owner) : QObject(owner), FReceiveSize(ReceiveBufferStart) {}

TWSocket::~TWSocket() {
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

void TWSocket::Listen() {
    if (FState != TSocketState::wsClosed) {
        throw ESocketException(QStringLiteral("Listen: Socket already in use"));
    }
    const sockaddr_in endpoint = ResolveEndpoint(FAddr, FPort, FProto, QStringLiteral("listen"));
    const int handle = NewTcpSocket();
    // Lets the port be reopened while connections accepted on it are still open; another
    // listener on the port still makes bind fail.
    if (!SetFlag(handle, SO_REUSEADDR)) {
        Discard(handle, QStringLiteral("setsockopt"));
    }
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        Discard(handle, QStringLiteral("Bind"));
    }
    // The system's longest queue: a burst of clients waits there for its answer, where a short
    // queue would drop them unanswered.
    if (::listen(handle, SOMAXCONN) != 0) {
        Discard(handle, QStringLiteral("Listen"));
    }
    Open(handle, TSocketState::wsListening);
}

int TWSocket::Accept() {
    if (FState != TSocketState::wsListening) {
        throw ESocketException(SocketErrorText(ErrorInvalidArgument, QStringLiteral("Accept")));
    }
    FReadArmed = true;
    UpdateReadNotifier();
    int handle;
    do {
        handle = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            TSocketPoller::Instance()->ResetPendingConnection(FHandle);
        }
        errno = error;
        RaiseSystemError(QStringLiteral("Accept"));
    }
    return handle;
}

void TWSocket::Dup(int handle) {
    if (handle < 0) {
        throw ESocketException(SocketErrorText(ErrorNotSocket, QStringLiteral("Dup")));
    }
    // The handle is ours from here on: a failure closes it.
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0)) {
        Discard(handle, QStringLiteral("Dup"));
    }
    if (!SetLinger(handle, true)) {
        Discard(handle, QStringLiteral("setsockopt"));
    }
    if (FState != TSocketState::wsClosed) {
        Release();
    }
    Open(handle, TSocketState::wsConnected);
}

void TWSocket::Connect() {
    if (FState != TSocketState::wsClosed) {
        throw ESocketException(QStringLiteral("Connect: Socket already in use"));
    }
    const QString operation = QStringLiteral("connect");
    sockaddr_in endpoint = PortEndpoint(FAddr, FPort, FProto, operation);
    const bool dotted = ParseDottedQuad(FAddr, endpoint.sin_addr);
    if (!dotted) {
        CheckHostName(FAddr, operation);
    }
    const int handle = NewTcpSocket();
    if (!SetFlag(handle, SO_KEEPALIVE) || !SetFlag(handle, SO_REUSEADDR) ||
        !SetLinger(handle, true)) {
        Discard(handle, QStringLiteral("setsockopt"));
    }
    Open(handle, TSocketState::wsConnecting);
    if (FConnectTimeout > 0) {
        Clock()->start(FConnectTimeout);  // covers the lookup too
    }
    if (dotted) {
        if (const int error = StartConnect(endpoint)) {
            Release();
            errno = error;
            RaiseSystemError(QStringLiteral("Connect"));
        }
        return;
    }
    // A failed lookup is the outcome of the attempt, reported like a refused connection.
    const quint64 serial = FSerial;
    LookUpHost(FAddr, this, [this, serial, endpoint](quint16 error, in_addr address) mutable {
        if (!Holds(serial)) {
            return;
        }
        if (error == 0) {
            endpoint.sin_addr = address;
            const int failure = StartConnect(endpoint);
            error = failure == 0 ? 0 : SocketErrorNumber(failure);
        }
        if (error != 0) {
            FinishConnect(error);
        }
    });
}

// Connects the handle opened for the attempt. An outcome known at once still arrives as an
// event; returns the errno of a failure that kept the attempt from starting, else 0.
int TWSocket::StartConnect(const sockaddr_in& endpoint) {
    const int result =
        ::connect(FHandle, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    if (result == 0 || errno == EINPROGRESS || errno == EINTR) {  // goes on in the background
        FWriteOn = true;
        Watch();
        return 0;
    }
    if (!IsConnectOutcome(errno)) {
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
    const bool idle = FSendQueue.empty();
    FSendQueue.push_back(bytes);
    FBufferedBytes += bytes.size();
    if (!idle) {
        return;  // the write notifier is on and sends it in turn
    }
    const quint16 error = Flush();
    if (error == 0) {
        UpdateWriteNotifier();
        return;
    }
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
    if (FState != TSocketState::wsConnected || FPeerGone) {
        return {};
    }
    FReceived = true;
    FReadArmed = true;
    UpdateReadNotifier();
    if (FReceiveBuffer.size() != FReceiveSize) {
        FReceiveBuffer = QByteArray(FReceiveSize, Qt::Uninitialized);
    }
    ssize_t count;
    do {
        count = ::recv(FHandle, FReceiveBuffer.data(), static_cast<size_t>(FReceiveSize), 0);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        FReceivedTotal += count;
        FLastReceiveFull = count == FReceiveSize;
        QByteArray chunk;
        if (count > FReceiveSize / 2) {
            // Hand the buffer over rather than copy it; a fresh one is made next time.
            chunk = std::move(FReceiveBuffer);
            FReceiveBuffer = QByteArray();
            chunk.resize(count);
        } else {
            chunk = QByteArray(FReceiveBuffer.constData(), count);
        }
        if (FLastReceiveFull && FReceiveSize < ReceiveBufferLimit) {
            FReceiveSize *= 2;
        }
        return chunk;
    }
    FLastReceiveFull = false;
    if (count == 0) {
        FPeerGone = true;
        FPeerError = 0;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        FPeerGone = true;
        FPeerError = SocketErrorNumber(errno);
    }
    return {};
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
            FShutdownRequested = true;
            return;
        case TSocketState::wsConnected:
            if (FShutdownRequested) {
                return;
            }
            FShutdownRequested = true;
            BeginOrderlyClose();
            return;
    }
}

void TWSocket::SetConnectTimeout(int ms) {
    FConnectTimeout = std::max(ms, 0);
}

void TWSocket::SetStallTimeout(int ms) {
    FStallTimeout = std::max(ms, 0);
}

qint64 TWSocket::BufferedBytes() const {
    return FBufferedBytes;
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
    FReadArmed = true;
    UpdateReadNotifier();
}

bool TWSocket::ReceivingPaused() const {
    return FPaused;
}

void TWSocket::PollReceive() {
    if (FState != TSocketState::wsConnected || FReadBusy) {
        return;
    }
    if (FLingering) {
        Linger();
    } else {
        ReceiveSeries(true);
    }
}

bool TWSocket::Holds(quint64 serial) const {
    return FSerial == serial && FState != TSocketState::wsClosed;
}

void TWSocket::Open(int handle, TSocketState state) {
    FHandle = handle;
    FState = state;
    ++FSerial;
    FClosedReported = false;
    FReadArmed = true;
    FReadBusy = false;
    FPaused = false;
    FLastReceiveFull = false;
    FPeerGone = false;
    FPeerError = 0;
    FShutdownRequested = false;
    FLingering = false;
    FToken = TSocketPoller::Instance()->Add(this);
    FWatched = 0;
    FReadOn = false;
    FWriteOn = false;
    UpdateReadNotifier();
}

// Closes the handle at once, without an event; linger 0 makes that a reset for a connection,
// also one cut short in its lingering close.
void TWSocket::Release() {
    if (FLingering) {
        SetLinger(FHandle, true);
    }
    if (TSocketPoller* poller = TSocketPoller::Existing()) {
        poller->Remove(FToken);  // closing the handle takes it out of the epoll set too
    }
    FToken = 0;
    FWatched = 0;
    FReadOn = false;
    FWriteOn = false;
    ::close(FHandle);
    FHandle = -1;
    FState = TSocketState::wsClosed;
    FSendQueue.clear();
    FSendOffset = 0;
    FBufferedBytes = 0;
    FReadBusy = false;
    FPeerGone = false;
    FShutdownRequested = false;
    FLingering = false;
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
    const quint64 serial = FSerial;
    QPointer<TWSocket> self(this);
    if (!CallHandler(OnSessionClosed, this, error) && self) {
        Abort(serial, error);
    }
}

void TWSocket::UpdateReadNotifier() {
    bool on = false;
    if (FState == TSocketState::wsListening) {
        on = FReadArmed && !FReadBusy;
    } else if (FState == TSocketState::wsConnected) {
        on = FLingering || (FReadArmed && !FReadBusy && !FPaused);
    }
    FReadOn = on;
    Watch();
}

void TWSocket::UpdateWriteNotifier() {
    FWriteOn = FState == TSocketState::wsConnected && !FLingering && !FSendQueue.empty();
    Watch();
}

// Brings the poller's watch up to date. Reading that is no longer wanted stays watched until a
// report for it comes (most handlers turn it back on first, which then costs no system call).
void TWSocket::Watch() {
    if (FToken == 0) {
        return;
    }
    const quint32 wanted =
        (FReadOn ? quint32(EPOLLIN | EPOLLRDHUP) : 0) | (FWriteOn ? quint32(EPOLLOUT) : 0);
    const quint32 watch = wanted | (FWatched & (EPOLLIN | EPOLLRDHUP));
    if (watch == FWatched) {
        return;
    }
    const int operation =
        FWatched == 0 ? EPOLL_CTL_ADD : (watch == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    TSocketPoller::Instance()->Control(operation, FHandle, watch, FToken);
    FWatched = watch;
}

void TWSocket::SocketEvent(quint32 events) {
    const bool readable = (events & ReadEvents) != 0;
    const bool writable = (events & WriteEvents) != 0;
    if ((readable && !FReadOn) || (writable && !FWriteOn)) {
        // Not wanted now: stop watching it, so the report does not come back on every pass.
        const quint32 wanted =
            (FReadOn ? quint32(EPOLLIN | EPOLLRDHUP) : 0) | (FWriteOn ? quint32(EPOLLOUT) : 0);
        if (wanted != FWatched) {
            TSocketPoller::Instance()->Control(wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, FHandle,
                                               wanted, FToken);
            FWatched = wanted;
        }
    }
    const quint64 token = FToken;
    QPointer<TWSocket> self(this);
    if (readable && FReadOn) {
        ReadReady();
        if (!self || FToken != token) {
            return;
        }
    }
    if (writable && FWriteOn) {
        WriteReady();
    }
}

void TWSocket::ReadReady() {
    if (FState == TSocketState::wsListening) {
        SessionAvailable();
    } else if (FLingering) {
        Linger();
    } else if (FState == TSocketState::wsConnected) {
        ReceiveSeries(false);
    }
}

// Once per pending connection: Accept re-arms the notifier for the next one.
void TWSocket::SessionAvailable() {
    const quint64 serial = FSerial;
    QPointer<TWSocket> self(this);
    FReadArmed = false;
    FReadBusy = true;
    UpdateReadNotifier();
    const bool ok = CallHandler(OnSessionAvailable, this, 0);
    if (!self || !Holds(serial)) {
        return;
    }
    FReadBusy = false;
    if (!ok) {
        Abort(serial, 0);
        return;
    }
    UpdateReadNotifier();
}

// Reports waiting bytes, then the peer's close. From the notifier it reports once and leaves
// further bytes to the notifier's next turn, so other sockets get theirs in between. A poll
// reports no more than was waiting when it began and reads nothing while paused, so a peer that
// floods can't hold it; an end of stream right behind those bytes is still found.
void TWSocket::ReceiveSeries(bool poll) {
    const quint64 serial = FSerial;
    QPointer<TWSocket> self(this);
    const bool armedBefore = FReadArmed;
    FReadArmed = false;
    FReadBusy = true;
    UpdateReadNotifier();
    const qint64 budget = poll && !FPaused ? WaitingBytes() : 0;
    const qint64 start = FReceivedTotal;
    bool reported = false;
    bool more = !poll || budget > 0;
    while (more) {
        FReceived = false;
        bool ok = true;
        if (OnDataAvailable) {
            ok = CallHandler(OnDataAvailable, this, 0);
        } else {
            ReceiveChunk();
        }
        reported = true;
        if (!self || !Holds(serial)) {
            return;
        }
        // An error in the handler ends the series; so does a handler that did not read.
        if (!ok || !FReceived || FPeerGone || FPaused) {
            break;
        }
        more = poll && FReceivedTotal - start < budget;
    }
    if (poll && !FPeerGone) {
        PeekWaiting();
    }
    if (!reported && !FPeerGone) {
        FReadArmed = armedBefore;  // a poll that reported nothing leaves the notifier as it was
    }
    if (FPeerGone) {
        ClosedByPeer(serial);
        return;
    }
    FReadBusy = false;
    UpdateReadNotifier();
}

qint64 TWSocket::WaitingBytes() const {
    int count = 0;
    return ::ioctl(FHandle, FIONREAD, &count) == 0 ? count : 0;
}

// True when bytes are waiting; notes an end of stream or a reset.
bool TWSocket::PeekWaiting() {
    char byte;
    ssize_t count;
    do {
        count = ::recv(FHandle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        return true;
    }
    if (count == 0) {
        FPeerGone = true;
        FPeerError = 0;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        FPeerGone = true;
        FPeerError = SocketErrorNumber(errno);
    }
    return false;
}

// Reports the peer's close, then closes unless the handler already did something else. The
// read notifier stays off meanwhile.
void TWSocket::ClosedByPeer(quint64 serial) {
    QPointer<TWSocket> self(this);
    ReportClosed(FPeerError);
    if (self && Holds(serial)) {
        Release();
    }
}

void TWSocket::WriteReady() {
    if (FState == TSocketState::wsConnecting) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        FinishConnect(error == 0 ? 0 : SocketErrorNumber(error));
    } else if (FState == TSocketState::wsConnected) {
        SendQueued();
    }
}

void TWSocket::FinishConnect(quint16 error) {
    const quint64 serial = FSerial;
    QPointer<TWSocket> self(this);
    FWriteOn = false;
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
    if (!self || !Holds(serial)) {
        return;
    }
    if (!ok || error != 0) {
        Abort(serial, error);
        return;
    }
    UpdateWriteNotifier();
    if (FShutdownRequested) {
        BeginOrderlyClose();
    }
}

void TWSocket::SendQueued() {
    const qint64 before = FBufferedBytes;
    const quint16 error = Flush();
    if (error != 0) {
        Release();
        ReportClosed(error);
        return;
    }
    UpdateWriteNotifier();
    if (before > FLowWaterMark && FBufferedBytes <= FLowWaterMark) {
        const quint64 serial = FSerial;
        QPointer<TWSocket> self(this);
        CallHandler(OnDataSent, this, 0);  // an error here is dropped, as for OnDataAvailable
        if (!self || !Holds(serial)) {
            return;
        }
    }
    if (FShutdownRequested && FSendQueue.empty()) {
        CloseOrderly();
    }
}

// Hands the system as much of the queue as it takes now. Returns the error of a broken
// connection, or 0.
quint16 TWSocket::Flush() {
    while (!FSendQueue.empty()) {
        iovec slices[SendSlices];
        int count = 0;
        qint64 offered = 0;
        for (auto chunk = FSendQueue.begin(); chunk != FSendQueue.end() && count < SendSlices;
             ++chunk, ++count) {
            const qsizetype skip = count == 0 ? FSendOffset : 0;
            slices[count].iov_base = const_cast<char*>(chunk->constData() + skip);
            slices[count].iov_len = static_cast<size_t>(chunk->size() - skip);
            offered += chunk->size() - skip;
        }
        msghdr message{};
        message.msg_iov = slices;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = ::sendmsg(FHandle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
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

void TWSocket::Consume(qint64 sent) {
    FBufferedBytes -= sent;
    if (FShutdownRequested) {
        FProgressAt.start();  // only a closing connection is watched for stalls
    }
    while (sent > 0) {
        const qsizetype rest = FSendQueue.front().size() - FSendOffset;
        if (sent < rest) {
            FSendOffset += sent;
            return;
        }
        sent -= rest;
        FSendQueue.pop_front();
        FSendOffset = 0;
    }
}

// Shutdown has been asked for: the queue drains, bounded by the stall limit, then the FIN goes.
void TWSocket::BeginOrderlyClose() {
    FProgressAt.start();
    if (FSendQueue.empty()) {
        CloseOrderly();
    } else if (FStallTimeout > 0) {
        Clock()->start(FStallTimeout);
    }
}

// FIN after the last queued byte, then a lingering close: what the peer still sends is read and
// thrown away until it has acknowledged everything, ends its own stream, or stalls. Closing
// earlier, with its input unread, would make the system reset the connection and drop what the
// peer has not received yet.
void TWSocket::CloseOrderly() {
    SetLinger(FHandle, false);
    ::shutdown(FHandle, SHUT_WR);
    FLingering = true;
    FUnacked = -1;
    FLingerPollMs = LingerPollFirstMs;
    FProgressAt.start();
    UpdateWriteNotifier();
    UpdateReadNotifier();
    Linger();
}

void TWSocket::Linger() {
    char buffer[16 * 1024];
    qsizetype discarded = 0;
    while (discarded < LingerReadBudget) {
        const ssize_t count = ::recv(FHandle, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            discarded += count;
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0) {
            FinishClose(0);  // the peer has ended its stream: nothing more can arrive
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            FinishClose(SocketErrorNumber(errno));
            return;
        }
        break;
    }
    // The FIN counts as one byte: at most one unacknowledged means every data byte arrived.
    int unacked = 0;
    if (::ioctl(FHandle, SIOCOUTQ, &unacked) != 0 || unacked <= 1) {
        FinishClose(0);
        return;
    }
    if (FUnacked < 0 || unacked < FUnacked) {
        FProgressAt.start();
    }
    FUnacked = unacked;
    if (Stalled()) {
        AbortStalled();
        return;
    }
    if (!Clock()->isActive()) {
        Clock()->start(FLingerPollMs);
        FLingerPollMs = std::min(FLingerPollMs * 2, LingerPollMaxMs);
    }
}

bool TWSocket::Stalled() const {
    return FStallTimeout > 0 && FProgressAt.hasExpired(FStallTimeout);
}

// The peer took nothing for too long: reset it.
void TWSocket::AbortStalled() {
    Release();
    ReportClosed(ErrorTimedOut);
}

// The lingering close is over: the system closes the rest in order.
void TWSocket::FinishClose(quint16 error) {
    FLingering = false;
    Release();
    ReportClosed(error);
}

QTimer* TWSocket::Clock() {
    if (!FClock) {
        FClock = new QTimer(this);
        FClock->setSingleShot(true);
        connect(FClock, &QTimer::timeout, this, [this] { ClockTick(); });
    }
    return FClock;
}

// The one timer of a connection: the bound on a connection attempt, then, once a shutdown was
// asked for, the bound on a peer that takes nothing and the polls of a lingering close.
void TWSocket::ClockTick() {
    if (FState == TSocketState::wsConnecting) {
        FinishConnect(ErrorTimedOut);
        return;
    }
    if (FState != TSocketState::wsConnected || !FShutdownRequested) {
        return;
    }
    if (FLingering) {
        Linger();
    } else if (Stalled()) {
        AbortStalled();
    } else if (FStallTimeout > 0) {
        Clock()->start(std::max<qint64>(FStallTimeout - FProgressAt.elapsed(), 1));
    }
}
