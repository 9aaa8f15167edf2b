/*
 * Reads ports and dotted quads digit by digit and rejects a number that grows out of range. A port
 * text that does not begin with a digit goes to the service table instead. Port failures are
 * thrown with the caller's operation in front, while a bad quad is only a false return, so a
 * caller can go on to try the text as another kind of address.
 */
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "Exceptions.h"
#include "SocketErrors.h"

namespace {

constexpr qsizetype PortTextLimit = 32;

// QChar::isDigit() would also accept digits of other scripts, for which subtracting '0' gives no
// decimal value.
bool IsAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

}  // namespace

quint16 ResolvePort(const QString& text, const QString& operation) {
    const QString invalid = operation + QStringLiteral(": WSocketResolvePort: Invalid Port.");
    if (text.isEmpty() || text.size() >= PortTextLimit) {
        throw ESocketException(invalid);
    }
    if (IsAsciiDigit(text.front())) {
        int value = 0;
        // Stops at the first other character, so "80abc" gives 80. Checking the range after each
        // digit keeps value at 655359 or less, so the int cannot overflow.
        for (qsizetype i = 0; i < text.size() && IsAsciiDigit(text[i]); ++i) {
            value = value * 10 + (text[i].unicode() - '0');
            if (value > 65535) {
                throw ESocketException(invalid);
            }
        }
        return static_cast<quint16>(value);
    }
    // The lookup takes a C string; a NUL would cut the name short.
    const servent* service =
        text.contains(QChar(0)) ? nullptr : ::getservbyname(text.toLocal8Bit().constData(), "tcp");
    if (service == nullptr) {
        throw ESocketException(
            (operation +
             QStringLiteral(": WSocketResolvePort: Cannot convert port '%1', Error #%2"))
                .arg(text, QString::number(ErrorNoData)));
    }
    // The service table holds the port in network byte order.
    return ntohs(static_cast<quint16>(service->s_port));
}

bool ParseDottedQuad(QStringView text, in_addr& address) {
    quint32 value = 0;
    qsizetype at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != QLatin1Char('.')) {
                return false;
            }
            ++at;
        }
        uint number = 0;
        qsizetype digits = 0;
        // Takes a fourth digit so that "1234" fails the length test below. Leading zeros stay
        // decimal: "010" is 10, not octal 8.
        while (at < text.size() && IsAsciiDigit(text[at]) && digits < 4) {
            number = number * 10 + (text[at].unicode() - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || number > 255) {
            return false;
        }
        value = (value << 8) | number;
    }
    // Text after the fourth number spoils the whole. The caller's address is written only on
    // success.
    if (at != text.size()) {
        return false;
    }
    address.s_addr = htonl(value);
    return true;
}
