/*
 * Replaces the host resolver with one that waits at a gate, then checks where a lookup's answer
 * arrives and when it is dropped. The tests share one sequence: start the lookups, arrange threads
 * and receivers while the gate keeps the resolver busy, open the gate, then run an event loop
 * until the answer shows up. Record turns a callback into a TAnswer, which the test reads once the
 * waiting is over. The gate is shared between the fixture and the resolver, as a lookup can still
 * be running when its test has ended.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <QObject>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "DispatcherThread.h"
#include "HostLookup.h"
#include "SocketEndpoint.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for waits that run an event loop. A passing test leaves the wait as soon as its
// condition holds, so the length costs time only on failure.
constexpr int WaitMs = 10000;

// Every lookup waits until the test opens the gate, then gives 127.0.0.1.
struct TGate {
    std::atomic<bool> Open = false;
    // Counts runs of the resolver, not answers, so two lookups served by one resolution give 1. It
    // rises before the answer is delivered, which is why tests wait a little longer after seeing
    // it.
    std::atomic<int> Finished = 0;
};

// What one lookup reported, and on which thread.
struct TAnswer {
    // A successful lookup reports error 0, which is also the initial value of Error, so this flag
    // alone tells an answer from silence.
    bool Came = false;
    QThread* Thread = nullptr;
    quint16 Error = 0;
    std::vector<TEndpoint> Addresses;
};

TEndpoint Loopback() {
    TEndpoint endpoint;
    endpoint.SetIPv4(in_addr{htonl(INADDR_LOOPBACK)});
    return endpoint;
}

// The callback keeps a reference, so the answer must outlive the lookup. Tests therefore declare
// it outside the code run on the dispatcher thread.
THostFound Record(TAnswer& answer) {
    return [&answer](quint16 error, const std::vector<TEndpoint>& addresses) {
        answer = {true, QThread::currentThread(), error, addresses};
    };
}

// Blocks this thread's loop, not just the test, until the flag is set.
bool WaitWithoutEvents(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // On a timeout this gives false instead of hanging, so the caller's expectation fails.
    return flag;
}

class HostLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pointer is captured by value: a resolver still looping keeps the gate alive after
        // the fixture is gone.
        SetHostResolver([gate = Gate](const QByteArray&, std::vector<TEndpoint>& addresses) {
            while (!gate->Open) {
                std::this_thread::sleep_for(1ms);
            }
            addresses.push_back(Loopback());
            ++gate->Finished;
            return 0;
        });
    }
    void TearDown() override {
        // Opened first, so that a resolver still waiting can leave its loop; otherwise its thread
        // would spin on.
        Gate->Open = true;
        SetHostResolver({});
    }

    std::shared_ptr<TGate> Gate = std::make_shared<TGate>();
};

// A lookup started on a thread answers on that thread, whichever dispatcher runs it.
TEST_F(HostLookup, TheAnswerComesOnTheReceiversThread) {
    Gate->Open = true;
    TAnswer here;
    QObject receiver;
    LookUpHost(QStringLiteral("remote.example"), &receiver, Record(here));
    ASSERT_TRUE(QTest::qWaitFor([&] { return here.Came; }, WaitMs));
    EXPECT_EQ(here.Thread, QThread::currentThread());
    EXPECT_EQ(here.Addresses, std::vector<TEndpoint>{Loopback()});

    TAnswer there;
    QThread* dispatcherThread = nullptr;
    OnDispatcherThread([&] {
        dispatcherThread = QThread::currentThread();
        // A QObject belongs to the thread that creates it, so creating the receiver here makes the
        // dispatcher thread the expected one.
        QObject receiverThere;
        LookUpHost(QStringLiteral("remote.example"), &receiverThere, Record(there));
        EXPECT_TRUE(QTest::qWaitFor([&] { return there.Came; }, WaitMs));
    });
    EXPECT_EQ(there.Thread, dispatcherThread);
    EXPECT_EQ(there.Error, 0);
    EXPECT_EQ(there.Addresses, std::vector<TEndpoint>{Loopback()});
}

// The same name looked up from two threads at once: each thread gets its answer on its own,
// while the other thread's loop does not run.
TEST_F(HostLookup, OverlappingLookupsOnTwoThreadsAnswerEachOnItsOwn) {
    std::atomic<bool> startedThere = false;
    std::atomic<bool> answeredHere = false;
    TAnswer here;
    TAnswer there;
    QThread* dispatcherThread = nullptr;
    QObject receiver;
    // Started while the gate is shut, so this lookup is still pending when the second thread asks
    // for the same name.
    LookUpHost(QStringLiteral("remote.example"), &receiver, Record(here));
    {
        const TDispatcherThread thread([&] {
            dispatcherThread = QThread::currentThread();
            QObject receiverThere;
            LookUpHost(QStringLiteral("remote.example"), &receiverThere, Record(there));
            startedThere = true;
            EXPECT_TRUE(QTest::qWaitFor([&] { return there.Came; }, WaitMs));
            // Stops this loop until the main thread has its answer, which therefore cannot depend
            // on events handled here.
            EXPECT_TRUE(WaitWithoutEvents(answeredHere));
        });
        // The flag is set after the second lookup has started, so the gate opens with both
        // pending.
        ASSERT_TRUE(WaitWithoutEvents(startedThere));
        Gate->Open = true;
        EXPECT_TRUE(QTest::qWaitFor([&] { return here.Came; }, WaitMs));
        answeredHere = true;
    }
    EXPECT_EQ(here.Thread, QThread::currentThread());
    EXPECT_EQ(there.Thread, dispatcherThread);
    EXPECT_EQ(here.Addresses, std::vector<TEndpoint>{Loopback()});
    EXPECT_EQ(there.Addresses, std::vector<TEndpoint>{Loopback()});
}

TEST_F(HostLookup, AnAnswerForAReceiverThatIsGoneIsDropped) {
    TAnswer gone;
    TAnswer kept;
    OnDispatcherThread([&] {
        auto leaving = std::make_unique<QObject>();
        QObject staying;
        LookUpHost(QStringLiteral("remote.example"), leaving.get(), Record(gone));
        LookUpHost(QStringLiteral("remote.example"), &staying, Record(kept));
        // Destroyed while the gate is shut, so its answer cannot have come earlier. The second
        // receiver shows when the shared resolution has been delivered.
        leaving.reset();
        Gate->Open = true;
        EXPECT_TRUE(QTest::qWaitFor([&] { return kept.Came; }, WaitMs));
        QTest::qWait(50);
    });
    EXPECT_FALSE(gone.Came);
    EXPECT_TRUE(kept.Came);
    EXPECT_EQ(Gate->Finished, 1) << "one resolution for both";
}

// The thread, its loop and its lookups end while the lookup runs: the answer finds nobody.
TEST_F(HostLookup, AnAnswerThatOutlivesItsThreadIsDropped) {
    TAnswer answer;
    OnDispatcherThread([&] {
        QObject leaving;
        // The lambda returns without waiting, so the receiver goes while the resolver is still at
        // the gate.
        LookUpHost(QStringLiteral("remote.example"), &leaving, Record(answer));
    });
    Gate->Open = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return Gate->Finished == 1; }, WaitMs));
    QTest::qWait(50);
    EXPECT_FALSE(answer.Came);
}

}  // namespace
