#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QElapsedTimer>

#include <memory>
#include <optional>
#include <vector>

#include "ConnectAttempts.h"
#include "LoopbackPeers.h"
#include "SocketEndpoint.h"
#include "SocketErrors.h"

namespace {

TEndpoint Address(const char* text, quint16 port) {
    TEndpoint address;
    EXPECT_TRUE(ParseAddressLiteral(QString::fromLatin1(text), address)) << text;
    address.SetPort(port);
    return address;
}

// A listening socket on one address: a port of its own, or the one given.
class TListener {
  public:
    TListener(const char* text, quint16 port, int backlog = 16) {
        const TEndpoint address = Address(text, port);
        FHandle =
            TFileHandle(::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        SetFlag(FHandle.Get(), SO_REUSEADDR);
        if (address.Family() == AF_INET6) {
            const int on = 1;
            ::setsockopt(FHandle.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        EXPECT_EQ(::bind(FHandle.Get(), address.Address(), address.Length()), 0) << text;
        EXPECT_EQ(::listen(FHandle.Get(), backlog), 0);
        sockaddr_in6 bound{};
        socklen_t size = sizeof bound;
        ::getsockname(FHandle.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
        Port = ntohs(bound.sin6_port);
    }
    // Fills the accept queue of a listener with backlog 0: the next handshake gets no answer.
    void HoldQueueFull(const char* text) {
        FFiller = TFileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const TEndpoint address = Address(text, Port);
        ASSERT_EQ(::connect(FFiller.Get(), address.Address(), address.Length()), 0);
    }
    int Handle() const { return FHandle.Get(); }

    quint16 Port = 0;

  private:
    TFileHandle FHandle;
    TFileHandle FFiller;
};

struct TOutcome {
    TFileHandle Handle;
    std::optional<quint16> Error;
};

// Runs the attempts until they report; tells how long they took.
TOutcome Attempt(std::vector<TEndpoint> addresses, qint64& elapsedMs) {
    auto outcome = std::make_shared<TOutcome>();
    TConnectAttempts attempts(std::move(addresses), [outcome](TFileHandle handle, quint16 error) {
        outcome->Handle = std::move(handle);
        outcome->Error = error;
    });
    QElapsedTimer elapsed;
    elapsed.start();
    attempts.Start();
    Pump([&] { return outcome->Error.has_value(); }, 30000);
    elapsedMs = elapsed.elapsed();
    return std::move(*outcome);
}

// The listener that took the winning connection: its accept finds it.
bool Reached(const TListener& listener) {
    const TFileHandle accepted(::accept4(listener.Handle(), nullptr, nullptr, SOCK_NONBLOCK));
    return accepted.IsOpen();
}

}  // namespace

TEST(ConnectAttempts, TheFirstAddressThatAnswersWins) {
    TListener v6("::1", 0);
    TListener v4("127.0.0.1", v6.Port);
    const quint16 nobody = FreePort();
    qint64 ms = 0;

    // Refused, then the IPv6 loopback: on at once, no delay.
    TOutcome outcome = Attempt({Address("127.0.0.1", nobody), Address("::1", v6.Port)}, ms);
    ASSERT_EQ(outcome.Error, 0);
    EXPECT_TRUE(outcome.Handle.IsOpen());
    EXPECT_TRUE(Reached(v6));
    EXPECT_LT(ms, TConnectAttempts::AttemptDelayMs);

    // An IPv6 first address that answers is used; the IPv4 one is never tried.
    outcome = Attempt({Address("::1", v6.Port), Address("127.0.0.1", v4.Port)}, ms);
    ASSERT_EQ(outcome.Error, 0);
    EXPECT_TRUE(Reached(v6));
    EXPECT_FALSE(Reached(v4));
}

TEST(ConnectAttempts, AnAddressThatNeverAnswersGetsTheNextStartedBesideIt) {
    TListener silent("127.0.0.2", 0, 0);
    silent.HoldQueueFull("127.0.0.2");
    TListener v4("127.0.0.1", silent.Port);
    qint64 ms = 0;
    const TOutcome outcome =
        Attempt({Address("127.0.0.2", silent.Port), Address("127.0.0.1", v4.Port)}, ms);
    ASSERT_EQ(outcome.Error, 0);
    EXPECT_TRUE(Reached(v4));
    // The delay is a coarse timer, which may fire up to 5 % early.
    EXPECT_GE(ms, TConnectAttempts::AttemptDelayMs * 95 / 100 - 1);
    EXPECT_LT(ms, 5000);  // far below any connect bound
}

TEST(ConnectAttempts, EveryAddressRefusedReportsTheRefusal) {
    const quint16 nobody = FreePort();
    qint64 ms = 0;
    const TOutcome outcome = Attempt(
        {Address("127.0.0.1", nobody), Address("::1", nobody), Address("[::1]", nobody)}, ms);
    EXPECT_EQ(outcome.Error, SocketErrorNumber(ECONNREFUSED));
    EXPECT_FALSE(outcome.Handle.IsOpen());
}
