/*
 * Picks runs of adjacent ports that can be listened on, from 10000 up and outside the range the
 * system gives to outgoing connections. FreePortRuns walks the candidates as a ring from a given
 * or random start and probes them by briefly listening. The probe is closed again, so a port was
 * free at that moment but is not reserved.
 */
#include "FreePorts.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include "BenchNet.h"
#include "Host.h"

namespace bench {

namespace {

constexpr int LowestPort = 10000;  // above the ports of common services
constexpr int HighestPort = 65535;

// Every port the search may take, in ascending order.
std::vector<int> Candidates() {
    const PortRange ephemeral = EphemeralRange();
    std::vector<int> ports;
    // With the fallback range 32768 to 60999 this leaves 10000 to 32767 and 61000 to 65535.
    for (int port = LowestPort; port <= HighestPort; ++port) {
        if (port < ephemeral.First || port > ephemeral.Last) {
            ports.push_back(port);
        }
    }
    return ports;
}

std::size_t StartIndex(const std::vector<int>& candidates, int from) {
    if (from == 0) {
        std::random_device seed;
        return std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(seed);
    }
    // The search relies on the ascending order. With the fallback range, 40000 moves up to 61000;
    // a start past the last candidate wraps to the first.
    const auto at = std::lower_bound(candidates.begin(), candidates.end(), from);
    return at == candidates.end() ? 0 : static_cast<std::size_t>(at - candidates.begin());
}

bool CanListen(const Host& host, int port) {
    const int handle = ::socket(host.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const SocketAddress address = host.At(port);
    const bool free =
        ::bind(handle, address.Get(), address.Length) == 0 && ::listen(handle, 1) == 0;
    ::close(handle);
    return free;
}

}  // namespace

PortRange EphemeralRange() {
    PortRange range{32768, 60999};
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    // Read apart from the fallback, so a half-read file cannot damage it.
    PortRange read;
    if (file >> read.First >> read.Last) {
        range = read;
    }
    return range;
}

bool HasIpv6Loopback() {
    // Port 0 lets the system choose, so only the address is tested.
    static const bool has = CanListen(Host::Ipv6Loopback(), 0);
    return has;
}

bool PortIsFree(int port) {
    return CanListen(Host(), port) && (!HasIpv6Loopback() || CanListen(Host::Ipv6Loopback(), port));
}

std::vector<int> FreePortRuns(const std::vector<int>& sizes, int from) {
    const std::vector<int> candidates = Candidates();
    if (candidates.empty()) {
        throw Failure("no ports outside the ephemeral range");
    }
    std::size_t index = StartIndex(candidates, from);
    std::size_t steps = 0;  // at most one lap, so no run overlaps another
    std::vector<int> firsts;
    for (const int size : sizes) {
        if (size < 1) {
            throw Failure("a run of " + std::to_string(size) + " ports");
        }
        int length = 0;
        int last = 0;
        while (length < size) {
            if (steps++ == candidates.size()) {
                throw Failure("no run of " + std::to_string(size) + " free ports");
            }
            const int port = candidates[index];
            index = (index + 1) % candidates.size();
            // Neighbouring candidates need not be adjacent ports: 61000 after 32767 starts a new
            // run, and so does the wrap.
            const bool follows = length > 0 && port == last + 1;
            // For size 3 from 10000 with 10001 taken, length goes 1, 0, 1, 2, 3 and last ends at
            // 10004, so the run starts at 10002.
            length = !PortIsFree(port) ? 0 : follows ? length + 1 : 1;
            last = port;
        }
        firsts.push_back(last - size + 1);
    }
    return firsts;
}

}  // namespace bench
