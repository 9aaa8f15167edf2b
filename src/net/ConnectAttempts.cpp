/*
 * Races non-blocking connects to a list of addresses and reports one outcome through a callback.
 * Start, the delay timer and Failed all drive StartNext, which moves FNext forward only, so an
 * address is tried at most once. Attempts wait in FPending until their socket's outcome leads to
 * Failed or Connected.
 */
#include "ConnectAttempts.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "SocketErrors.h"
#include "SocketPoller.h"

// One connection attempt, watched for its outcome.
class TConnectAttempts::TAttempt final : public TPolledHandle {
  public:
    TAttempt(TConnectAttempts* owner, TFileHandle handle)
        : TPolledHandle(std::move(handle)), FOwner(owner) {}

    bool Watch() { return Control(EPOLL_CTL_ADD, EPOLLOUT); }

    // Leaves the handle to the caller, no longer watched.
    TFileHandle TakeHandle() {
        Control(EPOLL_CTL_DEL, 0);
        return std::move(Handle);
    }

  private:
    // The owner drops this attempt in either call; nothing here touches it afterwards.
    void HandleEvents(quint32) override {
        int error = 0;
        socklen_t size = sizeof error;
        // Writability alone doesn't mean success: SO_ERROR is 0 for a connected socket and
        // otherwise holds the connect's error.
        if (::getsockopt(Handle.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error == 0) {
            FOwner->Connected(this);
        } else {
            FOwner->Failed(this, error);
        }
    }

    TConnectAttempts* const FOwner;
};

TConnectAttempts::TConnectAttempts(std::vector<TEndpoint> addresses, TFinished finished)
    : FAddresses(std::move(addresses)), FFinished(std::move(finished)), FDelay(new QTimer(this)) {
    FDelay->setSingleShot(true);
    connect(FDelay, &QTimer::timeout, this, [this] { StartNext(); });
}

TConnectAttempts::~TConnectAttempts() = default;

void TConnectAttempts::Start() {
    StartNext();
}

// Starts the next address that can be tried; with none left and none pending, the attempts
// have failed.
void TConnectAttempts::StartNext() {
    while (FNext < FAddresses.size()) {
        if (Begin(FAddresses[FNext++])) {
            if (FNext < FAddresses.size()) {
                FDelay->start(AttemptDelayMs);
            }
            return;
        }
    }
    // A pending attempt will still lead to a report of its own. With an empty address list the
    // error is the initial ECONNREFUSED.
    if (FPending.empty()) {
        FFinished(TFileHandle(), SocketErrorNumber(FLastError));
    }
}

bool TConnectAttempts::Begin(const TEndpoint& address) {
    TFileHandle handle;
    QString step;
    if (const int error = OpenOutgoingSocket(address.Family(), handle, step)) {
        FLastError = error;
        return false;
    }
    const int result = ::connect(handle.Get(), address.Address(), address.Length());
    // EINPROGRESS and EINTR both leave the connect running, and an immediate success is watched
    // the same way, so HandleEvents handles them all.
    if (result != 0 && errno != EINPROGRESS && errno != EINTR) {
        FLastError = errno;
        return false;
    }
    auto attempt = std::make_unique<TAttempt>(this, std::move(handle));
    if (!attempt->Watch()) {
        FLastError = errno;
        return false;
    }
    FPending.push_back(std::move(attempt));
    return true;
}

void TConnectAttempts::Failed(TAttempt* attempt, int error) {
    FLastError = error;
    std::erase_if(FPending, [attempt](const auto& pending) { return pending.get() == attempt; });
    // Without the stop a second report could follow: with one address left, an attempt fails at
    // 100 ms, the last address fails at once and is reported, and the timer still fires at 250 ms.
    if (FNext < FAddresses.size()) {
        FDelay->stop();
    }
    StartNext();
}

void TConnectAttempts::Connected(TAttempt* attempt) {
    // The handle is taken first, since clearing FPending destroys the winning attempt along with
    // the others.
    TFileHandle winner = attempt->TakeHandle();
    FDelay->stop();
    FPending.clear();
    FFinished(std::move(winner), 0);
}
