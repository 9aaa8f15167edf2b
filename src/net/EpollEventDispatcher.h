#pragma once

#include <QAbstractEventDispatcher>
#include <atomic>
#include <chrono>
#include <memory>
#include <unordered_map>

#include "SystemCalls.h"
#include "TimerQueue.h"

struct epoll_event;
class TSocketPoller;

// The event dispatcher of a thread without windows: one epoll set serves Qt's posted events,
// timers and socket notifiers, and the sockets of the thread's TSocketPoller as well, so that a
// pass of the loop waits in a single epoll_wait. A pass sends the posted events, waits, hands
// out the socket reports in the order the system gave them, and then fires the timers that are
// due. A timer started during a pass (a zero one too) fires in a later pass, after that pass's
// socket reports. Every timer is kept precise.
// A pass that follows an active one polls without blocking for a little while before it
// blocks: an answer that comes within that time is taken without the cost of being woken,
// which is most of a forwarded message's delay on a loaded machine. Where the socket poller
// expects the answer, the poll looks there first. An idle thread blocks.
class TEpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
  public:
    // How long a pass after an active one polls before it blocks.
    static constexpr std::chrono::nanoseconds BusyPollNs = std::chrono::microseconds(50);

    explicit TEpollEventDispatcher(QObject* owner = nullptr);
    ~TEpollEventDispatcher() override;

    // The calling thread's dispatcher; null where another kind runs.
    static TEpollEventDispatcher* OfThisThread();

    // The thread's socket poller, made on first use and owned here. It adds its handles to this
    // dispatcher's set, with tokens that keep the top bit of the epoll data clear (the
    // dispatcher's own registrations set it), and gets their reports in the same pass.
    TSocketPoller* SocketPoller();

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    // A notifier is to be disabled before its descriptor is closed, as Qt asks.
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    // Both may be called from any thread.
    void wakeUp() override;
    void interrupt() override;

  private:
    // The notifiers of one descriptor, by QSocketNotifier::Type, and the serial of the
    // registration they share.
    struct TNotifiers {
        QSocketNotifier* ByType[3] = {};
        quint32 Serial = 0;
    };

    void SendPostedEvents();
    void SendPostedEventsBeforeWait();
    // What a brief poll found: reports, or input taken where the poller expected it.
    struct TBriefPoll {
        int Reports = 0;
        bool ReceivedAhead = false;
    };

    TBriefPoll PollBriefly(epoll_event* reports, int timeoutMs, bool sockets);
    int Wait(epoll_event* reports, int timeoutMs);
    int Poll(epoll_event* reports, int timeoutMs);
    int DispatchReports(const epoll_event* reports, int count, bool sockets);
    void ActivateNotifiers(quint64 data, quint32 events);
    bool WatchNotifiers(int handle, const TNotifiers& notifiers, int operation);
    void ForgetNotifier(int handle, QSocketNotifier* notifier);
    void TakeWakeUp();

    bool FActiveBefore = false;                   // the last pass had reports or took input
    static constexpr int PassesAheadRun = 8;      // passes in a row that may take expected input
    int FPassesAhead = 0;                         // the last passes in a row that took it
    static constexpr int PostedEventsEvery = 16;  // passes, at the most, between two sends
    bool FWakeTaken = true;                       // a wake-up was taken since the last send
    int FPassesUnsent = 0;
    TFileHandle FEpoll;
    TFileHandle FWake;  // an eventfd, readable while a wake-up is pending
    std::atomic<bool> FWakePending = false;
    std::atomic<bool> FInterrupted = false;
    std::unordered_map<int, TNotifiers> FNotifiers;
    quint32 FNextSerial = 0;
    TTimerQueue FTimers;
    std::unique_ptr<TSocketPoller> FPoller;  // goes first, while the set is still open
};
