#include "EpollEventDispatcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "SocketPoller.h"

namespace {

constexpr int ReportBatch = 64;  // readiness reports taken per pass

// The epoll data of the dispatcher's own registrations: the top bit, the registration's serial
// and the descriptor. The wake-up's serial is 0.
constexpr quint64 OwnBit = quint64(1) << 63;
constexpr quint32 SerialMask = 0x7FFFFFFF;
constexpr quint64 WakeData = OwnBit;

quint64 NotifierData(int handle, quint32 serial) {
    return OwnBit | (quint64(serial) << 32) | quint32(handle);
}

// What each type of notifier watches for, and the reports that activate it.
constexpr quint32 Watched[] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr quint32 Activating[] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                  EPOLLPRI};

}  // namespace

TEpollEventDispatcher::TEpollEventDispatcher(QObject* owner)
    : QAbstractEventDispatcher(owner),
      FEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!FEpoll.IsOpen()) {
        RaiseSystemError(QStringLiteral("epoll_create1"));
    }
    if (!FWake.IsOpen()) {
        RaiseSystemError(QStringLiteral("eventfd"));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WakeData;
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, FWake.Get(), &event) != 0) {
        RaiseSystemError(QStringLiteral("epoll_ctl"));
    }
}

// A wake-up still pending (QThread::quit leaves one) is taken before the eventfd closes, which
// also orders the waker's use of it before the close.
TEpollEventDispatcher::~TEpollEventDispatcher() {
    TakeWakeUp();
}

TEpollEventDispatcher* TEpollEventDispatcher::OfThisThread() {
    return qobject_cast<TEpollEventDispatcher*>(QAbstractEventDispatcher::instance());
}

TSocketPoller* TEpollEventDispatcher::SocketPoller() {
    if (!FPoller) {
        FPoller.reset(new TSocketPoller(FEpoll.Get()));
    }
    return FPoller.get();
}

bool TEpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    const quint64 pass = FTimers.BeginPass();
    FInterrupted.store(false, std::memory_order_relaxed);
    SendPostedEvents();
    if (FInterrupted.load(std::memory_order_acquire)) {
        return false;
    }
    const bool timers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    int timeout = 0;
    if (flags.testFlag(QEventLoop::WaitForMoreEvents)) {
        timeout = timers ? FTimers.MsToNext() : -1;
    }
    const bool sockets = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    epoll_event reports[ReportBatch];
    TBriefPoll polled;
    if (timeout == 0) {
        polled.Reports = Poll(reports, 0);
    } else {
        if (FActiveBefore) {
            polled = PollBriefly(reports, timeout, sockets);
        }
        if (polled.Reports == 0 && !polled.ReceivedAhead) {
            SendPostedEventsBeforeWait();
            polled.Reports = Wait(reports, timers ? FTimers.MsToNext() : -1);
        }
    }
    FActiveBefore = polled.Reports > 0 || polled.ReceivedAhead;
    FPassesAhead = polled.ReceivedAhead ? FPassesAhead + 1 : 0;
    int processed = DispatchReports(reports, polled.Reports, sockets) + int(polled.ReceivedAhead);
    if (timers) {
        processed += FTimers.Fire(pass);
    }
    return processed > 0;
}

// Every event posted to this thread wakes it (Qt's postEvent calls wakeUp), so the posted events
// are sent where a wake-up is pending or was taken since the last send. Events Qt kept back in a
// send (a deferred delete waiting for its event loop to return) are sent again every few passes
// and before the loop blocks.
void TEpollEventDispatcher::SendPostedEvents() {
    const bool posted = FWakePending.load(std::memory_order_acquire) || FWakeTaken;
    if (!posted && ++FPassesUnsent < PostedEventsEvery) {
        return;
    }
    FWakeTaken = false;
    FPassesUnsent = 0;
    QCoreApplication::sendPostedEvents();
}

void TEpollEventDispatcher::SendPostedEventsBeforeWait() {
    if (FPassesUnsent > 0) {
        FPassesUnsent = 0;
        QCoreApplication::sendPostedEvents();
    }
}

// Polls without blocking for up to BusyPollNs, or until timeoutMs (-1: no bound) is over,
// whichever comes first, counted from the first look that found nothing (a pass whose first look
// finds input reads no clock). Between looks the processor goes to whoever waits for it, so a peer
// on the same processor answers in between instead of waiting out the poll. Where the poller
// expects input, each look takes it from there first: an answer is then taken with one system
// call instead of a poll and a receive. After a run of passes that took input so, the first look
// leaves the expected place out: input expected on every pass (both ways of a busy relay) still
// lets the others' reports in.
TEpollEventDispatcher::TBriefPoll TEpollEventDispatcher::PollBriefly(epoll_event* reports,
                                                                     int timeoutMs, bool sockets) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::nanoseconds bound =
        timeoutMs < 0
            ? BusyPollNs
            : std::min<std::chrono::nanoseconds>(BusyPollNs, std::chrono::milliseconds(timeoutMs));
    TBriefPoll polled;
    std::optional<Clock::time_point> begin;  // of the first look that found nothing
    for (bool lookAhead = sockets && FPassesAhead < PassesAheadRun;; lookAhead = sockets) {
        if (lookAhead && FPoller && FPoller->ReceiveExpected()) {
            polled.ReceivedAhead = true;
            break;
        }
        polled.Reports = Poll(reports, 0);
        if (polled.Reports != 0) {
            break;
        }
        const auto now = Clock::now();
        if (!begin) {
            begin = now;
        } else if (now - *begin >= bound) {
            break;
        }
        YieldCall();
    }
    return polled;
}

// Blocks in the wait, between aboutToBlock and awake where anything listens for them.
int TEpollEventDispatcher::Wait(epoll_event* reports, int timeoutMs) {
    static const QMetaMethod aboutToBlockSignal =
        QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock);
    static const QMetaMethod awakeSignal =
        QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake);
    if (isSignalConnected(aboutToBlockSignal)) {
        emit aboutToBlock();
    }
    const int count = Poll(reports, timeoutMs);
    if (isSignalConnected(awakeSignal)) {
        emit awake();
    }
    return count;
}

// One epoll_wait; an interrupted one reports nothing.
int TEpollEventDispatcher::Poll(epoll_event* reports, int timeoutMs) {
    const int count = WaitCall(FEpoll.Get(), reports, ReportBatch, timeoutMs);
    if (count < 0 && errno != EINTR) {
        RaiseSystemError(QStringLiteral("epoll_wait"));
    }
    return std::max(count, 0);
}

// Reports left out while sockets are excluded come again: epoll reports a level.
int TEpollEventDispatcher::DispatchReports(const epoll_event* reports, int count, bool sockets) {
    int processed = 0;
    for (int i = 0; i < count; ++i) {
        const quint64 data = reports[i].data.u64;
        if (data == WakeData) {
            TakeWakeUp();
        } else if (!sockets) {
            continue;
        } else if ((data & OwnBit) == 0) {
            FPoller->Report(data, reports[i].events);
        } else {
            ActivateNotifiers(data, reports[i].events);
        }
        ++processed;
    }
    return processed;
}

// The registration is looked up again before each notifier: a handler may have removed or
// replaced it (a new registration of the descriptor has another serial).
void TEpollEventDispatcher::ActivateNotifiers(quint64 data, quint32 events) {
    const int handle = static_cast<int>(quint32(data));
    const quint32 serial = quint32(data >> 32) & SerialMask;
    for (int type = 0; type < 3; ++type) {
        if ((events & Activating[type]) == 0) {
            continue;
        }
        const auto found = FNotifiers.find(handle);
        if (found == FNotifiers.end() || found->second.Serial != serial) {
            return;
        }
        if (QSocketNotifier* notifier = found->second.ByType[type]) {
            QEvent activation(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &activation);
        }
    }
}

void TEpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int handle = static_cast<int>(notifier->socket());
    const auto [entry, added] = FNotifiers.try_emplace(handle);
    TNotifiers& notifiers = entry->second;
    if (added) {
        FNextSerial = (FNextSerial % SerialMask) + 1;
        notifiers.Serial = FNextSerial;
    }
    notifiers.ByType[notifier->type()] = notifier;
    if (!WatchNotifiers(handle, notifiers, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD)) {
        qWarning("TEpollEventDispatcher: descriptor %d can't be watched: %s", handle,
                 std::strerror(errno));
        ForgetNotifier(handle, notifier);
    }
}

void TEpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    ForgetNotifier(static_cast<int>(notifier->socket()), notifier);
}

// Takes the notifier out; the descriptor stays watched for the others of its notifiers.
void TEpollEventDispatcher::ForgetNotifier(int handle, QSocketNotifier* notifier) {
    const auto found = FNotifiers.find(handle);
    if (found == FNotifiers.end() || found->second.ByType[notifier->type()] != notifier) {
        return;
    }
    TNotifiers& notifiers = found->second;
    notifiers.ByType[notifier->type()] = nullptr;
    if (std::any_of(std::begin(notifiers.ByType), std::end(notifiers.ByType),
                    [](const QSocketNotifier* other) { return other != nullptr; })) {
        WatchNotifiers(handle, notifiers, EPOLL_CTL_MOD);
        return;
    }
    // A descriptor closed already has left the set with its close; the call fails then.
    ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, handle, nullptr);
    FNotifiers.erase(found);
}

bool TEpollEventDispatcher::WatchNotifiers(int handle, const TNotifiers& notifiers, int operation) {
    epoll_event event{};
    for (int type = 0; type < 3; ++type) {
        if (notifiers.ByType[type] != nullptr) {
            event.events |= Watched[type];
        }
    }
    event.data.u64 = NotifierData(handle, notifiers.Serial);
    return ::epoll_ctl(FEpoll.Get(), operation, handle, &event) == 0;
}

void TEpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                          QObject* object) {
    FTimers.Register(timerId, interval, timerType, object);
}

bool TEpollEventDispatcher::unregisterTimer(int timerId) {
    return FTimers.Unregister(timerId);
}

bool TEpollEventDispatcher::unregisterTimers(QObject* object) {
    return FTimers.UnregisterAll(object);
}

QList<QAbstractEventDispatcher::TimerInfo> TEpollEventDispatcher::registeredTimers(
    QObject* object) const {
    return FTimers.Registered(object);
}

int TEpollEventDispatcher::remainingTime(int timerId) {
    return FTimers.RemainingMs(timerId);
}

// Only the first wake-up since the last one was taken writes to the eventfd.
void TEpollEventDispatcher::wakeUp() {
    if (!FWakePending.exchange(true, std::memory_order_acq_rel)) {
        ::eventfd_write(FWake.Get(), 1);
    }
}

// The wake-up's flag publishes the interrupt with it.
void TEpollEventDispatcher::interrupt() {
    FInterrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

// The eventfd is read before the flag is cleared, so a wake-up after that writes again. The flag
// is exchanged rather than stored, so that this thread takes in what the wakers did before
// setting it (the events they posted), which are sent at the start of the next pass.
void TEpollEventDispatcher::TakeWakeUp() {
    FWakeTaken = true;
    eventfd_t count = 0;
    ::eventfd_read(FWake.Get(), &count);
    FWakePending.exchange(false, std::memory_order_acq_rel);
}
