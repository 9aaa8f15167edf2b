#pragma once

#include <QAbstractEventDispatcher>
#include <QList>
#include <set>
#include <unordered_map>

class QObject;

// The timers of one event dispatcher, every type kept precise: deadlines on the monotonic clock,
// and a timer that fires is re-armed from its interval. The dispatcher numbers its passes; a
// timer armed during a pass (a zero one too, or one fired and re-armed) fires in a later pass.
class TTimerQueue {
  public:
    using TTimerInfo = QAbstractEventDispatcher::TimerInfo;

    // Numbers a new pass of the dispatcher; Fire takes the number.
    quint64 BeginPass();

    void Register(int id, qint64 intervalMs, Qt::TimerType type, QObject* object);
    bool Unregister(int id);
    bool UnregisterAll(const QObject* object);
    QList<TTimerInfo> Registered(const QObject* object) const;
    // Milliseconds left, rounded up; 0 when due, -1 for no such timer.
    int RemainingMs(int id) const;
    // Milliseconds to the first deadline, rounded up; 0 when one is due, -1 with no timer.
    int MsToNext() const;

    // Sends a QTimerEvent for each timer that is due and was armed before the pass, earliest
    // deadline first. A handler may register, unregister or delete anything. Returns the count.
    int Fire(quint64 pass);

  private:
    // A place in the queue: by deadline, then in the order the timers were armed.
    struct TDue {
        qint64 Deadline;  // ns of the monotonic clock
        quint64 Order;
        int Id;
        auto operator<=>(const TDue&) const = default;
    };
    struct TTimer {
        QObject* Object;
        qint64 IntervalMs;
        Qt::TimerType Type;
        TDue Due;
        quint64 ArmedIn;  // the pass it was armed in
    };

    void Arm(TTimer& timer, int id, qint64 deadline);

    std::unordered_map<int, TTimer> FTimers;
    std::set<TDue> FQueue;
    quint64 FOrder = 0;
    quint64 FPass = 0;
};
