#pragma once

#include <QObject>
#include <unordered_map>

#include "PollHandler.h"
#include "SystemCalls.h"

// The sockets of a thread share one epoll set, so a pass of the thread's event loop costs the
// same however many sockets are open. Under Qt's own event dispatcher the poller keeps a set of
// its own, watched by a single notifier; on a thread run by a TEpollEventDispatcher it adds its
// handles to the dispatcher's set, which hands it their reports in the same pass. Each
// registration has its own token: a report for a handle that was closed (or reused) meanwhile
// finds no handler and is dropped.
class TSocketPoller : public QObject {
  public:
    // The calling thread's poller, made with its first socket: owned by the application object
    // on its thread, elsewhere by the thread's event dispatcher. A socket stays on its thread.
    static TSocketPoller* Instance();
    // The calling thread's poller; null before its first socket and once its owner is gone.
    static TSocketPoller* Existing();

    // A token for Control; the handler gets the handle's reports until Remove.
    quint64 Add(TPollHandler* handler);
    void Remove(quint64 token);

    // epoll_ctl for one handle; false with errno set when the system refused.
    bool Control(int operation, int handle, quint32 events, quint64 token);

    // The registration where input is likely next (an answer to what was just sent there): a
    // pass that polls briefly looks there first, through its handler's ReceiveAhead.
    void ExpectInput(quint64 token) { FExpected = token; }
    // True when the expected registration took input and handled it.
    bool ReceiveExpected();

    // With no descriptor left, the spare one is given up for a moment so that the pending
    // connection can be taken and reset at once instead of waiting unanswered.
    void ResetPendingConnection(int listening);

  private:
    friend class TEpollEventDispatcher;

    explicit TSocketPoller(QObject* owner);  // a set of its own
    explicit TSocketPoller(int sharedSet);   // the dispatcher's set, which it leaves open

    void Dispatch();
    void Report(quint64 token, quint32 events);

    TFileHandle FOwnEpoll;
    int FEpoll;
    TFileHandle FSpare;
    std::unordered_map<quint64, TPollHandler*> FHandlers;
    quint64 FExpected = 0;  // 0: none
};

// A handle of its own, registered with the calling thread's poller for as long as it lives; its
// reports go to HandleEvents. Closing the handle takes it out of the epoll set.
class TPolledHandle : public TPollHandler {
  public:
    explicit TPolledHandle(TFileHandle handle);
    TPolledHandle(const TPolledHandle&) = delete;
    TPolledHandle& operator=(const TPolledHandle&) = delete;

    // epoll_ctl for the handle under its token; false with errno set when the system refused.
    bool Control(int operation, quint32 events);

    TFileHandle Handle;
    const quint64 Token;

  protected:
    ~TPolledHandle();
};
