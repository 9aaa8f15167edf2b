/*
 * Runs tables of texts through the dotted quad parser and the port resolver, comparing accepted
 * texts with their values and checking that the others are refused, by a false result for
 * addresses and an ESocketException for ports.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "Exceptions.h"
#include "SocketAddress.h"

namespace {

struct TQuadCase {
    const char* Text;
    bool Accepted;
    quint32 Address;  // host order
};

TEST(SocketAddress, DottedQuads) {
    const TQuadCase cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"010.001.0.9", true, 0x0A010009},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1..3.4", false, 0},
        {"0001.2.3.4", false, 0},
        {"1.2.3.-4", false, 0},
        {"", false, 0},
        {"localhost", false, 0},
    };
    for (const TQuadCase& c : cases) {
        SCOPED_TRACE(c.Text);
        in_addr address{};
        ASSERT_EQ(ParseDottedQuad(QString::fromLatin1(c.Text), address), c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(ntohl(address.s_addr), c.Address);
        }
    }
}

struct TPortCase {
    const char* Text;
    int Port;  // -1: refused
};

TEST(SocketAddress, PortTexts) {
    // Leading digits win over trailing letters, so "8080abc" gives 8080. Text without digits is a
    // service name, and 65536 is one past the range.
    const TPortCase cases[] = {
        {"0", 0},
        {"65535", 65535},
        {"8080abc", 8080},
        {"http", 80},
        {"65536", -1},
        {"", -1},
        {"no-such-service", -1},
        {"1234567890123456789012345678901", -1},
    };
    for (const TPortCase& c : cases) {
        SCOPED_TRACE(c.Text);
        if (c.Port < 0) {
            EXPECT_THROW(ResolvePort(QString::fromLatin1(c.Text), QStringLiteral("listen")),
                         ESocketException);
        } else {
            EXPECT_EQ(ResolvePort(QString::fromLatin1(c.Text), QStringLiteral("listen")), c.Port);
        }
    }
}

}  // namespace
