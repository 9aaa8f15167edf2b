#include "ForwardingThreads.h"

#include <algorithm>
#include <stdexcept>

#include "ForwardingThread.h"
#include "Modul.h"

TForwardingThreads::TForwardingThreads(int most) : FMost(std::max(most, 1)) {}

TForwardingThreads::~TForwardingThreads() = default;

TcsModul* TForwardingThreads::Create(const std::function<TcsModul*()>& make) {
    TSlot& slot = Emptiest();
    TcsModul* modul = nullptr;
    slot.Thread->Run([&] { modul = make(); });
    ++slot.Relays;
    return modul;
}

void TForwardingThreads::Run(const TcsModul* modul, const std::function<void()>& fn) {
    SlotFor(modul).Thread->Run(fn);
}

void TForwardingThreads::Destroy(TcsModul* modul) {
    TSlot& slot = SlotFor(modul);
    slot.Thread->Run([modul] { delete modul; });
    --slot.Relays;
}

// The thread the relay belongs to as a QObject: the one it was made on.
TForwardingThreads::TSlot& TForwardingThreads::SlotFor(const TcsModul* modul) {
    const auto slot = std::find_if(FThreads.begin(), FThreads.end(), [modul](const TSlot& each) {
        return each.Thread.get() == modul->thread();
    });
    if (slot == FThreads.end()) {
        throw std::invalid_argument("not a relay of these threads");
    }
    return *slot;
}

// A thread is added only while every thread has a relay.
TForwardingThreads::TSlot& TForwardingThreads::Emptiest() {
    const auto fewest =
        std::min_element(FThreads.begin(), FThreads.end(),
                         [](const TSlot& a, const TSlot& b) { return a.Relays < b.Relays; });
    if (fewest != FThreads.end() && (fewest->Relays == 0 || Count() == FMost)) {
        return *fewest;
    }
    FThreads.push_back(TSlot{std::make_unique<TForwardingThread>()});
    return FThreads.back();
}
