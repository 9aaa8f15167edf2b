// Port and address texts: ResolvePort and ParseDottedQuad against the rules they follow.
#include <arpa/inet.h>
#include <netdb.h>

#include <QString>
#include <QStringList>
#include <cstdlib>

#include "Exceptions.h"
#include "SocketAddress.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    CheckPort(text);
    CheckAddress(text);
    return 0;
}
