#pragma once

#include <QByteArray>
#include <mutex>

#include "PaneText.h"

// What a relay's sessions carry, for a monitor window that takes it from another thread: the
// number of the latest session and what each side of it sent since the window last took it, as
// pane text. Each side keeps at most what a pane keeps, so a window that takes nothing holds up
// nothing. The relay adds chunks without waiting for the window or waking it.
class TSessionTraffic {
  public:
    static constexpr qsizetype Capacity = TPaneText::PaneCapacity;

    struct TTaken {
        quint64 Session = 0;  // sessions begun so far
        // To be added on to the panes' text, once the session is the one they show.
        TPaneText Client{Capacity};
        TPaneText Remote{Capacity};
    };

    // A new session: each side's text starts empty.
    void BeginSession();
    void AddClientChunk(const QByteArray& chunk);
    void AddRemoteChunk(const QByteArray& chunk);
    // What came since the last take; the lock is held only to swap the texts.
    TTaken Take();

  private:
    std::mutex FMutex;
    quint64 FSession = 0;
    TPaneText FClient{Capacity};
    TPaneText FRemote{Capacity};
};
