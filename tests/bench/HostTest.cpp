/*
 * Checks how text becomes a host and how a host becomes a socket address. Parsing takes numeric
 * addresses of both families and throws Failure for names, ports and unmatched brackets. The
 * resulting address is compared field by field with the system's own structures.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "BenchNet.h"
#include "Host.h"

namespace {

TEST(Host, NumericAddressesOfEitherFamily) {
    struct Case {
        std::string Text;
        int Family;
        std::string Bracketed;
    };
    // A long spelling comes back shortened, and an IPv4-mapped address stays in the IPv6 family.
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "[::1]"},
        {"[::1]", AF_INET6, "[::1]"},
        {"0:0:0:0:0:0:0:1", AF_INET6, "[::1]"},
        {"::ffff:127.0.0.1", AF_INET6, "[::ffff:127.0.0.1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const bench::Host host = bench::Host::Parse(c.Text);
        EXPECT_EQ(host.Family(), c.Family);
        EXPECT_EQ(host.Bracketed(), c.Bracketed);
    }
}

TEST(Host, OtherTextIsRefused) {
    for (const std::string text : {"", "localhost", "[127.0.0.1]", "[::1", "::1]", "[]", "::g",
                                   "127.0.0.1:80", "[::1]:80"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(bench::Host::Parse(text), bench::Failure);
    }
}

TEST(Host, SocketAddressCarriesFamilyAddressAndPort) {
    // The two bytes of the port differ, so one left in host order would read as 0x3412 on a
    // little-endian machine.
    const bench::SocketAddress v4 = bench::Host().At(0x1234);
    ASSERT_EQ(v4.Length, sizeof(sockaddr_in));
    sockaddr_in in4;
    // Copying the bytes into the typed structure avoids reading the storage through a pointer of
    // another type.
    std::memcpy(&in4, &v4.Storage, sizeof in4);
    EXPECT_EQ(in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in4.sin_port), 0x1234);
    EXPECT_EQ(ntohl(in4.sin_addr.s_addr), INADDR_LOOPBACK);

    const bench::SocketAddress v6 = bench::Host::Ipv6Loopback().At(0x4321);
    ASSERT_EQ(v6.Length, sizeof(sockaddr_in6));
    sockaddr_in6 in6;
    std::memcpy(&in6, &v6.Storage, sizeof in6);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6.sin6_port), 0x4321);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr));
}

}  // namespace
