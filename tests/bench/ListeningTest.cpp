/*
 * Checks which ports count as listened on for a given host. The first test feeds ListeningPorts
 * fixed texts laid out like Linux's /proc/net/tcp and tcp6, so the outcome does not depend on the
 * machine's sockets. The second opens a real listener for each address and asks WaitListening for
 * it at the loopback of both families.
 */
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>

#include "FreePorts.h"
#include "Holder.h"
#include "Host.h"
#include "Listening.h"

namespace {

// As a little-endian machine lists them: ports 0x1F90 up, one state or address each.
const std::string Tcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n"
    "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n"
    "   2: 0200007F:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n"
    "   3: 0100007F:1F93 0100007F:D431 01 00000000:00000000 00:00000000 00000000 0\n";
const std::string Tcp6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000001000000:1F94 00000000000000000000000000000000:0000 0A\n"
    "   1: 00000000000000000000000000000000:1F95 00000000000000000000000000000000:0000 0A\n"
    "   2: 0000000000000000FFFF00000100007F:1F96 00000000000000000000000000000000:0000 0A\n"
    "   3: 00000000000000000000000001000000:1F97 00000000000000000000000001000000:D432 06\n";

TEST(Listening, PortsReachedAtAnAddress) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the tables are written as a little-endian machine lists them";
    }
    struct Case {
        // Refers to the constants above, which outlive the cases.
        const std::string& Table;
        std::string Host;
        std::set<int> Ports;
    };
    const Case cases[] = {
        {Tcp, "127.0.0.1", {0x1F90, 0x1F91}},
        {Tcp, "127.0.0.2", {0x1F91, 0x1F92}},
        {Tcp, "::1", {}},
        {Tcp6, "::1", {0x1F94, 0x1F95}},
        {Tcp6, "::ffff:127.0.0.1", {0x1F95, 0x1F96}},
        {Tcp6, "127.0.0.1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(bench::ListeningPorts(c.Table, bench::Host::Parse(c.Host)), c.Ports);
    }
}

// The system's own tables: a listener counts for the addresses a client could reach it at.
TEST(Listening, WaitSeesTheListenersOfEachFamily) {
    if (!bench::HasIpv6Loopback()) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    struct Case {
        std::string Listener;
        bool ReachedAtV4;
        bool ReachedAtV6;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"::1", false, true},
        {"::", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Listener);
        const int port = bench::FreePortRuns({1})[0];
        const Holder holder(c.Listener, port);
        ASSERT_TRUE(holder.Held());
        EXPECT_EQ(bench::WaitListening({port}, bench::Host(), 0), c.ReachedAtV4);
        EXPECT_EQ(bench::WaitListening({port}, bench::Host::Ipv6Loopback(), 0), c.ReachedAtV6);
    }
}

}  // namespace
