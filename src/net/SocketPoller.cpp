#include "SocketPoller.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include "PollHandler.h"

namespace {

constexpr int PollBatch = 64;  // readiness reports taken per pass

QPointer<TSocketPoller>& Current() {
    static QPointer<TSocketPoller> current;
    return current;
}

TFileHandle OpenSpare() {
    return TFileHandle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

TSocketPoller* TSocketPoller::Instance() {
    if (!Current()) {
        Current() = new TSocketPoller(QCoreApplication::instance());
    }
    return Current();
}

TSocketPoller* TSocketPoller::Existing() {
    return Current();
}

TSocketPoller::TSocketPoller(QObject* owner)
    : QObject(owner), FEpoll(::epoll_create1(EPOLL_CLOEXEC)), FSpare(OpenSpare()) {
    if (!FEpoll.IsOpen()) {
        RaiseSystemError(QStringLiteral("epoll_create1"));
    }
    auto* notifier = new QSocketNotifier(FEpoll.Get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { Dispatch(); });
}

quint64 TSocketPoller::Add(TPollHandler* handler) {
    const quint64 token = FNextToken++;
    FHandlers.emplace(token, handler);
    return token;
}

void TSocketPoller::Remove(quint64 token) {
    FHandlers.erase(token);
}

bool TSocketPoller::Control(int operation, int handle, quint32 events, quint64 token) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    return ::epoll_ctl(FEpoll.Get(), operation, handle, &event) == 0;
}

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
    const int count =
        RetryOnInterrupt([&] { return ::epoll_wait(FEpoll.Get(), events, PollBatch, 0); });
    for (int i = 0; i < count; ++i) {
        const auto found = FHandlers.find(events[i].data.u64);
        if (found != FHandlers.end()) {
            found->second->HandleEvents(events[i].events);
        }
    }
}
