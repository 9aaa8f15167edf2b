#pragma once

#include <vector>

// Ports for the benchmark's forwarders and remote ends, chosen when it starts.
namespace bench {

struct PortRange {
    int First = 0;
    int Last = 0;
};

// The system's ephemeral range, from which client connections take their local ports.
PortRange EphemeralRange();
// True when this machine has the IPv6 loopback address, ::1.
bool HasIpv6Loopback();
// True when a listening socket (address reuse, as every forwarder sets it) can take the port
// now on 127.0.0.1 and, where the machine has it, on ::1.
bool PortIsFree(int port);
// The first port of a run of consecutive free ports for each size, in that order. The runs do
// not overlap and lie outside the ephemeral range, so no client connection of the benchmark
// can take one of them while it is not listened on. The search starts at from, or at a random
// port when from is 0, and goes up (wrapping around once).
std::vector<int> FreePortRuns(const std::vector<int>& sizes, int from = 0);

}  // namespace bench
