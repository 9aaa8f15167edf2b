#pragma once

#include <set>
#include <string>
#include <vector>

#include "Host.h"

// Listening sockets as the system lists them in /proc/net/tcp and /proc/net/tcp6.
namespace bench {

// The ports of a table in the form of /proc/net/tcp or /proc/net/tcp6 that a client connecting
// to host reaches: listeners on host's own address or on the any-address of its family. A
// listener on :: counts for IPv6 hosts only (the table does not tell whether it takes IPv4
// clients too).
std::set<int> ListeningPorts(const std::string& table, const Host& host);
// Waits until a client connecting to host reaches a listener on every port; false when
// timeoutMs passed first.
bool WaitListening(const std::vector<int>& ports, const Host& host, int timeoutMs);

}  // namespace bench
