/*
 * Keeps timers by id in a hash map and by deadline in an ordered set, so both lookup by id and
 * finding the next deadline stay cheap. The two change together: a timer's Due is the exact key of
 * its queue entry. BeginPass advances the pass number, Arm stamps it on the timer, and Fire
 * compares that stamp with the number it is given.
 */
#include "TimerQueue.h"

#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

namespace {

constexpr qint64 NsPerMs = 1000 * 1000;

qint64 Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole milliseconds from now to the deadline, rounded up; 0 once it has passed.
int MsUntil(qint64 deadline) {
    const qint64 left = deadline - Now();
    if (left <= 0) {
        return 0;
    }
    // Rounding up keeps a wait from ending before the deadline: 1,500,000 ns left gives 2 ms, not
    // 1.
    return static_cast<int>(std::min<qint64>((left + NsPerMs - 1) / NsPerMs, INT_MAX));
}

}  // namespace

quint64 TTimerQueue::BeginPass() {
    return ++FPass;
}

void TTimerQueue::Register(int id, qint64 intervalMs, Qt::TimerType type, QObject* object) {
    TTimer& timer = FTimers[id];
    timer.Object = object;
    timer.IntervalMs = std::max<qint64>(intervalMs, 0);
    timer.Type = type;
    Arm(timer, id, Now() + timer.IntervalMs * NsPerMs);
}

// Any earlier entry must be out of the queue first, as Due is overwritten here. The growing order
// number keeps entries with equal deadlines distinct.
void TTimerQueue::Arm(TTimer& timer, int id, qint64 deadline) {
    timer.Due = TDue{deadline, FOrder++, id};
    timer.ArmedIn = FPass;
    FQueue.insert(timer.Due);
}

bool TTimerQueue::Unregister(int id) {
    const auto found = FTimers.find(id);
    if (found == FTimers.end()) {
        return false;
    }
    FQueue.erase(found->second.Due);
    FTimers.erase(found);
    return true;
}

bool TTimerQueue::UnregisterAll(const QObject* object) {
    bool any = false;
    for (auto timer = FTimers.begin(); timer != FTimers.end();) {
        if (timer->second.Object == object) {
            FQueue.erase(timer->second.Due);
            timer = FTimers.erase(timer);
            any = true;
        } else {
            ++timer;
        }
    }
    return any;
}

QList<TTimerQueue::TTimerInfo> TTimerQueue::Registered(const QObject* object) const {
    QList<TTimerInfo> timers;
    for (const auto& [id, timer] : FTimers) {
        if (timer.Object == object) {
            timers.append(TTimerInfo(id, static_cast<int>(timer.IntervalMs), timer.Type));
        }
    }
    return timers;
}

int TTimerQueue::RemainingMs(int id) const {
    const auto found = FTimers.find(id);
    return found == FTimers.end() ? -1 : MsUntil(found->second.Due.Deadline);
}

int TTimerQueue::MsToNext() const {
    return FQueue.empty() ? -1 : MsUntil(FQueue.begin()->Deadline);
}

int TTimerQueue::Fire(quint64 pass) {
    if (FQueue.empty()) {
        return 0;
    }
    const qint64 now = Now();
    std::vector<int> due;
    // Ids are collected before anything is sent, because handlers may change the queue.
    for (const TDue& entry : FQueue) {
        if (entry.Deadline > now) {
            break;
        }
        due.push_back(entry.Id);
    }
    int fired = 0;
    for (const int id : due) {
        // Each is looked up again: an earlier handler may have removed it, or armed it anew.
        const auto found = FTimers.find(id);
        if (found == FTimers.end() || found->second.ArmedIn >= pass) {
            continue;
        }
        TTimer& timer = found->second;
        QObject* const object = timer.Object;
        FQueue.erase(timer.Due);
        const qint64 next = timer.Due.Deadline + timer.IntervalMs * NsPerMs;
        // Stays on the original schedule unless a whole interval was missed: with 10 ms due at
        // 100, firing at 103 gives 110, but firing at 125 gives 135. Arming comes before the
        // event, so the handler can already unregister the timer; `timer` must not be used after
        // sending.
        Arm(timer, id, next > now ? next : now + timer.IntervalMs * NsPerMs);
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
    }
    return fired;
}
