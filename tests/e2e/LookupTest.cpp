/*
 * Checks that a slow host name lookup for one server delays neither the traffic of another server
 * nor the end of the program. A copy of the program runs with delayed lookups and three servers:
 * one reached by address, two by names. Round trips through the first are timed while the second
 * waits for its lookup, and SIGTERM is sent while the third still waits.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <csignal>

#include "LoopbackPeers.h"
#include "ProgramCopy.h"
#include "ServerListText.h"

namespace {

constexpr int LookupMs = 2000;
// A quarter of the lookup time: a round trip held up by a whole lookup would go well beyond it.
constexpr qint64 StallBoundMs = 500;

// The program with its host name lookups slowed down by the preloaded shim.
QProcessEnvironment SlowLookups() {
    // Starts empty and holds just the changes, because TProgramCopy::Start adds them to the
    // inherited environment.
    QProcessEnvironment environment;
    environment.insert("LD_PRELOAD", TARNIX_SLOWLOOKUP);
    environment.insert("TARNIX_SLOW_LOOKUP_MS", QString::number(LookupMs));
    // A sanitizer build would refuse a library loaded ahead of its runtime.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
    environment.insert("ASAN_OPTIONS",
                       (asan.isEmpty() ? asan : asan + ':') + "verify_asan_link_order=0");
    return environment;
}

TEST(Lookup, RoundTripsOfAnotherServerStayFastAndTheProgramEndsDuringALookup) {
    quint16 remotePort = 0;
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    const quint16 named = FreePort();
    const quint16 dotted = FreePort();
    const quint16 unanswered = FreePort();
    TProgramCopy program;
    const QString remoteText = QString::number(remotePort);
    ASSERT_TRUE(program.Start(
        ServerListText({{QString::number(named), "x.slow.test", remoteText, true, false},
                        LoopbackServer(dotted, remotePort, true),
                        {QString::number(unanswered), "y.slow.test", remoteText, true, false}},
                       "\r\n"),
        SlowLookups()));

    // Connected and accepted before the slow client exists, so the next connection the remote
    // accepts belongs to the slow one.
    TPeerSocket fast = ConnectWhenOpen(dotted);
    ASSERT_TRUE(fast.IsOpen());
    TPeerSocket fastServer = remote.Accept();
    ASSERT_TRUE(fastServer.IsOpen());
    TPeerSocket slow = ConnectWhenOpen(named);
    // Sent before the onward connection exists. The read of "early" below shows that the program
    // kept the bytes.
    ASSERT_TRUE(slow.Send("early"));
    QElapsedTimer waiting;
    waiting.start();
    qint64 longestRoundTrip = 0;
    TPeerSocket slowServer;
    while (!slowServer.IsOpen() && waiting.elapsed() < 4 * LookupMs) {
        QElapsedTimer trip;
        trip.start();
        ASSERT_TRUE(fast.Send("ping"));
        ASSERT_EQ(fastServer.Read(4), "ping");
        ASSERT_TRUE(fastServer.Send("pong"));
        ASSERT_EQ(fast.Read(4), "pong");
        longestRoundTrip = std::max(longestRoundTrip, trip.elapsed());
        slowServer = remote.Accept(0);
    }
    ASSERT_TRUE(slowServer.IsOpen());
    // Proves that the lookup really was delayed. Without that, the short round trips would show
    // nothing.
    EXPECT_GE(waiting.elapsed(), LookupMs / 2);
    EXPECT_LT(longestRoundTrip, StallBoundMs);
    EXPECT_EQ(slowServer.Read(5), "early");

    // A lookup still running does not hold up the end of the program.
    TPeerSocket waiter = ConnectWhenOpen(unanswered);
    ASSERT_TRUE(waiter.IsOpen());
    // The condition never holds, so this waits the full 200 ms for the lookup to get under way.
    Pump([] { return false; }, 200);
    QElapsedTimer ending;
    ending.start();
    ::kill(static_cast<pid_t>(program.Process().processId()), SIGTERM);
    ASSERT_TRUE(program.Process().waitForFinished(LookupMs * 3));
    // The limit is 1500 ms, while the lookup would need about 1800 ms more, so the program can't
    // have waited for it.
    EXPECT_LT(ending.elapsed(), LookupMs * 3 / 4);
    EXPECT_EQ(program.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.Process().exitCode(), 0);
}

}  // namespace
