#include "ForwardingThreads.h"

#include <algorithm>

#include "ForwardingThread.h"
#include "Modul.h"

TForwardingThreads::TForwardingThreads(int most) : FMost(std::max(most, 1)) {}

TForwardingThreads::~TForwardingThreads() = default;

TcsModul* TForwardingThreads::Create(const std::function<TcsModul*()>& make) {
    TSlot& slot = Emptiest();
    TcsModul* modul = nullptr;
    slot.Thread->Run([&] { modul = make(); });
    ++slot.Relays;
    FSlotOf.insert(modul, int(&slot - FThreads.data()));
    return modul;
}

void TForwardingThreads::Run(const TcsModul* modul, const std::function<void()>& fn) {
    SlotFor(modul).Thread->Run(fn);
}

void TForwardingThreads::Destroy(TcsModul* modul) {
    TSlot& slot = SlotFor(modul);
    slot.Thread->Run([modul] { delete modul; });
    --slot.Relays;
    FSlotOf.remove(modul);
}

TForwardingThreads::TSlot& TForwardingThreads::SlotFor(const TcsModul* modul) {
    return FThreads.at(FSlotOf.value(modul));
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
