/*
 * Wraps TCP sockets, a repeatable byte pattern and simple statistics for the two ends of the
 * benchmark. Sockets come from Listen, Connect, ConnectForAnswer or Accept and close themselves
 * when destroyed. A failed bind, listen, connect, send or receive is thrown as Failure through
 * Raise, while a wait in Accept or AwaitEnd that runs out comes back as a value.
 */
#include "BenchNet.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// The message is built before unwinding closes a local socket, so that close cannot change the
// errno being reported.
[[noreturn]] void Raise(const std::string& what) {
    throw Failure(what + ": " + std::strerror(errno));
}

void SetTimeouts(int handle) {
    // Whole seconds only: an IoTimeoutMs under 1000 would give 0, which means no timeout at all.
    const timeval timeout{IoTimeoutMs / 1000, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Socket NewSocket(const Host& host) {
    Socket socket(::socket(host.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
        Raise("socket");
    }
    // Set before connecting, because on Linux the send timeout bounds connect as well.
    SetTimeouts(socket.Handle());
    return socket;
}

}  // namespace

Pattern::Pattern() : FBytes(Period + MaxSpan) {
    // Must not be zero: shifts and xors of zero stay zero.
    std::uint32_t state = 0x9e3779b9u;
    for (std::size_t i = 0; i < Period; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        FBytes[i] = static_cast<char>(state >> 24);
    }
    // Repeats the start behind the period, so a read across the wrap stays contiguous: 64 bytes
    // from position 1000000 take 3 bytes before it and 61 after.
    std::copy_n(FBytes.begin(), MaxSpan, FBytes.begin() + Period);
}

const Pattern& Pattern::Get() {
    static const Pattern pattern;
    return pattern;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        FHandle = other.Release();
    }
    return *this;
}

Socket Socket::Listen(const Host& host, int port) {
    Socket socket(::socket(host.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
        Raise("socket");
    }
    // Lets a later figure bind the port while connections of an earlier one linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(socket.FHandle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const SocketAddress address = host.At(port);
    if (::bind(socket.FHandle, address.Get(), address.Length) != 0) {
        Raise("bind " + host.Bracketed() + ":" + std::to_string(port));
    }
    if (::listen(socket.FHandle, 128) != 0) {
        Raise("listen");
    }
    return socket;
}

Socket Socket::Connect(const Host& host, int port) {
    Socket socket = NewSocket(host);
    const SocketAddress address = host.At(port);
    if (::connect(socket.FHandle, address.Get(), address.Length) != 0) {
        Raise("connect " + host.Bracketed() + ":" + std::to_string(port));
    }
    return socket;
}

// A blocking connect that learns of a reset before it returns fails, and the system throws
// away what had arrived; connecting without blocking leaves that to be read.
Socket Socket::ConnectForAnswer(const Host& host, int port) {
    Socket socket = NewSocket(host);
    // Kept to restore blocking mode, which SendAll and ReceiveSome need: they would throw on
    // EAGAIN.
    const int flags = ::fcntl(socket.FHandle, F_GETFL);
    ::fcntl(socket.FHandle, F_SETFL, flags | O_NONBLOCK);
    const SocketAddress address = host.At(port);
    const std::string to = host.Bracketed() + ":" + std::to_string(port);
    if (::connect(socket.FHandle, address.Get(), address.Length) != 0 && errno != EINPROGRESS) {
        Raise("connect " + to);
    }
    // Writable means the attempt has ended either way; a refusal surfaces at the first send or
    // receive.
    pollfd connected{socket.FHandle, POLLOUT, 0};
    if (::poll(&connected, 1, IoTimeoutMs) <= 0) {
        Raise("connect " + to + " (no answer)");
    }
    ::fcntl(socket.FHandle, F_SETFL, flags);
    return socket;
}

Socket Socket::Accept(int timeoutMs) const {
    pollfd waiting{FHandle, POLLIN, 0};
    // A timeout, a failed poll and a failed accept all yield an empty socket, so callers test
    // IsOpen.
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
        return Socket();
    }
    Socket accepted(::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.IsOpen()) {
        SetTimeouts(accepted.FHandle);
    }
    return accepted;
}

int Socket::Release() {
    const int handle = FHandle;
    FHandle = -1;
    return handle;
}

void Socket::Close() {
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
}

void Socket::NoDelay() {
    const int on = 1;
    ::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Socket::ShutdownWrite() {
    ::shutdown(FHandle, SHUT_WR);
}

void Socket::SendAll(const char* bytes, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(FHandle, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            Raise("send");
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t Socket::ReceiveSome(char* bytes, std::size_t size) {
    for (;;) {
        const ssize_t count = ::recv(FHandle, bytes, size, 0);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            Raise("recv");
        }
    }
}

std::size_t Socket::ReceiveAll(char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t count = ReceiveSome(bytes + done, size - done);
        if (count == 0) {
            break;
        }
        done += count;
    }
    return done;
}

bool Socket::AwaitEnd(int timeoutMs) {
    pollfd waiting{FHandle, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
        return false;
    }
    char byte;
    // Poll also wakes for data, so one byte is read to tell the cases apart; a byte that did
    // arrive is lost.
    const ssize_t count = ::recv(FHandle, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno == ECONNRESET);
}

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Truncates to a real sample instead of interpolating: 100 values at 0.99 give 98.01, so index
    // 98; 4 values at 0.5 give index 1, the lower middle.
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

double Median(std::vector<double> values) {
    return Percentile(std::move(values), 0.5);
}

}  // namespace bench
