#include "LatestConnection.h"

#include <utility>

TLatestConnection::TLatestConnection(std::function<void()> wake) : FWake(std::move(wake)) {}

// The mapping told before goes outside the lock.
void TLatestConnection::Tell(TMapping mapping) {
    bool wake = false;
    {
        const std::lock_guard lock(FMutex);
        std::swap(FLatest, mapping);
        wake = std::exchange(FTaken, false);
    }
    if (wake) {
        FWake();
    }
}

TLatestConnection::TMapping TLatestConnection::Take() {
    const std::lock_guard lock(FMutex);
    FTaken = true;
    return FLatest;
}
