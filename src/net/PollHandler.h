#pragma once

#include <QtGlobal>

// What the poller knows of a registered descriptor: one call with the epoll events reported
// for it.
class TPollHandler {
  public:
    virtual void HandleEvents(quint32 events) = 0;

  protected:
    ~TPollHandler() = default;  // never deleted through the poller
};
