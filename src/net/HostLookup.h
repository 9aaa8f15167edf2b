#pragma once

#include <netinet/in.h>

#include <QByteArray>
#include <QString>
#include <functional>

class QObject;

// Finds the first IPv4 address of a host name: 0 and the address, or a getaddrinfo() result
// code (EAI_...). Runs on a lookup thread.
using THostResolver = std::function<int(const QByteArray& name, in_addr& address)>;

// What a lookup reports: 0 and the address, or the socket error number of the failure.
using THostFound = std::function<void(quint16 error, in_addr address)>;

// Sets the resolver of every lookup started from now on, program-wide; an empty one restores
// the system's (::getaddrinfo). Lookups already running finish with the resolver they began
// with. GUI thread only.
void SetHostResolver(THostResolver resolver);

// Looks the name up off the GUI thread. `found` runs later on the GUI thread as a queued call,
// or never once `receiver` is gone. Lookups of the same name that overlap share one resolution;
// a receiver's new request for a name replaces its earlier one still waiting.
// A lookup still running when the application goes is left to finish on its own; its result
// is dropped.
void LookUpHost(const QString& name, QObject* receiver, THostFound found);
