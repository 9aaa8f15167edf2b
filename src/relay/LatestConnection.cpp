#include "LatestConnection.h"

#include <utility>

TLatestConnection::TLatestConnection(std::function<void()> wake) : FWake(std::move(wake)) {}

void TLatestConnection::Tell(const TMapping& mapping) {
    bool wake = false;
    {
        const std::lock_guard lock(FMutex);
        FLatest = mapping;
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
