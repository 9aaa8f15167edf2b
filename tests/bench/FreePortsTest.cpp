#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <set>

#include "BenchNet.h"
#include "FreePorts.h"

namespace {

// A listener of another program, without address reuse.
class Holder {
  public:
    Holder(const char* address, int port) : FHandle(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &at.sin_addr);
        FHeld = ::bind(FHandle, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                ::listen(FHandle, 1) == 0;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { ::close(FHandle); }
    bool Held() const { return FHeld; }

  private:
    int FHandle;
    bool FHeld = false;
};

TEST(FreePorts, RunsAreConsecutiveDisjointAndOutsideTheEphemeralRange) {
    const std::vector<int> sizes{22, 101, 23, 1, 2};
    const std::vector<int> firsts = bench::FreePortRuns(sizes);
    ASSERT_EQ(firsts.size(), sizes.size());
    const bench::PortRange ephemeral = bench::EphemeralRange();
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

// A port another program listens on, on loopback or on every address, is skipped.
TEST(FreePorts, HeldPortsAreSkipped) {
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        const int start = bench::FreePortRuns({3})[0];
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
