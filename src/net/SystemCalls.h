#pragma once

#include <sys/types.h>

#include <QString>
#include <cerrno>
#include <utility>

// Small wrappers around the system calls of the socket layer.

// Owns one file descriptor and closes it when it goes; -1 holds none.
class TFileHandle {
  public:
    TFileHandle() = default;
    explicit TFileHandle(int handle) noexcept : FHandle(handle) {}
    TFileHandle(TFileHandle&& other) noexcept : FHandle(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle() { Reset(); }

    int Get() const noexcept { return FHandle; }
    bool IsOpen() const noexcept { return FHandle >= 0; }
    int Release() noexcept { return std::exchange(FHandle, -1); }
    void Reset(int handle = -1) noexcept;  // closes the one held

  private:
    int FHandle = -1;
};

// Calls again for as long as a signal interrupts the call.
template <typename TCall>
auto RetryOnInterrupt(TCall call) {
    auto result = call();
    while (result < 0 && errno == EINTR) {
        result = call();
    }
    return result;
}

// Throws ESocketException "Error <n> in function <step>" for the current errno.
[[noreturn]] void RaiseSystemError(const QString& step);

// What one recv came back with.
enum class TReceiveOutcome { Bytes, WouldBlock, EndOfStream, Failed };

struct TReceiveResult {
    TReceiveOutcome Outcome;
    ssize_t Count;  // bytes, for Bytes
    int Error;      // errno, for Failed
};

TReceiveResult Receive(int handle, void* buffer, size_t size, int flags);

// The error of a non-blocking call that would have had to wait: nothing can be taken now.
bool WouldBlock(int error);

// The calls of a forwarded message, made straight to the kernel: the C library's wrappers of
// send and wait are cancellation points, whose bookkeeping is a noticeable part of a small
// message's cost, and no thread of this program is ever cancelled. Each clears the upper halves
// of the vector registers on its way back (see SystemCalls.cpp). -1 with errno set on failure.
ssize_t SendCall(int handle, const void* bytes, size_t size, int flags);
int WaitCall(int epoll, struct epoll_event* reports, int count, int timeoutMs);
void YieldCall();  // sched_yield; it can't fail

// Socket options; false with errno set when the system refused.
bool SetFlag(int handle, int option);  // a SOL_SOCKET option switched on
// Small writes leave at once instead of waiting for the acknowledgement of the last (no Nagle).
bool SetNoDelay(int handle);
bool SetLinger(int handle, bool on);  // on: a close resets the connection

// A non-blocking TCP socket of the family (AF_INET, AF_INET6) for connecting out, with
// keep-alive, address reuse and TCP_NODELAY: 0, or the errno of the failure with `step`
// naming the call.
int OpenOutgoingSocket(int family, TFileHandle& handle, QString& step);
