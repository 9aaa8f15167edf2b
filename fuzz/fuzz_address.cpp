// Port and address texts: ResolvePort, ParseDottedQuad and ParseAddressLiteral against the
// rules they follow.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <QString>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Exceptions.h"
#include "SocketAddress.h"
#include "SocketEndpoint.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// What the port text should give: the number, or the error text.
void CheckPort(const QString& text) {
    const QString prefix = QStringLiteral("listen: WSocketResolvePort: ");
    QString expectedError;
    int expected = -1;
    if (text.isEmpty() || text.size() >= 32) {
        expectedError = prefix + "Invalid Port.";
    } else if (IsDigit(text.front())) {
        qint64 value = 0;
        for (qsizetype i = 0; i < text.size() && IsDigit(text[i]) && value <= 65535; ++i) {
            value = value * 10 + text[i].digitValue();
        }
        if (value > 65535) {
            expectedError = prefix + "Invalid Port.";
        } else {
            expected = int(value);
        }
    } else {
        // A service name never holds a NUL; a lookup must not stop at one.
        const servent* service = text.contains(QChar(0))
                                     ? nullptr
                                     : ::getservbyname(text.toLocal8Bit().constData(), "tcp");
        if (service == nullptr) {
            expectedError = prefix + "Cannot convert port '" + text + "', Error #11004";
        } else {
            expected = ntohs(quint16(service->s_port));
        }
    }
    try {
        const quint16 port = ResolvePort(text, QStringLiteral("listen"));
        Check(expected == port);
    } catch (const ESocketException& error) {
        Check(error.Message() == expectedError);
    }
}

// Four decimal parts of one to three digits; leading zeros count as decimal.
void CheckAddress(const QString& text) {
    in_addr parsed{};
    const bool accepted = ParseDottedQuad(text, parsed);

    const QStringList parts = text.split(QLatin1Char('.'));
    bool wellFormed = parts.size() == 4;
    QStringList canonical;
    for (const QString& part : parts) {
        bool digitsOnly = !part.isEmpty() && part.size() <= 3;
        for (QChar c : part) {
            digitsOnly = digitsOnly && IsDigit(c);
        }
        wellFormed = wellFormed && digitsOnly && part.toInt() <= 255;
        canonical << QString::number(part.toInt());
    }
    Check(accepted == wellFormed);

    in_addr reference{};
    if (wellFormed) {
        Check(::inet_pton(AF_INET, canonical.join(QLatin1Char('.')).toLatin1().constData(),
                          &reference) == 1);
        Check(parsed.s_addr == reference.s_addr);
    }
    // Whatever inet_pton takes as a dotted address is taken, with the same value.
    if (!text.contains(QChar(0)) &&
        ::inet_pton(AF_INET, text.toUtf8().constData(), &reference) == 1) {
        Check(accepted && parsed.s_addr == reference.s_addr);
    }
}

// The interface index of a zone: a decimal number of up to 32 bits, or for a link-local
// address (or a node- or link-local multicast one) the name of an interface.
std::optional<quint32> ZoneIndex(const in6_addr& address, const QString& zone) {
    if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_NODELOCAL(&address) ||
        IN6_IS_ADDR_MC_LINKLOCAL(&address)) {
        if (const unsigned index = ::if_nametoindex(zone.toUtf8().constData()); index != 0) {
            return index;
        }
    }
    if (zone.isEmpty()) {
        return std::nullopt;
    }
    quint64 value = 0;
    for (QChar c : zone) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + c.digitValue();
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    return quint32(value);
}

// What an IPv6 literal should give: one pair of brackets around it removed, the address before
// the first '%' as inet_pton reads it, and the zone after it. Longer texts than 256 characters
// are no literal.
std::optional<sockaddr_in6> ExpectedIPv6(QString text) {
    if (text.size() >= 2 && text.front() == QLatin1Char('[') && text.back() == QLatin1Char(']')) {
        text = text.mid(1, text.size() - 2);
    }
    if (text.size() > 256 || text.contains(QChar(0))) {
        return std::nullopt;
    }
    const qsizetype percent = text.indexOf(QLatin1Char('%'));
    const QString address = percent < 0 ? text : text.first(percent);
    sockaddr_in6 expected{};
    expected.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address.toUtf8().constData(), &expected.sin6_addr) != 1) {
        return std::nullopt;
    }
    if (percent >= 0) {
        const std::optional<quint32> zone = ZoneIndex(expected.sin6_addr, text.sliced(percent + 1));
        if (!zone) {
            return std::nullopt;
        }
        expected.sin6_scope_id = *zone;
    }
    return expected;
}

// A dotted quad as ParseDottedQuad reads it, else an IPv6 literal; the port stays 0.
void CheckLiteral(const QString& text) {
    TEndpoint endpoint;
    const bool accepted = ParseAddressLiteral(text, endpoint);
    in_addr quad{};
    if (ParseDottedQuad(text, quad)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(endpoint.Address());
        Check(accepted && endpoint.Family() == AF_INET && endpoint.Length() == sizeof *v4 &&
              v4->sin_addr.s_addr == quad.s_addr && v4->sin_port == 0);
        return;
    }
    const std::optional<sockaddr_in6> expected = ExpectedIPv6(text);
    Check(accepted == expected.has_value());
    if (expected) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(endpoint.Address());
        Check(endpoint.Family() == AF_INET6 && endpoint.Length() == sizeof *v6 &&
              std::memcmp(&v6->sin6_addr, &expected->sin6_addr, sizeof v6->sin6_addr) == 0 &&
              v6->sin6_scope_id == expected->sin6_scope_id && v6->sin6_port == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    CheckPort(text);
    CheckAddress(text);
    CheckLiteral(text);
    return 0;
}
