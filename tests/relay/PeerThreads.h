#pragma once

#include <poll.h>

#include <QByteArray>
#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include "LoopbackPeers.h"

// Peers of a relay that run on threads of their own while the test thread runs the event loop.

// What a peer read, and how its stream ended.
struct TReceived {
    QByteArray Bytes;
    bool Ended = false;  // the stream ended before the wait ran out
    bool Reset = false;  // it ended with a reset or an error, not cleanly
};

inline bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Runs client and remote on threads of their own while the event loop runs here.
template <typename ClientResult, typename RemoteResult>
std::pair<ClientResult, RemoteResult> RunPeers(std::function<ClientResult()> client,
                                               std::function<RemoteResult()> remote) {
    using namespace std::chrono_literals;
    auto clientDone = std::async(std::launch::async, std::move(client));
    auto remoteDone = std::async(std::launch::async, std::move(remote));
    Pump(
        [&] {
            return clientDone.wait_for(0s) == std::future_status::ready &&
                   remoteDone.wait_for(0s) == std::future_status::ready;
        },
        60000);
    return {clientDone.get(), remoteDone.get()};
}

// What a newcomer at a busy port is told.
inline QByteArray BusyText(quint16 port) {
    return "Port " + QByteArray::number(port) + " busy!!";
}
