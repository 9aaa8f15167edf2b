/*
 * Asks for free port runs and checks what comes back: one first port per requested size, with
 * results held against the ephemeral range, against ports that a Holder occupies and against a run
 * of no ports.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

#include "BenchNet.h"
#include "FreePorts.h"
#include "Holder.h"

namespace {

TEST(FreePorts, RunsAreConsecutiveDisjointAndOutsideTheEphemeralRange) {
    const std::vector<int> sizes{22, 101, 23, 1, 2};
    const std::vector<int> firsts = bench::FreePortRuns(sizes);
    ASSERT_EQ(firsts.size(), sizes.size());
    const bench::PortRange ephemeral = bench::EphemeralRange();
    // A set drops duplicates, so its size reaches 22 + 101 + 23 + 1 + 2 = 149 only when no two
    // runs share a port.
    std::set<int> taken;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (int port = firsts[i]; port < firsts[i] + sizes[i]; ++port) {
            SCOPED_TRACE(port);
            EXPECT_TRUE(port < ephemeral.First || port > ephemeral.Last);
            EXPECT_LE(port, 65535);
            taken.insert(port);
        }
    }
    EXPECT_EQ(taken.size(),
              static_cast<std::size_t>(std::accumulate(sizes.begin(), sizes.end(), 0)));
}

// A port another program listens on, on loopback or on every address of either family, is
// skipped.
TEST(FreePorts, HeldPortsAreSkipped) {
    for (const std::string address : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
        SCOPED_TRACE(address);
        if (address.find(':') != std::string::npos && !bench::HasIpv6Loopback()) {
            continue;  // a machine without IPv6
        }
        const int start = bench::FreePortRuns({3})[0];
        // Taking the middle one of three free ports leaves no two neighbours free among them, so a
        // run of two has to lie wholly before or after the listener.
        const Holder holder(address, start + 1);
        ASSERT_TRUE(holder.Held());
        EXPECT_FALSE(bench::PortIsFree(start + 1));
        const int first = bench::FreePortRuns({2}, start)[0];
        EXPECT_TRUE(first + 1 < start + 1 || first > start + 1) << first;
    }
}

TEST(FreePorts, AnEmptyRunIsRefused) {
    EXPECT_THROW(bench::FreePortRuns({0}), bench::Failure);
}

}  // namespace
