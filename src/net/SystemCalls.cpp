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

// The C library's AVX-512 string functions return without clearing the upper halves of the
// vector registers. The kernel restores them so after a context switch, and the first SSE
// instruction that follows then waits hundreds of cycles for them, a twentieth of a short
// message's round trip through the relay. Clearing them on the way back from the kernel costs a
// cycle.
#if defined(__x86_64__) || defined(__i386__)
const bool HasAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();

void ClearUpperVectorHalves() {
    if (HasAvx) {
        // The clobbers keep a build for AVX from holding a value there across it.
        asm volatile("vzeroupper" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                           "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    }
}
#else
void ClearUpperVectorHalves() {}
#endif

// A system call of the forwarding path, which may have given the processor to another thread.
template <typename... TArguments>
long KernelCall(long number, TArguments... arguments) {
    const long result = ::syscall(number, arguments...);
    ClearUpperVectorHalves();
    return result;
}

ssize_t ReceiveCall(int handle, void* buffer, size_t size, int flags) {
    return KernelCall(SYS_recvfrom, handle, buffer, size, flags, nullptr, nullptr);
}

}  // namespace

ssize_t SendCall(int handle, const void* bytes, size_t size, int flags) {
    return KernelCall(SYS_sendto, handle, bytes, size, flags, nullptr, 0);
}

int WaitCall(int epoll, epoll_event* reports, int count, int timeoutMs) {
    return static_cast<int>(
        KernelCall(SYS_epoll_pwait, epoll, reports, count, timeoutMs, nullptr, 0));
}

void YieldCall() {
    KernelCall(SYS_sched_yield);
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
