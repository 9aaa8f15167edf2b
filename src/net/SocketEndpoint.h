#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <vector>

// One IPv4 or IPv6 address and port, as the system's calls take it.
class TEndpoint {
  public:
    TEndpoint() = default;
    // An AF_INET or AF_INET6 address; false for any other family.
    bool Assign(const sockaddr* address);
    void SetIPv4(in_addr address);

    int Family() const { return FAddress.Any.sa_family; }
    const sockaddr* Address() const { return &FAddress.Any; }
    socklen_t Length() const;
    void SetPort(quint16 port);
    bool IsAnyAddress() const;  // 0.0.0.0 or ::
    bool operator==(const TEndpoint& other) const;

  private:
    union {
        sockaddr Any;
        sockaddr_in V4;
        sockaddr_in6 V6;
    } FAddress{};
};

// Turning a socket's Addr, Port and Proto into addresses to bind or connect to.

// Throws ESocketException with "<operation>: WSocketResolveHost: Host name too long." for a
// text no host name can be.
void CheckHostName(const QString& text, const QString& operation);

// A dotted quad, or an IPv6 address (in brackets or not, a zone allowed after '%'), without a
// lookup. The port is left 0.
bool ParseAddressLiteral(QStringView text, TEndpoint& endpoint);

// The system's lookup of every address of a host name, of every family, in its order: 0 and
// the addresses, or the getaddrinfo() result code (EAI_...). Waits for the answer.
int LookUpAddresses(const QByteArray& name, std::vector<TEndpoint>& addresses);

// A literal as it stands, any other text looked up. Throws ESocketException with
// "<operation>: WSocketResolveHost: ..." for a name too long or not found.
std::vector<TEndpoint> ResolveHost(const QString& text, const QString& operation);

// The port number of the endpoint. Throws ESocketException for a protocol other than TCP, an
// empty port or address, and as ResolvePort does.
quint16 EndpointPort(const QString& addr, const QString& port, const QString& proto,
                     const QString& operation);
