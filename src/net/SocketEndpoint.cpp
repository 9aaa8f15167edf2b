#include "SocketEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "Exceptions.h"
#include "SocketAddress.h"
#include "SocketErrors.h"

namespace {

constexpr qsizetype HostTextLimit = 256;

}  // namespace

void CheckHostName(const QString& text, const QString& operation) {
    if (text.size() > HostTextLimit) {
        throw ESocketException(operation +
                               QStringLiteral(": WSocketResolveHost: Host name too long."));
    }
}

int LookUpAddress(const QByteArray& name, in_addr& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (code != 0) {
        return code;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return 0;
}

in_addr ResolveHost(const QString& text, const QString& operation) {
    in_addr address{};
    if (ParseDottedQuad(text, address)) {
        return address;
    }
    CheckHostName(text, operation);
    const int code = LookUpAddress(text.toUtf8(), address);
    if (code != 0) {
        throw ESocketException(
            (operation + QStringLiteral(": WSocketResolveHost: Cannot convert host address '%1', "
                                        "Error #%2"))
                .arg(text, QString::number(HostLookupErrorNumber(code))));
    }
    return address;
}

sockaddr_in PortEndpoint(const QString& addr, const QString& port, const QString& proto,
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
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(number);
    return endpoint;
}

sockaddr_in ResolveEndpoint(const QString& addr, const QString& port, const QString& proto,
                            const QString& operation) {
    sockaddr_in endpoint = PortEndpoint(addr, port, proto, operation);
    endpoint.sin_addr = ResolveHost(addr, operation);
    return endpoint;
}
