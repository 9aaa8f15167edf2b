#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BusyRefusals.h"
#include "Exceptions.h"
#include "ForwardingThread.h"
#include "ForwardingThreads.h"
#include "HostLookup.h"
#include "LatestConnection.h"
#include "LoopbackPeers.h"
#include "Modul.h"
#include "PeerThreads.h"
#include "RelayFixture.h"
#include "SocketEndpoint.h"
#include "SocketErrors.h"

namespace {

using namespace std::chrono_literals;

// What Run threw, caught as E: its text, or a note that nothing of that type came.
template <typename E>
QString CaughtAs(TForwardingThread& thread, const std::function<void()>& fn) {
    try {
        thread.Run(fn);
    } catch (const E& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(nothing caught)");
}

bool WaitWithoutEvents(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(ForwardingThread, RunsTheCallThereWhileTheCallerWaits) {
    TForwardingThread thread;
    QThread* where = nullptr;
    bool finished = false;
    thread.Run([&] {
        where = QThread::currentThread();
        std::this_thread::sleep_for(20ms);
        finished = true;
    });
    EXPECT_EQ(where, &thread);
    EXPECT_TRUE(finished);
}

// The error comes back as the type it was thrown as, with its text; the thread goes on.
TEST(ForwardingThread, ThrowsWhatTheCallThrewOnTheCallersThread) {
    TForwardingThread thread;
    const QString bind = SocketErrorText(SocketErrorNumber(EADDRINUSE), QStringLiteral("Bind"));
    EXPECT_EQ(CaughtAs<ESocketException>(thread, [&] { throw ESocketException(bind); }), bind);
    EXPECT_EQ(CaughtAs<EIniFileException>(
                  thread, [] { throw EIniFileException(QStringLiteral("Unable to write to x")); }),
              QStringLiteral("Unable to write to x"));
    EXPECT_EQ(CaughtAs<std::runtime_error>(thread, [] { throw std::runtime_error("plain"); }),
              QStringLiteral("plain"));
    bool ran = false;
    thread.Run([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// Waiting for itself would never end: on the thread, Run calls at once.
TEST(ForwardingThread, ARunOnTheThreadItselfCallsAtOnce) {
    TForwardingThread thread;
    QThread* inner = nullptr;
    thread.Run([&] { thread.Run([&] { inner = QThread::currentThread(); }); });
    EXPECT_EQ(inner, &thread);
}

// The timer runs on the thread's own loop while this thread only sleeps.
TEST(ForwardingThread, ObjectsMadeThroughRunLiveThereAndGoThroughRun) {
    TForwardingThread thread;
    QTimer* timer = nullptr;
    std::atomic<int> ticks = 0;
    thread.Run([&] {
        timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer->start(5);
    });
    EXPECT_EQ(timer->thread(), &thread);
    EXPECT_TRUE(WaitWithoutEvents([&] { return ticks >= 3; }));
    thread.Run([&] { delete timer; });
}

// The loop ends in order: a deletion left for it still runs.
TEST(ForwardingThread, StopsInOrderWhenDestroyed) {
    std::atomic<bool> deleted = false;
    {
        TForwardingThread thread;
        thread.Run([&deleted] {
            auto* leaving = new QObject;
            QObject::connect(leaving, &QObject::destroyed, [&deleted] { deleted = true; });
            leaving->deleteLater();
        });
    }
    EXPECT_TRUE(deleted);
}

// The fixture's relay on a forwarding thread: made, asked and destroyed through Run. This
// thread's waits run no event loop, so the relay must not need it.
class ThreadRelay : public Relay {
  protected:
    void OnRelayThread(const std::function<void()>& fn) override { thread.Run(fn); }
    void TearDown() override {
        thread.Run([this] { modul.reset(); });
        SetHostResolver({});
    }

    TWaitsWithoutEvents quiet;
    TForwardingThread thread;
};

TEST_F(ThreadRelay, ForwardsBothWaysAndTellsOfTheSessionAndItsChunks) {
    Session session = Open();
    const QByteArray all = Pattern(256 * 64);
    ASSERT_TRUE(session.client.Send(all));
    EXPECT_EQ(session.server.Read(all.size()), all);
    ASSERT_TRUE(session.server.Send(all));
    EXPECT_EQ(session.client.Read(all.size()), all);
    ASSERT_TRUE(session.client.Send("abc"));
    ASSERT_EQ(session.server.Read(3), "abc");
    ASSERT_TRUE(session.server.Send("def"));
    ASSERT_EQ(session.client.Read(3), "def");
    EXPECT_EQ(SessionsBegun(), 1u);
    EXPECT_TRUE(ClientSaid().endsWith("abc\r\n"));
    EXPECT_TRUE(RemoteSaid().endsWith("def\r\n"));
}

TEST_F(ThreadRelay, RefusesASecondClientWithTheBusyTextWhileTheSessionGoesOn) {
    Session session = Open();
    TPeerSocket newcomer = TPeerSocket::Connect(localPort);
    bool reset = true;
    EXPECT_EQ(newcomer.ReadToEnd(&reset), BusyText(localPort));
    EXPECT_FALSE(reset);
    ::shutdown(newcomer.Fd(), SHUT_WR);
    EXPECT_TRUE(WaitUntil([&] { return modul->conout->Waiting() == 0; }));
    ASSERT_TRUE(session.client.Send("still"));
    EXPECT_EQ(session.server.Read(5), "still");
}

// The client ends its side: the remote is told once the request is through, and its answer
// still comes back.
TEST_F(ThreadRelay, PassesTheClientsEndOnAndTheAnswerStillComesBack) {
    Session session = Open();
    ASSERT_TRUE(session.client.Send("request"));
    ::shutdown(session.client.Fd(), SHUT_WR);
    bool reset = true;
    EXPECT_EQ(session.server.ReadToEnd(&reset), "request");
    EXPECT_FALSE(reset);
    ASSERT_TRUE(session.server.Send("answer"));
    session.server.Close();
    EXPECT_EQ(session.client.ReadToEnd(&reset), "answer");
    EXPECT_FALSE(reset);
    EXPECT_TRUE(WaitUntil([&] { return !modul->FBusy; }));
}

// The lookup answers on the forwarding thread; this thread's loop never runs.
TEST_F(ThreadRelay, LooksARemoteNameUpForItsThread) {
    SetHostResolver([](const QByteArray&, std::vector<TEndpoint>& addresses) {
        addresses.emplace_back().SetIPv4(in_addr{htonl(INADDR_LOOPBACK)});
        return 0;
    });
    thread.Run([&] { modul->FRemoteIp = QStringLiteral("remote.example"); });
    Session session = Open();
    ASSERT_TRUE(session.client.Send("ping"));
    EXPECT_EQ(session.server.Read(4), "ping");
    ASSERT_TRUE(session.server.Send("pong"));
    EXPECT_EQ(session.client.Read(4), "pong");
}

// A second relay on the fixture's port: the error box's text arrives on the calling thread.
TEST_F(ThreadRelay, AnErrorStartingToListenIsThrownOnTheCallingThread) {
    std::unique_ptr<TcsModul> second;
    thread.Run([&] {
        second = std::make_unique<TcsModul>();
        second->FLocalPort = QString::number(localPort);
    });
    const QString message = CaughtAs<ESocketException>(thread, [&] { second->StartListening(); });
    thread.Run([&] { second.reset(); });
    EXPECT_EQ(message, SocketErrorText(SocketErrorNumber(EADDRINUSE), QStringLiteral("Bind")));
    EXPECT_TRUE(message.startsWith(QStringLiteral("Error 10048 in function Bind\r\n")));
}

TcsModul* MakeRelay(TForwardingThreads& threads) {
    return threads.Create([] { return new TcsModul(); });
}

// Two busy relays never share a thread while there is one to spare.
TEST(ForwardingThreads, ARelayGoesToAThreadWithoutOneElseToTheOneWithTheFewest) {
    TForwardingThreads threads(2);
    TcsModul* first = MakeRelay(threads);
    TcsModul* second = MakeRelay(threads);
    TcsModul* third = MakeRelay(threads);
    QThread* const secondThread = second->thread();
    EXPECT_EQ(threads.Count(), 2);
    EXPECT_NE(first->thread(), QThread::currentThread());
    EXPECT_NE(first->thread(), secondThread);
    EXPECT_EQ(third->thread(), first->thread());

    threads.Destroy(second);
    TcsModul* fourth = MakeRelay(threads);
    TcsModul* fifth = MakeRelay(threads);
    EXPECT_EQ(fourth->thread(), secondThread);
    EXPECT_EQ(fifth->thread(), secondThread);
    EXPECT_EQ(threads.Count(), 2);

    for (TcsModul* modul : {first, third, fourth, fifth}) {
        QThread* where = nullptr;
        threads.Run(modul, [&] { where = QThread::currentThread(); });
        EXPECT_EQ(where, modul->thread());
        threads.Destroy(modul);
    }
}

TEST(ForwardingThreads, AtLeastOneThread) {
    TForwardingThreads threads(0);
    TcsModul* modul = MakeRelay(threads);
    EXPECT_EQ(threads.Count(), 1);
    EXPECT_NE(modul->thread(), QThread::currentThread());
    threads.Destroy(modul);
}

// Two relays forward at the same time, each on its own thread, and both tell one latest
// connection of their sessions.
TEST(ForwardingThreads, TwoRelaysForwardAtOnceOnThreadsOfTheirOwn) {
    const TWaitsWithoutEvents quiet;
    TForwardingThreads threads(2);
    std::atomic<int> wakes = 0;
    const auto latest = std::make_shared<TLatestConnection>([&wakes] { ++wakes; });
    const QByteArray all = Pattern(4 * 1024 * 1024);
    std::vector<TcsModul*> relays;
    std::vector<TPeerSocket> remotes;
    std::vector<std::future<bool>> sent;
    for (int i = 0; i < 2; ++i) {
        quint16 remotePort = 0;
        remotes.push_back(TPeerSocket::Listen(remotePort));
        const quint16 localPort = FreePort();
        relays.push_back(threads.Create([&] {
            auto* modul = new TcsModul();
            modul->FLocalPort = QString::number(localPort);
            modul->FRemoteIp = QStringLiteral("127.0.0.1");
            modul->FRemotePort = QString::number(remotePort);
            modul->FLatestConnection = latest;
            return modul;
        }));
        threads.Run(relays[i], [&] { relays[i]->StartListening(); });
        sent.push_back(SendAndCloseInBackground(ConnectWhenOpen(localPort), all));
    }
    EXPECT_NE(relays[0]->thread(), relays[1]->thread());
    for (int i = 0; i < 2; ++i) {
        TPeerSocket server = remotes[i].Accept();
        bool reset = true;
        EXPECT_EQ(server.ReadToEnd(&reset), all);
        EXPECT_FALSE(reset);
        EXPECT_TRUE(sent[i].get());
    }
    EXPECT_GE(wakes, 1);
    for (TcsModul* modul : relays) {
        threads.Destroy(modul);
    }
}

}  // namespace
