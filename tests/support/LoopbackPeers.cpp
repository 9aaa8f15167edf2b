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
void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void Idle() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::usleep(100);
}
}  // namespace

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
        if (deadline.hasExpired()) {
            return done();
        }
        Idle();
    }
    return true;
}

quint16 FreePort() {
    quint16 port = 0;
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

TPeerSocket TPeerSocket::Connect(quint16 port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in address = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return TPeerSocket();
    }
    SetNonBlocking(fd);
    return TPeerSocket(fd);
}

TPeerSocket TPeerSocket::Listen(quint16& port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        ::close(fd);
        return TPeerSocket();
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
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
        pollfd writable{fd, POLLOUT, 0};
        if (n == 0 || errno != EAGAIN || ::poll(&writable, 1, ms) <= 0) {
            return false;
        }
    }
    return true;
}

std::future<bool> SendAndCloseInBackground(TPeerSocket socket, QByteArray bytes) {
    return std::async(std::launch::async, [socket = std::move(socket), bytes]() mutable {
        if (!SendAll(socket.Fd(), bytes)) {
            return false;
        }
        socket.Close();
        return true;
    });
}
