#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

#include "SocketEndpoint.h"

class QObject;

// Finds every address of a host name, in the order to try them: 0 and the addresses, or a
// getaddrinfo() result code (EAI_...). Runs on a lookup thread.
using THostResolver = std::function<int(const QByteArray& name, std::vector<TEndpoint>& addresses)>;

// What a lookup reports: 0 and the addresses, or the socket error number of the failure.
using THostFound = std::function<void(quint16 error, const std::vector<TEndpoint>& addresses)>;

// Sets the resolver of every lookup started from now on, program-wide and from any thread; an
// empty one restores the system's (LookUpAddresses). Lookups already running finish with the
// resolver they began with.
void SetHostResolver(THostResolver resolver);

// Looks the name up on a lookup thread. Called on the receiver's thread: `found` runs later on
// that thread as a queued call, or never once `receiver` is gone. Lookups of the same name from
// one thread that overlap share one resolution; a receiver's new request for a name replaces
// its earlier one still waiting. A lookup still running when its thread's event loop (or the
// application) goes is left to finish on its own; its result is dropped.
void LookUpHost(const QString& name, QObject* receiver, THostFound found);
