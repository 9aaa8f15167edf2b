#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

// A timer that fires through the event loop while it is enabled. Unlike a bare QTimer it
// never fires at interval 0: enabled with interval 0 it simply waits.
class TStepTimer : public QObject {
    Q_OBJECT
  public:
    explicit TStepTimer(QObject* owner = nullptr);

    bool Enabled() const { return FEnabled; }
    // Enabling a timer that is already enabled leaves its current period running.
    void SetEnabled(bool enabled);

    quint16 Interval() const { return FInterval; }
    // A new interval restarts a running timer.
    void SetInterval(quint16 interval);

    std::function<void(TStepTimer* sender)> OnTimer;

  private:
    void Update();

    QTimer FTimer;
    bool FEnabled = false;
    quint16 FInterval = 1000;
};
