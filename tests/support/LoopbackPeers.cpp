/*
 * Plain POSIX sockets that tests use as the other end of a connection, plus helpers to wait and
 * send. Connected and listening sockets are made non-blocking, and Accept, Send, Read and
 * ReadToEnd retry inside Pump until done or out of time. Between tries Pump runs Qt events, unless
 * a TWaitsWithoutEvents object is alive on that thread, so code on the same thread can make
 * progress. TPeerSocket owns one descriptor, with -1 meaning none, and hands it over by move or
 * Release. SendAll waits with poll instead and needs no event loop.
 */
#include "LoopbackPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <cerrno>
#include <utility>

namespace {
// Per thread and a counter, not a flag, so nested TWaitsWithoutEvents objects work and one
// thread's setting does not affect another.
thread_local int WaitsWithoutEvents = 0;

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void Idle() {
    if (WaitsWithoutEvents == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    QThread::usleep(100);
}
}  // namespace

TWaitsWithoutEvents::TWaitsWithoutEvents() {
    ++WaitsWithoutEvents;
}

TWaitsWithoutEvents::~TWaitsWithoutEvents() {
    --WaitsWithoutEvents;
}

sockaddr_in Loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool Pump(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        // Tries once more after the deadline, so done may run twice in the last round and must
        // bear repeated calls.
        if (deadline.hasExpired()) {
            return done();
        }
        Idle();
    }
    return true;
}

quint16 FreePort() {
    quint16 port = 0;
    // Port 0 lets the system choose. probe closes on return, which frees the port but does not
    // reserve it.
    TPeerSocket probe = TPeerSocket::Listen(port);
    return port;
}

TPeerSocket::TPeerSocket(int fd) : FFd(fd) {}

TPeerSocket::TPeerSocket(TPeerSocket&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}

TPeerSocket& TPeerSocket::operator=(TPeerSocket&& other) noexcept {
    if (this != &other) {
        Close();
        FFd = std::exchange(other.FFd, -1);
    }
    return *this;
}

TPeerSocket::~TPeerSocket() {
    Close();
}

TPeerAddress::TPeerAddress(const char* address, quint16 port) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&Storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&Storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        Length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        Length = sizeof *v6;
    }
}

quint16 TPeerAddress::Port() const {
    return ntohs(Family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port
                                      : reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port);
}

TPeerSocket TPeerSocket::Connect(quint16 port, int receiveBuffer) {
    return ConnectTo("127.0.0.1", port, receiveBuffer);
}

TPeerSocket TPeerSocket::Listen(quint16& port, int backlog) {
    return ListenOn("127.0.0.1", port, backlog);
}

TPeerSocket TPeerSocket::ConnectTo(const char* address, quint16 port, int receiveBuffer) {
    const TPeerAddress to(address, port);
    const int fd = socket(to.Family(), SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
        // Set before connect, because the TCP window scale is agreed during the handshake.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (connect(fd, to.Get(), to.Length) != 0) {
        ::close(fd);
        return TPeerSocket();
    }
    // Only now, so that connect above could block until it was decided instead of returning early
    // with EINPROGRESS.
    SetNonBlocking(fd);
    return TPeerSocket(fd);
}

TPeerSocket TPeerSocket::ListenOn(const char* address, quint16& port, int backlog) {
    TPeerAddress at(address, port);
    const int fd = socket(at.Family(), SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (at.Family() == AF_INET6) {
        // Keeps an IPv6 listener off IPv4, so both families can use the same port.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (bind(fd, at.Get(), at.Length) != 0 || listen(fd, backlog) != 0) {
        ::close(fd);
        return TPeerSocket();
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&at.Storage), &at.Length);
    port = at.Port();
    SetNonBlocking(fd);
    return TPeerSocket(fd);
}

int TPeerSocket::Release() {
    return std::exchange(FFd, -1);
}

TPeerSocket TPeerSocket::Accept(int ms) {
    int fd = -1;
    Pump(
        [&] {
            fd = accept(FFd, nullptr, nullptr);
            return fd >= 0;
        },
        ms);
    if (fd >= 0) {
        SetNonBlocking(fd);
    }
    return TPeerSocket(fd);
}

bool TPeerSocket::Send(const QByteArray& bytes, int ms) {
    qsizetype sent = 0;
    bool failed = false;
    Pump(
        [&] {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the process. EAGAIN means a full buffer and is tried again.
            const ssize_t n =
                ::send(FFd, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
            } else if (n < 0 && errno != EAGAIN) {
                failed = true;
            }
            return failed || sent == bytes.size();
        },
        ms);
    return !failed && sent == bytes.size();
}

QByteArray TPeerSocket::Read(qsizetype count, int ms) {
    QByteArray bytes;
    bool ended = false;
    char buffer[65536];
    Pump(
        [&] {
            // Asks for no more than is still missing, so later bytes stay in the socket for the
            // next Read.
            const ssize_t n =
                ::recv(FFd, buffer, std::min<qsizetype>(sizeof buffer, count - bytes.size()), 0);
            if (n > 0) {
                bytes.append(buffer, n);
            } else if (n == 0 || errno != EAGAIN) {
                ended = true;
            }
            return ended || bytes.size() == count;
        },
        ms);
    return bytes;
}

QByteArray TPeerSocket::ReadToEnd(bool* reset, int ms, int slowStartMs) {
    QByteArray bytes;
    bool ended = false;
    *reset = false;
    static char buffer[1 << 20];
    QDeadlineTimer slowUntil(slowStartMs);
    Pump(
        [&] {
            // During the slow start it takes at most 512 bytes per millisecond, so a fast sender's
            // data backs up.
            const qsizetype chunk = slowUntil.hasExpired() ? sizeof buffer : 512;
            const ssize_t n = ::recv(FFd, buffer, chunk, 0);
            if (n > 0) {
                bytes.append(buffer, n);
                if (!slowUntil.hasExpired()) {
                    QThread::msleep(1);
                }
            } else if (n == 0) {
                ended = true;
            } else if (errno != EAGAIN) {
                *reset = true;
                ended = true;
            }
            return ended;
        },
        ms);
    return bytes;
}

void TPeerSocket::Close() {
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

void TPeerSocket::Reset() {
    if (FFd >= 0) {
        // Linger on with zero seconds makes close drop unsent data and send RST, so the peer sees
        // a reset, not an end of stream.
        const linger abortive{1, 0};
        setsockopt(FFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        Close();
    }
}

TPeerSocket ConnectWhenOpen(quint16 port, int ms) {
    TPeerSocket client;
    Pump(
        [&] {
            client = TPeerSocket::Connect(port);
            return client.IsOpen();
        },
        ms);
    return client;
}

QByteArray Pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // The i / 256 term shifts each block of 256, so misplaced blocks show: byte 0 is 0, byte
        // 256 is (1792 + 1) & 0xFF = 1. The pattern repeats after 65536 bytes.
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

bool SendAll(int fd, QByteArrayView bytes, int ms) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        // The limit ms applies to each stall, not to the whole transfer.
        pollfd writable{fd, POLLOUT, 0};
        if (n == 0 || errno != EAGAIN || ::poll(&writable, 1, ms) <= 0) {
            return false;
        }
    }
    return true;
}

std::future<bool> SendAndCloseInBackground(TPeerSocket socket, QByteArray bytes) {
    // The task owns the socket. The future waits in its destructor, so dropping it blocks until
    // the sending ends.
    return std::async(std::launch::async, [socket = std::move(socket), bytes]() mutable {
        if (!SendAll(socket.Fd(), bytes)) {
            return false;
        }
        socket.Close();
        return true;
    });
}
