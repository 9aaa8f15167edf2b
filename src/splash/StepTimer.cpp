/*
 * Drives a QTimer from two settings, the enabled flag and the interval; each setter stores a
 * changed value and lets Update start or stop the timer.
 */
#include "StepTimer.h"

TStepTimer::TStepTimer(QObject* owner) : QObject(owner) {
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, [this] {
        if (OnTimer) {
            OnTimer(this);
        }
    });
}

void TStepTimer::SetEnabled(bool enabled) {
    if (enabled == FEnabled) {
        return;
    }
    FEnabled = enabled;
    Update();
}

void TStepTimer::SetInterval(quint16 interval) {
    if (interval == FInterval) {
        return;
    }
    FInterval = interval;
    Update();
}

void TStepTimer::Update() {
    if (FEnabled && FInterval != 0) {
        // Calling start on a running timer begins its period again.
        FTimer.start(FInterval);
    } else {
        FTimer.stop();
    }
}
