/*
 * Keeps each endpoint in the socket address structure that the system calls take, with the family
 * field choosing between the IPv4 and IPv6 layouts. A host text is tried as a literal first, which
 * needs no lookup, and only then goes to the system's resolver, which blocks. Results are copied
 * into endpoints before the resolver's list is freed. Neither way is given a port, so SetPort has
 * to follow before connecting.
 */
#include "SocketEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "Exceptions.h"
#include "SocketAddress.h"
#include "SocketErrors.h"

namespace {

// Counted in UTF-16 units, not bytes: a text of 256 passes, one of 257 does not.
constexpr qsizetype HostTextLimit = 256;

}  // namespace

bool TEndpoint::Assign(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        // Copies the full structure of the family, so the caller's buffer must hold that much, not
        // just a plain sockaddr.
        std::memcpy(&FAddress.V4, address, sizeof FAddress.V4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        std::memcpy(&FAddress.V6, address, sizeof FAddress.V6);
        return true;
    }
    return false;
}

void TEndpoint::SetIPv4(in_addr address) {
    // Clears the port and the padding too, since operator== compares the raw bytes.
    FAddress = {};
    FAddress.V4.sin_family = AF_INET;
    FAddress.V4.sin_addr = address;
}

// A default endpoint has family 0 and counts as IPv4 here, as it does in SetPort and IsAnyAddress.
socklen_t TEndpoint::Length() const {
    return Family() == AF_INET6 ? sizeof FAddress.V6 : sizeof FAddress.V4;
}

void TEndpoint::SetPort(quint16 port) {
    if (Family() == AF_INET6) {
        FAddress.V6.sin6_port = htons(port);
    } else {
        FAddress.V4.sin_port = htons(port);
    }
}

bool TEndpoint::IsAnyAddress() const {
    if (Family() == AF_INET6) {
        return IN6_IS_ADDR_UNSPECIFIED(&FAddress.V6.sin6_addr);
    }
    return FAddress.V4.sin_addr.s_addr == htonl(INADDR_ANY);
}

// Equal families mean equal lengths, so one Length() serves both sides. The port takes part, and
// for IPv6 the flow label and zone as well: fe80::1 in two zones makes two endpoints.
bool TEndpoint::operator==(const TEndpoint& other) const {
    return Family() == other.Family() && std::memcmp(Address(), other.Address(), Length()) == 0;
}

void CheckHostName(const QString& text, const QString& operation) {
    if (text.size() > HostTextLimit) {
        throw ESocketException(operation +
                               QStringLiteral(": WSocketResolveHost: Host name too long."));
    }
}

// The endpoint is left as it was when the text is no literal.
bool ParseAddressLiteral(QStringView text, TEndpoint& endpoint) {
    in_addr v4{};
    if (ParseDottedQuad(text, v4)) {
        endpoint.SetIPv4(v4);
        return true;
    }
    if (text.size() >= 2 && text.front() == QLatin1Char('[') && text.back() == QLatin1Char(']')) {
        text = text.mid(1, text.size() - 2);
    }
    // An IPv6 literal has at least one colon, so ordinary host names leave here without a system
    // call. A NUL would cut the C string short and let its first part pass for the whole.
    if (!text.contains(QLatin1Char(':')) || text.size() > HostTextLimit ||
        text.contains(QChar(0))) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // Makes getaddrinfo() fail on anything but a numeric address instead of asking a name server.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.toUtf8().constData(), nullptr, &hints, &found) != 0) {
        return false;
    }
    // The address lives in the list, so it is copied out before the list is freed.
    const bool parsed = endpoint.Assign(found->ai_addr);
    ::freeaddrinfo(found);
    return parsed;
}

// No AI_ADDRCONFIG: it would hide ::1 on a machine without a global IPv6 address.
int LookUpAddresses(const QByteArray& name, std::vector<TEndpoint>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo() would give each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (code != 0) {
        return code;
    }
    // Reached only on success: after a failed lookup the caller's vector keeps what it held.
    addresses.clear();
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        TEndpoint address;
        if (address.Assign(entry->ai_addr) &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);  // a hosts file may give one address twice
        }
    }
    ::freeaddrinfo(found);
    // Assign refuses other families, so a successful lookup can still leave nothing to connect to.
    // Success therefore promises at least one address.
    return addresses.empty() ? EAI_NODATA : 0;
}

std::vector<TEndpoint> ResolveHost(const QString& text, const QString& operation) {
    TEndpoint literal;
    if (ParseAddressLiteral(text, literal)) {
        return {literal};
    }
    CheckHostName(text, operation);
    std::vector<TEndpoint> addresses;
    // A NUL would shorten the name passed to the system, so such a text counts as not found, error
    // 11001, without a lookup.
    const int code =
        text.contains(QChar(0)) ? EAI_NONAME : LookUpAddresses(text.toUtf8(), addresses);
    if (code != 0) {
        throw ESocketException(
            (operation + QStringLiteral(": WSocketResolveHost: Cannot convert host address '%1', "
                                        "Error #%2"))
                .arg(text, QString::number(HostLookupErrorNumber(code))));
    }
    return addresses;
}

// The checks run in a fixed order, which decides the error shown when several settings are bad:
// protocol, missing port, unusable port, missing address. The address is only tested for being
// there and is not resolved.
quint16 EndpointPort(const QString& addr, const QString& port, const QString& proto,
                     const QString& operation) {
    if (proto.compare(QLatin1String("tcp"), Qt::CaseInsensitive) != 0) {
        throw ESocketException(SocketErrorText(
            ErrorProtocolNotSupported, operation + QStringLiteral(": unsupported protocol")));
    }
    if (port.isEmpty()) {
        throw ESocketException(SocketErrorText(ErrorInvalidArgument,
                                               operation + QStringLiteral(": port not assigned")));
    }
    const quint16 number = ResolvePort(port, operation);
    if (addr.isEmpty()) {
        throw ESocketException(SocketErrorText(
            ErrorInvalidArgument, operation + QStringLiteral(": address not assigned")));
    }
    return number;
}
