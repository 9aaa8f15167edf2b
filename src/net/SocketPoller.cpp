/*
 * Brings epoll reports to the handlers of a thread's sockets. A handle gets a token when it is
 * made, Control stores that token in the epoll set, and each report brings it back to Report,
 * which looks the handler up. A handler removed halfway through a batch is thus no longer found,
 * and its remaining reports are dropped. The set is either the thread dispatcher's, which also
 * collects the reports, or the poller's own, watched through a notifier.
 */
#include "SocketPoller.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <QPointer>
#include <QSocketNotifier>
#include <atomic>

#include "EpollEventDispatcher.h"
#include "ThreadOwner.h"

namespace {

constexpr int PollBatch = 64;  // readiness reports taken per pass

// The QPointer turns null when the poller is destroyed, so Existing() then returns null, not a
// dangling pointer.
QPointer<TSocketPoller>& Current() {
    thread_local QPointer<TSocketPoller> current;
    return current;
}

// Tokens are unique in the program, not just per poller: a registration dropped through the
// wrong thread's poller removes nothing there.
quint64 NextToken() {
    // Starts at 1 because FExpected uses 0 for "none". Only uniqueness matters, so relaxed
    // ordering is enough.
    static std::atomic<quint64> next = 1;
    return next.fetch_add(1, std::memory_order_relaxed);
}

TFileHandle OpenSpare() {
    return TFileHandle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

TSocketPoller* TSocketPoller::Instance() {
    QPointer<TSocketPoller>& current = Current();
    if (!current) {
        if (TEpollEventDispatcher* dispatcher = TEpollEventDispatcher::OfThisThread()) {
            current = dispatcher->SocketPoller();
        } else {
            current = new TSocketPoller(ThreadOwner());
        }
    }
    return current;
}

TSocketPoller* TSocketPoller::Existing() {
    // Unlike Instance(), makes no poller when there is none.
    return Current();
}

TSocketPoller::TSocketPoller(QObject* owner)
    : QObject(owner),
      FOwnEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      FEpoll(FOwnEpoll.Get()),
      FSpare(OpenSpare()) {
    if (!FOwnEpoll.IsOpen()) {
        RaiseSystemError(QStringLiteral("epoll_create1"));
    }
    // An epoll descriptor is itself readable while a handle in its set is ready, so one notifier
    // stands for them all.
    auto* notifier = new QSocketNotifier(FEpoll, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { Dispatch(); });
}

// FOwnEpoll stays empty: the shared set belongs to the dispatcher, which also does the waiting, so
// no notifier is made.
TSocketPoller::TSocketPoller(int sharedSet) : FEpoll(sharedSet), FSpare(OpenSpare()) {}

// Nothing is reported for the token until Control puts a descriptor into the set with it. The
// handler is not owned and must be removed before it goes.
quint64 TSocketPoller::Add(TPollHandler* handler) {
    const quint64 token = NextToken();
    FHandlers.emplace(token, handler);
    return token;
}

void TSocketPoller::Remove(quint64 token) {
    FHandlers.erase(token);
    // Otherwise the poll ahead would go on looking for a handler that has gone.
    if (FExpected == token) {
        FExpected = 0;
    }
}

bool TSocketPoller::ReceiveExpected() {
    if (FExpected == 0) {
        return false;
    }
    const auto found = FHandlers.find(FExpected);
    return found != FHandlers.end() && found->second->ReceiveAhead();
}

bool TSocketPoller::Control(int operation, int handle, quint32 events, quint64 token) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    return ::epoll_ctl(FEpoll, operation, handle, &event) == 0;
}

// Gives up the spare descriptor so that accept4() has a free one even when the process is at its
// limit. The inner block closes the accepted connection before the spare is opened again, so that
// its slot is free for the spare.
void TSocketPoller::ResetPendingConnection(int listening) {
    FSpare.Reset();
    {
        const TFileHandle pending(
            RetryOnInterrupt([&] { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }));
        if (pending.IsOpen()) {
            SetLinger(pending.Get(), true);
        }
    }
    FSpare = OpenSpare();
}

// One report per ready handle; the event loop runs between passes.
void TSocketPoller::Dispatch() {
    epoll_event events[PollBatch];
    // A timeout of 0 keeps the event loop from blocking here. Ready handles beyond the batch keep
    // the set readable, so the notifier fires again for them. A failed wait gives -1 and the loop
    // is skipped.
    const int count = RetryOnInterrupt([&] { return ::epoll_wait(FEpoll, events, PollBatch, 0); });
    for (int i = 0; i < count; ++i) {
        Report(events[i].data.u64, events[i].events);
    }
}

TPolledHandle::TPolledHandle(TFileHandle handle)
    : Handle(std::move(handle)), Token(TSocketPoller::Instance()->Add(this)) {}

// Uses Existing() so that a handle destroyed after its thread's poller does not create a new one
// just to remove itself.
TPolledHandle::~TPolledHandle() {
    if (TSocketPoller* poller = TSocketPoller::Existing()) {
        poller->Remove(Token);
    }
}

bool TPolledHandle::Control(int operation, quint32 events) {
    return TSocketPoller::Instance()->Control(operation, Handle.Get(), events, Token);
}

void TSocketPoller::Report(quint64 token, quint32 events) {
    const auto found = FHandlers.find(token);
    if (found != FHandlers.end()) {
        // The iterator is not touched after this call, as the handler may remove itself or add
        // others meanwhile.
        found->second->HandleEvents(events);
    }
}
