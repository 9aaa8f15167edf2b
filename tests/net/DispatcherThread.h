#pragma once

#include <QThread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "EpollEventDispatcher.h"

// A thread of its own run by a TEpollEventDispatcher: it runs body there at once, and the
// destructor waits until body has returned. What body wrote is then visible to the waiting
// thread (the handover goes through a mutex the race detector sees).
class TDispatcherThread {
  public:
    explicit TDispatcherThread(std::function<void()> body)
        : FDispatcher(new TEpollEventDispatcher),
          FThread(QThread::create([this, body = std::move(body)] {
              body();
              const std::lock_guard lock(FLock);
              FDone = true;
              FDoneChanged.notify_all();
          })) {
        FThread->setEventDispatcher(FDispatcher);
        FThread->start();
    }
    ~TDispatcherThread() {
        {
            std::unique_lock lock(FLock);
            FDoneChanged.wait(lock, [this] { return FDone; });
        }
        FThread->wait();
    }
    TDispatcherThread(const TDispatcherThread&) = delete;
    TDispatcherThread& operator=(const TDispatcherThread&) = delete;

    // For calls from other threads (wakeUp, interrupt) while body runs.
    TEpollEventDispatcher* Dispatcher() const { return FDispatcher; }
    QThread* Thread() const { return FThread.get(); }

  private:
    TEpollEventDispatcher* const FDispatcher;  // the thread's, deleted as it ends
    std::mutex FLock;
    std::condition_variable FDoneChanged;
    bool FDone = false;
    const std::unique_ptr<QThread> FThread;
};

// Runs body on a dispatcher thread and waits for it.
inline void OnDispatcherThread(std::function<void()> body) {
    const TDispatcherThread thread(std::move(body));
}
