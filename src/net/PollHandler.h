#pragma once

#include <QtGlobal>

// What the poller knows of a registered descriptor: one call with the epoll events reported
// for it.
class TPollHandler {
  public:
    virtual void HandleEvents(quint32 events) = 0;
    // Input is expected here: take what has come, if anything, without waiting for the report
    // of it, and handle it as that report. False when nothing was taken (nothing handled).
    virtual bool ReceiveAhead() { return false; }

  protected:
    ~TPollHandler() = default;  // never deleted through the poller
};
