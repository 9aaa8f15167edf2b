#pragma once

#include <netinet/in.h>

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <future>

// Plain loopback sockets for playing client and remote server to the program under test from
// the test's own thread. Every wait runs the Qt event loop, so the relays keep working.

// Runs the event loop until done() holds or ms have passed; returns done().
bool Pump(const std::function<bool()>& done, int ms = 10000);

// While one lives, the waits of its thread only sleep between their looks and run no event
// loop: for a program under test that runs on a thread of its own and must not need this one's.
class TWaitsWithoutEvents {
  public:
    TWaitsWithoutEvents();
    ~TWaitsWithoutEvents();
    TWaitsWithoutEvents(const TWaitsWithoutEvents&) = delete;
    TWaitsWithoutEvents& operator=(const TWaitsWithoutEvents&) = delete;
};

// A port nobody listens on right now.
quint16 FreePort();

// 127.0.0.1 and the port, for connect and bind.
sockaddr_in Loopback(quint16 port);

// An IPv4 or IPv6 address ("127.0.0.2", "::1") and a port, for connect and bind.
struct TPeerAddress {
    TPeerAddress(const char* address, quint16 port);
    int Family() const { return Storage.ss_family; }
    quint16 Port() const;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }

    sockaddr_storage Storage{};
    socklen_t Length = 0;
};

class TPeerSocket {
  public:
    TPeerSocket() = default;
    explicit TPeerSocket(int fd);
    TPeerSocket(TPeerSocket&& other) noexcept;
    TPeerSocket& operator=(TPeerSocket&& other) noexcept;
    TPeerSocket(const TPeerSocket&) = delete;
    TPeerSocket& operator=(const TPeerSocket&) = delete;
    ~TPeerSocket();

    // Blocking connect, then non-blocking; a receive buffer size above 0 is set before connecting.
    static TPeerSocket Connect(quint16 port, int receiveBuffer = 0);
    static TPeerSocket Listen(quint16& port, int backlog = 16);  // port 0 picks one
    // The same at another address; an IPv6 listener takes IPv6 only.
    static TPeerSocket ConnectTo(const char* address, quint16 port, int receiveBuffer = 0);
    static TPeerSocket ListenOn(const char* address, quint16& port, int backlog = 16);

    bool IsOpen() const { return FFd >= 0; }
    int Fd() const { return FFd; }
    int Release();  // gives the descriptor up to the caller

    TPeerSocket Accept(int ms = 10000);  // invalid on timeout
    bool Send(const QByteArray& bytes, int ms = 10000);
    QByteArray Read(qsizetype count, int ms = 10000);  // up to count bytes, less on end/timeout
    // Reads until the peer closes; tells whether the end was a reset rather than a clean end.
    QByteArray ReadToEnd(bool* reset, int ms = 10000, int slowStartMs = 0);
    void Close();  // orderly
    void Reset();  // linger 0: the peer sees a reset

  private:
    int FFd = -1;
};

// Connects to a port, waiting up to ms for it to open.
TPeerSocket ConnectWhenOpen(quint16 port, int ms = 15000);

// Sends every byte on a non-blocking descriptor, waiting up to ms each time it is full; for
// threads other than the event loop's. False on an error or a wait that timed out.
bool SendAll(int fd, QByteArrayView bytes, int ms = 10000);

// Sends all bytes from a thread of its own with blocking waits, then closes in an orderly way.
std::future<bool> SendAndCloseInBackground(TPeerSocket socket, QByteArray bytes);

// Every byte value, repeated to the given size.
QByteArray Pattern(qsizetype size);
