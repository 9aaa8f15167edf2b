/*
 * Hands pane text from one thread to another under a single lock, so a take cannot pair one
 * session's number with another's text.
 */
#include "SessionTraffic.h"

void TSessionTraffic::BeginSession() {
    const std::lock_guard lock(FMutex);
    ++FSession;
    FClient.SetText(QByteArray());
    FRemote.SetText(QByteArray());
}

void TSessionTraffic::AddClientChunk(const QByteArray& chunk) {
    const std::lock_guard lock(FMutex);
    FClient.AddChunk(chunk);
}

void TSessionTraffic::AddRemoteChunk(const QByteArray& chunk) {
    const std::lock_guard lock(FMutex);
    FRemote.AddChunk(chunk);
}

TSessionTraffic::TTaken TSessionTraffic::Take() {
    TTaken taken;
    const std::lock_guard lock(FMutex);
    taken.Session = FSession;
    // The emptied text still knows whether its last line was finished, so the next chunk breaks
    // correctly.
    FClient.MoveTextTo(taken.Client);
    FRemote.MoveTextTo(taken.Remote);
    return taken;
}
