#pragma once

#include <netinet/in.h>

#include <QString>

// Turning a socket's Addr, Port and Proto into an address to bind or connect to. Host names are
// looked up with the system's resolver, which waits for the answer.

// A dotted quad as it stands, any other text looked up. Throws ESocketException with
// "<operation>: WSocketResolveHost: ..." for a name too long or not found.
in_addr ResolveHost(const QString& text, const QString& operation);

// Throws ESocketException for a protocol other than TCP, an empty port or address, and as
// ResolvePort and ResolveHost do.
sockaddr_in ResolveEndpoint(const QString& addr, const QString& port, const QString& proto,
                            const QString& operation);
