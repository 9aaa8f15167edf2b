#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Host.h"

// The figures of the benchmark. Each connects to a forwarder's local port (to) and serves as
// its remote end on another port (at), both at one address; with to == at it measures the
// loopback itself. Every byte is checked; a figure whose bytes did not check out reports
// verified=no.
namespace bench {

using Report = std::vector<std::pair<std::string, std::string>>;

struct Ports {
    int To = 0;
    int At = 0;
    Host Address;
};

enum class Direction { Up, Down };  // client to remote, remote to client
enum class CloseOrder { RemoteFirst, ClientFirst };

// Bulk throughput on one connection, median of runs.
Report Bulk(Ports ports, Direction direction, std::uint64_t bytes, int runs);
// 64-byte round trips on one connection.
Report RoundTrip(Ports ports, int count, double seconds);
// Sequential sessions: connect, 64-byte request, 256-byte reply, close.
Report Sessions(Ports ports, CloseOrder order, int count, double seconds);
// Peak memory of the forwarder (pid) while bytes go to a reader that is slow at first.
Report SlowReader(Ports ports, int pid, std::uint64_t bytes, double slowSeconds);
// Round trips on one mapping while another carries a bulk transfer to the client.
Report BusyRoundTrip(Ports bulk, Ports roundTrip, int count, double seconds);
// Bulk transfers on several mappings at once (ports To.., At.. counting up).
Report Parallel(Ports first, int sessions, std::uint64_t bytesEach);
// Round trips on one mapping while a burst of text lines goes through another (whose monitor
// may be shown), and for seconds after the burst; the slowest one counts.
Report TextBurstRoundTrip(Ports burst, Ports roundTrip, std::uint64_t bytes, double seconds);
// Round trips on one mapping while another's client waits for its remote host name to be
// looked up; then that client's early bytes must reach its remote end.
Report LookupRoundTrip(Ports waiting, Ports roundTrip);
// CPU time and wake-ups of an idle forwarder.
Report Idle(int pid, double seconds);

}  // namespace bench
