#pragma once

#include <QObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

// Runs the calls handed to it on its own thread, one after the other, while each caller waits
// for its own.
class TCallRunner : public QObject {
    Q_OBJECT
  public:
    // Returns once fn has run on this object's thread, with what fn threw (null for nothing).
    std::exception_ptr Call(const std::function<void()>& fn);

    Q_INVOKABLE void RunNext();

  private:
    struct TCall {
        const std::function<void()>* Fn;
        std::exception_ptr Error;
        bool Done = false;
    };

    // Calls and their outcomes cross threads here alone: the queued call that starts RunNext
    // carries nothing.
    std::mutex FLock;
    std::condition_variable FDone;
    std::deque<TCall*> FCalls;
};

// The thread the relays forward on. Its event loop runs on a TEpollEventDispatcher, so a pass
// waits for timers, posted events and every socket of the thread in one epoll_wait. It starts
// when made and stops in order (quit, then wait) when destroyed. Relays and their sockets are
// made, started, stopped and destroyed on it through Run, before it goes.
class TForwardingThread : public QThread {
    Q_OBJECT
  public:
    TForwardingThread();
    ~TForwardingThread() override;

    // Runs fn on the thread while the caller waits, and throws again here what fn threw (the
    // same type with the same message). On the thread itself it just calls fn.
    void Run(const std::function<void()>& fn);

  private:
    TCallRunner FRunner;
};
