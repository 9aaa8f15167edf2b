#include "ForwardingThread.h"

#include <QMetaObject>
#include <utility>

#include "EpollEventDispatcher.h"

std::exception_ptr TCallRunner::Call(const std::function<void()>& fn) {
    TCall call{&fn, nullptr};
    {
        const std::lock_guard lock(FLock);
        FCalls.push_back(&call);
    }
    QMetaObject::invokeMethod(this, "RunNext", Qt::QueuedConnection);
    std::unique_lock lock(FLock);
    FDone.wait(lock, [&call] { return call.Done; });
    return call.Error;
}

// One queued call per call, in the same order. The caller is told under the lock, and nothing
// here is touched after that: the caller may go (and take its call with it) once it sees Done.
void TCallRunner::RunNext() {
    TCall* call = nullptr;
    {
        const std::lock_guard lock(FLock);
        call = FCalls.front();
        FCalls.pop_front();
    }
    std::exception_ptr error;
    try {
        (*call->Fn)();
    } catch (...) {
        error = std::current_exception();  // thrown again on the caller's thread
    }
    const std::lock_guard lock(FLock);
    call->Error = std::move(error);  // the caller alone holds it from here
    call->Done = true;
    FDone.notify_all();
}

TForwardingThread::TForwardingThread() {
    setObjectName(QStringLiteral("forwarding"));
    setEventDispatcher(new TEpollEventDispatcher);
    FRunner.moveToThread(this);
    start();
}

TForwardingThread::~TForwardingThread() {
    quit();
    wait();
}

void TForwardingThread::Run(const std::function<void()>& fn) {
    if (QThread::currentThread() == this) {
        fn();
        return;
    }
    if (const std::exception_ptr error = FRunner.Call(fn)) {
        std::rethrow_exception(error);
    }
}
