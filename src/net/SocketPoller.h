#pragma once

#include <QObject>
#include <unordered_map>

#include "SystemCalls.h"

class TPollHandler;

// All sockets share one epoll set, watched by a single notifier on the event loop, so a pass of
// the loop costs the same however many sockets are open. Each registration has its own token:
// a report for a handle that was closed (or reused) meanwhile finds no handler and is dropped.
class TSocketPoller : public QObject {
  public:
    // Made with the first socket and owned by the application object.
    static TSocketPoller* Instance();
    // Null once the application object, and the poller with it, is gone.
    static TSocketPoller* Existing();

    // A token for Control; the handler gets the handle's reports until Remove.
    quint64 Add(TPollHandler* handler);
    void Remove(quint64 token);

    // epoll_ctl for one handle; false with errno set when the system refused.
    bool Control(int operation, int handle, quint32 events, quint64 token);

    // With no descriptor left, the spare one is given up for a moment so that the pending
    // connection can be taken and reset at once instead of waiting unanswered.
    void ResetPendingConnection(int listening);

  private:
    explicit TSocketPoller(QObject* owner);

    void Dispatch();

    TFileHandle FEpoll;
    TFileHandle FSpare;
    std::unordered_map<quint64, TPollHandler*> FHandlers;
    quint64 FNextToken = 1;
};
