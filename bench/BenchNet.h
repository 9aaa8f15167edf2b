#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host.h"

// Blocking loopback sockets for the measuring client and server. Every wait is bounded: a
// socket gives up after IoTimeout, an accept after the time it is given.
namespace bench {

using Clock = std::chrono::steady_clock;
constexpr int IoTimeoutMs = 10000;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A stream of bytes both ends can compute: byte i of a stream that starts at Start. Receivers
// compare every byte against it.
class Pattern {
  public:
    static constexpr std::size_t Period = 1000003;  // prime, so chunks never line up with it
    static constexpr std::size_t MaxSpan = 1024 * 1024;

    static const Pattern& Get();
    // MaxSpan bytes of the stream from position at (modulo Period).
    const char* At(std::uint64_t at) const { return FBytes.data() + at % Period; }

  private:
    Pattern();
    std::vector<char> FBytes;
};

class Socket {
  public:
    Socket() = default;
    explicit Socket(int handle) : FHandle(handle) {}
    Socket(Socket&& other) noexcept : FHandle(other.Release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }

    static Socket Listen(const Host& host, int port);  // address reuse
    static Socket Connect(const Host& host, int port);
    // For a peer that answers and resets at once: what it sent can be read even when the
    // reset came before this thread ran again.
    static Socket ConnectForAnswer(const Host& host, int port);
    // An accepted connection, or an empty socket when none came within timeoutMs.
    Socket Accept(int timeoutMs) const;

    int Handle() const { return FHandle; }
    bool IsOpen() const { return FHandle >= 0; }
    int Release();
    void Close();
    void NoDelay();
    void ShutdownWrite();

    void SendAll(const char* bytes, std::size_t size);
    // Up to size bytes; 0 at the end of the stream. Throws on a reset or a timeout.
    std::size_t ReceiveSome(char* bytes, std::size_t size);
    // Exactly size bytes; fewer only when the stream ends first.
    std::size_t ReceiveAll(char* bytes, std::size_t size);
    // True when the stream ends (or is reset) without another byte within timeoutMs.
    bool AwaitEnd(int timeoutMs);

  private:
    int FHandle = -1;
};

double Seconds(Clock::duration duration);
double Percentile(std::vector<double> values, double fraction);
double Median(std::vector<double> values);

}  // namespace bench
