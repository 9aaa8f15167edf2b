#pragma once

#include <QString>
#include <functional>
#include <mutex>

// The mapping of the session begun last among a window's relays, which may tell of it from
// other threads. Only the first session after the window last took the mapping wakes the window,
// so a burst of sessions wakes it once.
class TLatestConnection {
  public:
    struct TMapping {
        QString LocalPort;
        QString RemoteIp;
        QString RemotePort;
    };

    // wake runs on the thread that tells of the session, outside the lock.
    explicit TLatestConnection(std::function<void()> wake);

    void Tell(TMapping mapping);
    TMapping Take();

  private:
    std::mutex FMutex;
    TMapping FLatest;
    bool FTaken = true;  // the window has taken the latest mapping
    std::function<void()> FWake;
};
