/*
 * Checks that looking up a remote's host name does not hold up the thread that serves the relays,
 * and that a failed lookup costs only its own client. Two relays share the test's thread, one with
 * a dotted address and one with a name. A resolver installed for the test sleeps and then answers
 * or fails, so each lookup has a known length and needs no name server.
 */
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "HostLookup.h"
#include "LoopbackPeers.h"
#include "Modul.h"
#include "RelayFixture.h"
#include "WSocket.h"

namespace {

constexpr int LookupMs = 2000;
// A lookup on the GUI thread would stall everything for the whole LookupMs.
constexpr qint64 StallBoundMs = 500;

// The fixture's relay forwards to a dotted address; `named` forwards to a host name.
class RemoteLookup : public Relay {
  protected:
    void SetUp() override {
        Relay::SetUp();
        namedRemote = TPeerSocket::Listen(namedRemotePort);
        named = std::make_unique<TcsModul>();
        namedPort = FreePort();
        named->FLocalPort = QString::number(namedPort);
        named->FRemoteIp = QStringLiteral("remote.example");
        named->FRemotePort = QString::number(namedRemotePort);
        named->StartListening();
    }
    // The resolver is set for the whole process, not for one relay, so it would otherwise carry
    // over into later tests.
    void TearDown() override { SetHostResolver({}); }

    // Every lookup takes ms and then gives 127.0.0.1, or fails while failures last.
    static void ResolveSlowly(int ms, std::shared_ptr<std::atomic<int>> failures = nullptr) {
        // Captured by value, so the shared counter stays alive as long as the resolver does.
        SetHostResolver([ms, failures](const QByteArray&, std::vector<TEndpoint>& addresses) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            // Tests the count before lowering it: starting from 1, the first lookup fails and the
            // second sees 0 and succeeds.
            if (failures && (*failures)-- > 0) {
                return EAI_NONAME;
            }
            addresses.emplace_back().SetIPv4(in_addr{htonl(INADDR_LOOPBACK)});
            return 0;
        });
    }

    TPeerSocket namedRemote;
    quint16 namedRemotePort = 0;
    quint16 namedPort = 0;
    std::unique_ptr<TcsModul> named;
};

TEST_F(RemoteLookup, ASlowLookupHoldsUpNoOtherServerAndItsClientIsServedAfterwards) {
    ResolveSlowly(LookupMs);
    Session other = Open();
    QElapsedTimer sinceTick;
    qint64 longestTickGap = 0;
    QTimer ticker;
    // The ticker needs this thread's event loop, so the longest gap between ticks shows how long
    // the loop was blocked.
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestTickGap = std::max(longestTickGap, sinceTick.restart()); });
    ticker.start(5);
    sinceTick.start();

    TPeerSocket client = TPeerSocket::Connect(namedPort);
    ASSERT_TRUE(client.Send("early"));
    QElapsedTimer waiting;
    waiting.start();
    qint64 longestRoundTrip = 0;
    TPeerSocket server;
    while (!server.IsOpen() && waiting.elapsed() < 4 * LookupMs) {
        QElapsedTimer trip;
        trip.start();
        ASSERT_TRUE(other.client.Send("ping"));
        ASSERT_EQ(other.server.Read(4), "ping");
        ASSERT_TRUE(other.server.Send("pong"));
        ASSERT_EQ(other.client.Read(4), "pong");
        longestRoundTrip = std::max(longestRoundTrip, trip.elapsed());
        // Does not wait for a connection, so the round trips go on until the named relay gets
        // through, for at most 8000 ms.
        server = namedRemote.Accept(0);
    }
    ticker.stop();
    ASSERT_TRUE(server.IsOpen());
    EXPECT_GE(waiting.elapsed(), LookupMs / 2);  // the round trips ran during the lookup
    EXPECT_LT(longestRoundTrip, StallBoundMs);
    EXPECT_LT(longestTickGap, StallBoundMs);

    // Sent while the lookup was running, so the relay had to keep it until the remote was
    // connected.
    EXPECT_EQ(server.Read(5), "early");
    ASSERT_TRUE(server.Send("late"));
    EXPECT_EQ(client.Read(4), "late");
}

TEST_F(RemoteLookup, AFailedLookupResetsTheClientAndTheNextClientIsServed) {
    ResolveSlowly(50, std::make_shared<std::atomic<int>>(1));
    TPeerSocket first = TPeerSocket::Connect(namedPort);
    ASSERT_TRUE(first.Send("lost"));
    bool reset = false;
    EXPECT_EQ(first.ReadToEnd(&reset), "");
    EXPECT_TRUE(reset);
    EXPECT_TRUE(Pump([&] { return !named->FBusy; }));
    // The failure ended the session but not the listening, so the second client needs no restart.
    EXPECT_EQ(named->srv->State(), TSocketState::wsListening);

    TPeerSocket second = TPeerSocket::Connect(namedPort);
    ASSERT_TRUE(second.Send("kept"));
    TPeerSocket server = namedRemote.Accept();
    ASSERT_TRUE(server.IsOpen());
    EXPECT_EQ(server.Read(4), "kept");
    ASSERT_TRUE(server.Send("back"));
    EXPECT_EQ(second.Read(4), "back");
    EXPECT_FALSE(namedRemote.Accept(100).IsOpen());  // the failed attempt reached nobody
}

}  // namespace
