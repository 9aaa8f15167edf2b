#include "BusyRefusals.h"

#include <sys/socket.h>

#include <QTimer>

#include "SystemCalls.h"
#include "WSocket.h"

TBusyRefusals::TBusyRefusals(QObject* owner) : QObject(owner) {}

void TBusyRefusals::Refuse(int handle, const QByteArray& text, int boundMs) {
    TSlot* slot = FreeSlot();
    if (!slot) {
        // A newly accepted connection takes a short text at once.
        const TFileHandle owned(handle);
        ::send(owned.Get(), text.constData(), static_cast<size_t>(text.size()),
               MSG_NOSIGNAL | MSG_DONTWAIT);
        SetLinger(owned.Get(), true);
        return;
    }
    slot->Socket->Dup(handle);
    slot->Socket->SendChunk(text);
    slot->Socket->Shutdown();
    if (slot->Socket->State() != TSocketState::wsClosed) {
        slot->Bound->start(boundMs);
    }
}

int TBusyRefusals::Waiting() const {
    int waiting = 0;
    for (const TSlot& slot : FSlots) {
        waiting += slot.Socket->State() != TSocketState::wsClosed ? 1 : 0;
    }
    return waiting;
}

TBusyRefusals::TSlot* TBusyRefusals::FreeSlot() {
    for (TSlot& slot : FSlots) {
        if (slot.Socket->State() == TSocketState::wsClosed) {
            return &slot;
        }
    }
    if (FSlots.size() >= MostWaiting) {
        return nullptr;
    }
    auto* socket = new TWSocket(this);
    auto* bound = new QTimer(this);
    bound->setSingleShot(true);
    connect(bound, &QTimer::timeout, socket, &TWSocket::Close);
    // Without a data handler the socket drops what arrives; the newcomer's end resets it.
    socket->OnSessionClosed = [bound](TWSocket*, quint16) { bound->stop(); };
    FSlots.push_back({socket, bound});
    return &FSlots.back();
}
