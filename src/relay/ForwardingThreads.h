#pragma once

#include <functional>
#include <memory>
#include <vector>

class TcsModul;
class TForwardingThread;

// The threads the relays forward on, up to a given number, made as relays come. A new relay goes
// to a thread without one, else to the one with the fewest, so busy relays don't wait for each
// other; each relay stays on its thread, and every call into it runs there. Its relays are
// destroyed through Destroy before this goes; the threads then stop in order.
class TForwardingThreads {
  public:
    explicit TForwardingThreads(int most);
    ~TForwardingThreads();

    // Makes a relay with make on the thread it goes to, while the caller waits.
    TcsModul* Create(const std::function<TcsModul*()>& make);
    // Runs fn on the relay's thread while the caller waits, and throws again here what fn threw.
    void Run(const TcsModul* modul, const std::function<void()>& fn);
    // Deletes the relay on its thread.
    void Destroy(TcsModul* modul);

    int Count() const { return int(FThreads.size()); }

  private:
    struct TSlot {
        std::unique_ptr<TForwardingThread> Thread;
        int Relays = 0;
    };

    TSlot& SlotFor(const TcsModul* modul);
    TSlot& Emptiest();

    int FMost;
    std::vector<TSlot> FThreads;
};
