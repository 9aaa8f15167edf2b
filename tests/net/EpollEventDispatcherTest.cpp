#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QSocketNotifier>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "DispatcherThread.h"
#include "EpollEventDispatcher.h"
#include "PollHandler.h"
#include "SocketPoller.h"

namespace {

using namespace std::chrono_literals;

constexpr int SafetyMs = 60000;  // ends a wait that nothing else ended, so a failure can't hang

TEpollEventDispatcher& Dispatcher() {
    return *TEpollEventDispatcher::OfThisThread();
}

// One pass that does not wait, and a mark in the log where it ended.
void Pass(QStringList& log) {
    Dispatcher().processEvents(QEventLoop::AllEvents);
    log << QStringLiteral("|");
}

// Logs the timer and posted events that reach it. OnTimer runs after a timer's entry.
class TLogger : public QObject {
  public:
    explicit TLogger(QStringList& log) : FLog(log) {}

    int Start(const QString& name, int ms, Qt::TimerType type = Qt::PreciseTimer) {
        const int id = startTimer(ms, type);
        FNames.insert(id, name);
        return id;
    }
    // Fires once.
    int StartOnce(const QString& name, int ms, Qt::TimerType type = Qt::PreciseTimer) {
        const int id = Start(name, ms, type);
        FOnce.push_back(id);
        return id;
    }

    std::function<void(int id)> OnTimer;

  protected:
    void timerEvent(QTimerEvent* event) override {
        const int id = event->timerId();
        FLog << FNames.value(id);
        if (std::find(FOnce.begin(), FOnce.end(), id) != FOnce.end()) {
            killTimer(id);
        }
        if (OnTimer) {
            OnTimer(id);
        }
    }
    void customEvent(QEvent*) override { FLog << QStringLiteral("posted"); }

  private:
    QStringList& FLog;
    QHash<int, QString> FNames;
    std::vector<int> FOnce;
};

// A socket with a byte waiting to be read (until Drain), and its peer.
class TReadable {
  public:
    TReadable() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, FEnds);
        ::send(FEnds[1], "x", 1, 0);
    }
    ~TReadable() {
        ::close(FEnds[0]);
        ::close(FEnds[1]);
    }
    TReadable(const TReadable&) = delete;
    TReadable& operator=(const TReadable&) = delete;

    int Fd() const { return FEnds[0]; }
    int Peer() const { return FEnds[1]; }
    void Drain() {
        char buffer[16];
        while (::recv(FEnds[0], buffer, sizeof buffer, 0) > 0) {
        }
    }

  private:
    int FEnds[2] = {-1, -1};
};

// A descriptor registered with the thread's socket poller for reading; logs its reports.
class TPolled final : public TPollHandler {
  public:
    TPolled(int handle, QStringList& log, QString name)
        : FLog(log), FName(std::move(name)), FToken(TSocketPoller::Instance()->Add(this)) {
        TSocketPoller::Instance()->Control(EPOLL_CTL_ADD, handle, EPOLLIN, FToken);
    }
    ~TPolled() { TSocketPoller::Instance()->Remove(FToken); }
    TPolled(const TPolled&) = delete;
    TPolled& operator=(const TPolled&) = delete;

    quint64 Token() const { return FToken; }
    std::function<void()> OnReport;
    bool InputAhead = false;  // ReceiveAhead always finds some, and logs it

  private:
    void HandleEvents(quint32) override {
        FLog << FName;
        if (OnReport) {
            OnReport();
        }
    }
    bool ReceiveAhead() override {
        if (InputAhead) {
            FLog << FName + QStringLiteral(" ahead");
        }
        return InputAhead;
    }

    QStringList& FLog;
    const QString FName;
    const quint64 FToken;
};

// A read notifier that logs its activations under a name.
std::unique_ptr<QSocketNotifier> Notifier(int handle, QStringList& log, const QString& name,
                                          QSocketNotifier::Type type = QSocketNotifier::Read) {
    auto notifier = std::make_unique<QSocketNotifier>(handle, type);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&log, name] { log << name; });
    return notifier;
}

// The log with the entries between each pair of marks sorted, for reports whose order within
// a pass is the system's.
QStringList SortedWithin(QStringList log, int from, int count) {
    std::sort(log.begin() + from, log.begin() + from + count);
    return log;
}

// Sets true when the dispatcher is about to block.
void NoteBlocking(std::atomic<bool>& blocking) {
    QObject::connect(&Dispatcher(), &QAbstractEventDispatcher::aboutToBlock,
                     [&blocking] { blocking = true; });
}

std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool WaitUntil(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return flag;
}

// The epoll sets of the process: for each, the descriptors it watches with their epoll data.
std::map<int, std::vector<std::pair<int, quint64>>> EpollSets() {
    std::map<int, std::vector<std::pair<int, quint64>>> sets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& entry : fds.entryList(QDir::AllEntries | QDir::System)) {
        char target[64] = {};
        const QByteArray path = fds.filePath(entry).toLatin1();
        if (::readlink(path.constData(), target, sizeof target - 1) <= 0 ||
            QByteArray(target) != "anon_inode:[eventpoll]") {
            continue;
        }
        QFile info(QStringLiteral("/proc/self/fdinfo/") + entry);
        if (!info.open(QIODevice::ReadOnly)) {
            continue;
        }
        auto& watched = sets[entry.toInt()];
        for (const QByteArray& line : info.readAll().split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.size() >= 6 && words[0] == "tfd:") {
                watched.emplace_back(words[1].toInt(), words[5].toULongLong(nullptr, 16));
            }
        }
    }
    return sets;
}

// Ends its thread's event loop when called. Called by name, so that nothing of the test's
// crosses threads inside Qt's event.
class TCallee : public QObject {
    Q_OBJECT
  public:
    Q_INVOKABLE void Call() { QThread::currentThread()->quit(); }
};

}  // namespace

// Posted events come first, then the socket reports, then the timers that are due. A zero timer
// started during a pass fires in the next one, after that pass's reports: TWSocket::CloseLater
// relies on it.
TEST(EpollEventDispatcher, APassSendsPostedEventsThenSocketReportsThenDueTimers) {
    QStringList log;
    OnDispatcherThread([&] {
        TLogger logger(log);
        TReadable notified;
        TReadable polled;
        const auto notifier = Notifier(notified.Fd(), log, QStringLiteral("notifier"));
        TPolled poll(polled.Fd(), log, QStringLiteral("poller"));
        bool startedLater = false;
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
            if (!std::exchange(startedLater, true)) {
                logger.StartOnce(QStringLiteral("zero started in the pass"), 0);
            }
        });
        logger.StartOnce(QStringLiteral("zero"), 0);
        QCoreApplication::postEvent(&logger, new QEvent(QEvent::User));
        Pass(log);
        Pass(log);
        notified.Drain();
        polled.Drain();
        Pass(log);
    });
    EXPECT_EQ(SortedWithin(SortedWithin(log, 1, 2), 5, 2),
              (QStringList{"posted", "notifier", "poller", "zero", "|", "notifier", "poller",
                           "zero started in the pass", "|", "|"}));
}

// Every type is handled as a precise timer: a very coarse one of 30 ms is not put off to a
// whole second behind a precise one of 500 ms.
TEST(EpollEventDispatcher, TimersOfEveryTypeFireInDeadlineOrder) {
    QStringList log;
    OnDispatcherThread([&] {
        TLogger logger(log);
        logger.StartOnce(QStringLiteral("500 precise"), 500, Qt::PreciseTimer);
        logger.StartOnce(QStringLiteral("30 very coarse"), 30, Qt::VeryCoarseTimer);
        logger.StartOnce(QStringLiteral("10 coarse"), 10, Qt::CoarseTimer);
        logger.StartOnce(QStringLiteral("20 precise"), 20, Qt::PreciseTimer);
        logger.StartOnce(QStringLiteral("safety"), SafetyMs);
        while (log.size() < 4) {
            Dispatcher().processEvents(QEventLoop::WaitForMoreEvents);
        }
    });
    EXPECT_EQ(log, (QStringList{"10 coarse", "20 precise", "30 very coarse", "500 precise"}));
}

// After each firing the timer is due again one interval on; once killed it is gone.
TEST(EpollEventDispatcher, ARepeatingTimerIsReArmedFromItsIntervalUntilKilled) {
    QStringList log;
    std::vector<int> remaining;
    QList<QAbstractEventDispatcher::TimerInfo> registered;
    int remainingAfterKill = 0;
    OnDispatcherThread([&] {
        TLogger logger(log);
        const int tick = logger.Start(QStringLiteral("tick"), 20);
        logger.StartOnce(QStringLiteral("safety"), SafetyMs);
        logger.OnTimer = [&](int id) {
            if (id != tick) {
                return;
            }
            remaining.push_back(Dispatcher().remainingTime(tick));
            if (remaining.size() == 3) {
                registered = Dispatcher().registeredTimers(&logger);
                logger.killTimer(tick);
            }
        };
        while (remaining.size() < 3) {
            Dispatcher().processEvents(QEventLoop::WaitForMoreEvents);
        }
        Pass(log);
        remainingAfterKill = Dispatcher().remainingTime(tick);
    });
    EXPECT_EQ(log, (QStringList{"tick", "tick", "tick", "|"}));
    ASSERT_EQ(remaining.size(), 3U);
    for (const int ms : remaining) {
        EXPECT_GE(ms, 0);
        EXPECT_LE(ms, 20);
    }
    ASSERT_EQ(registered.size(), 2);
    EXPECT_EQ(remainingAfterKill, -1);
}

TEST(EpollEventDispatcher, RegisteredTimersRemainingTimeAndUnregisteringAnObjectsTimers) {
    OnDispatcherThread([&] {
        QStringList log;
        TLogger logger(log);
        TLogger other(log);
        const int slow = logger.Start(QStringLiteral("slow"), SafetyMs, Qt::CoarseTimer);
        const int fast = logger.Start(QStringLiteral("fast"), 1000, Qt::PreciseTimer);
        const int kept = other.Start(QStringLiteral("kept"), SafetyMs);

        auto timers = Dispatcher().registeredTimers(&logger);
        std::sort(timers.begin(), timers.end(),
                  [](const auto& a, const auto& b) { return a.interval < b.interval; });
        ASSERT_EQ(timers.size(), 2);
        EXPECT_EQ(timers[0].timerId, fast);
        EXPECT_EQ(timers[0].interval, 1000);
        EXPECT_EQ(timers[0].timerType, Qt::PreciseTimer);
        EXPECT_EQ(timers[1].timerId, slow);
        EXPECT_EQ(timers[1].interval, SafetyMs);
        EXPECT_EQ(timers[1].timerType, Qt::CoarseTimer);

        const int left = Dispatcher().remainingTime(fast);
        EXPECT_GT(left, 0);
        EXPECT_LE(left, 1000);
        EXPECT_EQ(Dispatcher().remainingTime(fast + slow + kept), -1);

        EXPECT_TRUE(Dispatcher().unregisterTimers(&logger));
        EXPECT_TRUE(Dispatcher().registeredTimers(&logger).isEmpty());
        EXPECT_EQ(Dispatcher().remainingTime(slow), -1);
        EXPECT_FALSE(Dispatcher().unregisterTimers(&logger));
        EXPECT_EQ(Dispatcher().registeredTimers(&other).size(), 1);
        EXPECT_TRUE(Dispatcher().unregisterTimer(kept));
        EXPECT_FALSE(Dispatcher().unregisterTimer(kept));
    });
}

// A timer due in the same pass does not fire once an earlier one's handler killed it or
// deleted its object.
TEST(EpollEventDispatcher, ATimerKilledOrDeletedByAnEarlierOneOfThePassDoesNotFire) {
    QStringList log;
    OnDispatcherThread([&] {
        TLogger logger(log);
        auto other = std::make_unique<TLogger>(log);
        logger.StartOnce(QStringLiteral("first"), 0);
        const int second = logger.Start(QStringLiteral("second"), 0);
        other->Start(QStringLiteral("other's"), 0);
        logger.OnTimer = [&](int) {
            logger.killTimer(second);
            other.reset();
        };
        Pass(log);
        Pass(log);
    });
    EXPECT_EQ(log, (QStringList{"first", "|", "|"}));
}

// Of two handles ready in the same pass, the one whose handler runs first removes the other:
// the other gets no report.
TEST(EpollEventDispatcher, ANotifierOrPollerRegistrationRemovedDuringThePassGetsNoReport) {
    QStringList notifiers;
    OnDispatcherThread([&] {
        TReadable one;
        TReadable two;
        std::unique_ptr<QSocketNotifier> first = Notifier(one.Fd(), notifiers, "first");
        std::unique_ptr<QSocketNotifier> second = Notifier(two.Fd(), notifiers, "second");
        QObject::connect(first.get(), &QSocketNotifier::activated, [&] { second.reset(); });
        QObject::connect(second.get(), &QSocketNotifier::activated, [&] { first.reset(); });
        Pass(notifiers);
    });
    QStringList polled;
    OnDispatcherThread([&] {
        TReadable one;
        TReadable two;
        auto first = std::make_unique<TPolled>(one.Fd(), polled, "first");
        auto second = std::make_unique<TPolled>(two.Fd(), polled, "second");
        first->OnReport = [&] { second.reset(); };
        second->OnReport = [&] { first.reset(); };
        Pass(polled);
    });
    for (const QStringList& log : {notifiers, polled}) {
        ASSERT_EQ(log.size(), 2);
        EXPECT_EQ(log.back(), "|");
    }
}

TEST(EpollEventDispatcher, ReadAndWriteNotifiersOfOneDescriptor) {
    QStringList log;
    std::vector<bool> processed;
    OnDispatcherThread([&] {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        const auto read = Notifier(ends[0], log, "read", QSocketNotifier::Read);
        const auto write = Notifier(ends[0], log, "write", QSocketNotifier::Write);
        const auto pass = [&] {
            processed.push_back(Dispatcher().processEvents(QEventLoop::AllEvents));
            log << QStringLiteral("|");
        };
        pass();  // writable, nothing to read
        ::send(ends[1], "x", 1, 0);
        pass();
        write->setEnabled(false);
        pass();
        read->setEnabled(false);
        pass();
        write->setEnabled(true);
        pass();
        ::close(ends[0]);
        ::close(ends[1]);
    });
    EXPECT_EQ(log,
              (QStringList{"write", "|", "read", "write", "|", "read", "|", "|", "write", "|"}));
    EXPECT_EQ(processed, (std::vector<bool>{true, true, true, false, true}));
}

TEST(EpollEventDispatcher, AWakeUpFromAnotherThreadEndsTheWait) {
    std::atomic<bool> blocking = false;
    QStringList log;
    bool processed = false;
    {
        const TDispatcherThread thread([&] {
            TLogger logger(log);
            logger.StartOnce(QStringLiteral("safety"), SafetyMs);
            NoteBlocking(blocking);
            processed = Dispatcher().processEvents(QEventLoop::WaitForMoreEvents);
        });
        ASSERT_TRUE(WaitUntil(blocking));
        thread.Dispatcher()->wakeUp();
    }
    EXPECT_TRUE(processed);
    EXPECT_TRUE(log.isEmpty()) << "the safety timer ended the wait";
}

// A pass after one with reports polls for a moment, then blocks: waiting costs no CPU time.
TEST(EpollEventDispatcher, AfterAPassWithReportsTheWaitStillBlocks) {
    std::atomic<bool> blocking = false;
    std::chrono::nanoseconds waitCpu{};
    {
        const TDispatcherThread thread([&] {
            Dispatcher().wakeUp();
            ASSERT_TRUE(Dispatcher().processEvents(QEventLoop::AllEvents));
            NoteBlocking(blocking);
            const auto before = ThreadCpuTime();
            Dispatcher().processEvents(QEventLoop::WaitForMoreEvents);
            waitCpu = ThreadCpuTime() - before;
        });
        ASSERT_TRUE(WaitUntil(blocking)) << "the loop never blocked";
        std::this_thread::sleep_for(300ms);
        thread.Dispatcher()->wakeUp();
    }
    EXPECT_LT(waitCpu, 100ms);
}

// The posted call wakes the waiting loop, which sends it in its next pass.
TEST(EpollEventDispatcher, ACallPostedFromAnotherThreadWakesTheLoopAndRuns) {
    std::atomic<bool> blocking = false;
    std::atomic<TCallee*> callee = nullptr;
    int exitCode = -1;
    {
        const TDispatcherThread thread([&] {
            QEventLoop loop;
            QTimer::singleShot(SafetyMs, &loop, [&] { loop.exit(1); });
            TCallee here;
            NoteBlocking(blocking);
            callee = &here;
            exitCode = loop.exec();
            callee = nullptr;
        });
        ASSERT_TRUE(WaitUntil(blocking));
        QMetaObject::invokeMethod(callee.load(), "Call", Qt::QueuedConnection);
    }
    EXPECT_EQ(exitCode, 0) << "1: the safety timer ended the loop";
}

TEST(EpollEventDispatcher, QuitFromAnotherThreadEndsTheThreadsEventLoop) {
    std::atomic<bool> blocking = false;
    int exitCode = -1;
    {
        const TDispatcherThread thread([&] {
            QEventLoop loop;
            QTimer::singleShot(SafetyMs, &loop, [&] { loop.exit(1); });
            NoteBlocking(blocking);
            exitCode = loop.exec();
        });
        ASSERT_TRUE(WaitUntil(blocking));
        thread.Thread()->quit();
    }
    EXPECT_EQ(exitCode, 0) << "1: the safety timer ended the loop";
}

// No nested set and no notifier: the poller's handles sit in the dispatcher's own set, beside
// its wake-up, with tokens that keep the top bit clear.
TEST(SocketPollerOnADispatcherThread, AddsItsHandlesToTheDispatchersSet) {
    QStringList log;
    size_t setsBefore = 0;
    size_t setsAfter = 0;
    std::vector<std::pair<int, quint64>> shared;
    int handle = -1;
    quint64 token = 0;
    OnDispatcherThread([&] {
        setsBefore = EpollSets().size();
        TSocketPoller* poller = TSocketPoller::Instance();
        EXPECT_EQ(poller, Dispatcher().SocketPoller());
        TReadable readable;
        TPolled polled(readable.Fd(), log, QStringLiteral("polled"));
        setsAfter = EpollSets().size();
        handle = readable.Fd();
        token = polled.Token();
        for (const auto& [set, watched] : EpollSets()) {
            if (std::count(watched.begin(), watched.end(), std::pair(handle, token)) > 0) {
                shared = watched;
            }
        }
        Pass(log);
        EXPECT_EQ(TSocketPoller::Instance(), poller);
    });
    EXPECT_EQ(setsAfter, setsBefore);
    EXPECT_LT(token, quint64(1) << 63);
    ASSERT_EQ(shared.size(), 2U) << "the handle and the dispatcher's wake-up";
    EXPECT_TRUE(std::any_of(shared.begin(), shared.end(),
                            [](const auto& entry) { return entry.second == quint64(1) << 63; }));
    EXPECT_EQ(log, (QStringList{"polled", "|"}));
}

// Where input is expected on every pass (both ways of a busy relay), a pass that follows an
// active one takes it from there without a poll, yet the others' reports still come every few
// passes; with sockets left out, nothing is taken.
TEST(SocketPollerOnADispatcherThread, ExpectedInputIsTakenFirstYetOthersAreReported) {
    QStringList log;
    QStringList excluded;
    OnDispatcherThread([&] {
        TReadable expectedSide;
        TReadable otherSide;
        TPolled expected(expectedSide.Fd(), log, QStringLiteral("expected"));
        TPolled other(otherSide.Fd(), log, QStringLiteral("other"));
        expected.InputAhead = true;
        TSocketPoller::Instance()->ExpectInput(expected.Token());
        for (int pass = 0; pass < 30; ++pass) {
            Dispatcher().processEvents(QEventLoop::WaitForMoreEvents);
            log << QStringLiteral("|");
        }
        Dispatcher().processEvents(QEventLoop::WaitForMoreEvents |
                                   QEventLoop::ExcludeSocketNotifiers);
        excluded = log.mid(log.lastIndexOf(QStringLiteral("|")) + 1);
    });
    const QStringList passes = log.join(QLatin1Char(' ')).split(QStringLiteral(" |"));
    int aheadOnly = 0;
    int sinceOther = 0;
    int longestWithoutOther = 0;
    for (const QString& pass : passes.mid(0, 30)) {
        aheadOnly += pass.trimmed() == QLatin1String("expected ahead") ? 1 : 0;
        sinceOther = pass.contains(QLatin1String("other")) ? 0 : sinceOther + 1;
        longestWithoutOther = std::max(longestWithoutOther, sinceOther);
    }
    EXPECT_GE(aheadOnly, 20) << log.join(QLatin1Char(' ')).toStdString();
    EXPECT_LE(longestWithoutOther, 10) << log.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(excluded.isEmpty()) << excluded.join(QLatin1Char(' ')).toStdString();
}

// The application's thread keeps its own poller, apart from a dispatcher thread's.
TEST(SocketPollerOnADispatcherThread, EachThreadHasItsOwnPoller) {
    TSocketPoller* here = TSocketPoller::Instance();
    TSocketPoller* there = nullptr;
    OnDispatcherThread([&] { there = TSocketPoller::Instance(); });
    EXPECT_NE(here, there);
    EXPECT_EQ(TSocketPoller::Instance(), here);
}

#include "EpollEventDispatcherTest.moc"
