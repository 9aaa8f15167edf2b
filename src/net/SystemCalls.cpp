#include "SystemCalls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Exceptions.h"
#include "SocketErrors.h"

void TFileHandle::Reset(int handle) noexcept {
    if (FHandle >= 0) {
        ::close(FHandle);
    }
    FHandle = handle;
}

void RaiseSystemError(const QString& step) {
    throw ESocketException(SocketErrorText(SocketErrorNumber(errno), step));
}

namespace {
ssize_t ReceiveCall(int handle, void* buffer, size_t size, int flags) {
    return ::syscall(SYS_recvfrom, handle, buffer, size, flags, nullptr, nullptr);
}
}  // namespace

ssize_t SendCall(int handle, const void* bytes, size_t size, int flags) {
    return ::syscall(SYS_sendto, handle, bytes, size, flags, nullptr, 0);
}

int WaitCall(int epoll, epoll_event* reports, int count, int timeoutMs) {
    return static_cast<int>(
        ::syscall(SYS_epoll_pwait, epoll, reports, count, timeoutMs, nullptr, 0));
}

TReceiveResult Receive(int handle, void* buffer, size_t size, int flags) {
    const ssize_t count =
        RetryOnInterrupt([&] { return ReceiveCall(handle, buffer, size, flags); });
    if (count > 0) {
        return {TReceiveOutcome::Bytes, count, 0};
    }
    if (count == 0) {
        return {TReceiveOutcome::EndOfStream, 0, 0};
    }
    if (WouldBlock(errno)) {
        return {TReceiveOutcome::WouldBlock, 0, 0};
    }
    return {TReceiveOutcome::Failed, 0, errno};
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool SetFlag(int handle, int option) {
    const int on = 1;
    return ::setsockopt(handle, SOL_SOCKET, option, &on, sizeof on) == 0;
}

bool SetNoDelay(int handle) {
    const int on = 1;
    return ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool SetLinger(int handle, bool on) {
    const linger value{on ? 1 : 0, 0};
    return ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

int OpenOutgoingSocket(int family, TFileHandle& handle, QString& step) {
    handle = TFileHandle(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!handle.IsOpen()) {
        step = QStringLiteral("socket");
        return errno;
    }
    if (!SetFlag(handle.Get(), SO_KEEPALIVE) || !SetFlag(handle.Get(), SO_REUSEADDR) ||
        !SetNoDelay(handle.Get())) {
        step = QStringLiteral("setsockopt");
        return errno;
    }
    return 0;
}
