#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "SocketEndpoint.h"
#include "SystemCalls.h"

class QTimer;

// Connects to the first of several addresses that answers. They are tried in order: a failed
// attempt starts the next at once, and one still pending after AttemptDelayMs gets the next
// started beside it. The first connection up wins; the other attempts are dropped.
class TConnectAttempts : public QObject {
  public:
    static constexpr int AttemptDelayMs = 250;

    // The winner's handle (connected, non-blocking, watched by no one), or an empty handle and
    // the socket error number of the last failure.
    using TFinished = std::function<void(TFileHandle handle, quint16 error)>;

    // Addresses with their ports set. Sockets get keep-alive and address reuse.
    TConnectAttempts(std::vector<TEndpoint> addresses, TFinished finished);
    ~TConnectAttempts() override;

    // Reports once, possibly before returning; the report is the last thing it does, so the
    // receiver may destroy this object there.
    void Start();

  private:
    class TAttempt;

    void StartNext();
    bool Begin(const TEndpoint& address);
    void Failed(TAttempt* attempt, int error);
    void Connected(TAttempt* attempt);

    std::vector<TEndpoint> FAddresses;
    size_t FNext = 0;
    std::vector<std::unique_ptr<TAttempt>> FPending;
    TFinished FFinished;
    QTimer* FDelay;
    int FLastError = ECONNREFUSED;
};
