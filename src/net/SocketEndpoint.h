#pragma once

#include <netinet/in.h>

#include <QByteArray>
#include <QString>

// Turning a socket's Addr, Port and Proto into an address to bind or connect to. Host names are
// looked up with the system's resolver, which waits for the answer.

// Throws ESocketException with "<operation>: WSocketResolveHost: Host name too long." for a
// text no host name can be.
void CheckHostName(const QString& text, const QString& operation);

// The system's lookup of a host name's first IPv4 address: 0 and the address, or the
// getaddrinfo() result code (EAI_...). Waits for the answer.
int LookUpAddress(const QByteArray& name, in_addr& address);

// A dotted quad as it stands, any other text looked up. Throws ESocketException with
// "<operation>: WSocketResolveHost: ..." for a name too long or not found.
in_addr ResolveHost(const QString& text, const QString& operation);

// The port of the endpoint, its address left unset. Throws ESocketException for a protocol
// other than TCP, an empty port or address, and as ResolvePort does.
sockaddr_in PortEndpoint(const QString& addr, const QString& port, const QString& proto,
                         const QString& operation);

// PortEndpoint with the address from ResolveHost.
sockaddr_in ResolveEndpoint(const QString& addr, const QString& port, const QString& proto,
                            const QString& operation);
