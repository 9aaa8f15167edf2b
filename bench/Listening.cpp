/*
 * Finds out which ports a client can reach by reading the kernel's socket table as text.
 * WaitListening picks the table of the host's family and reads it again on each pass, and
 * ListeningPorts reduces it to the listeners that Reaches accepts. No connection is opened, so the
 * wait does not disturb the servers it waits for.
 */
#include "Listening.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

constexpr const char* ListenState = "0A";

// An address of the table: 32-bit words in hex, each printed in the machine's byte order; one
// of the other family has another length.
bool Reaches(const std::string& hex, const Host& host) {
    if (hex.size() != host.Size() * 2) {
        return false;
    }
    unsigned char bytes[16];
    for (std::size_t word = 0; word < host.Size() / 4; ++word) {
        const auto value =
            static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + word * 4, &value, 4);
    }
    const bool any =
        std::all_of(bytes, bytes + host.Size(), [](unsigned char b) { return b == 0; });
    return any || std::memcmp(bytes, host.Bytes(), host.Size()) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::set<int> ListeningPorts(const std::string& table, const Host& host) {
    std::set<int> ports;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == ListenState && colon != std::string::npos &&
            Reaches(local.substr(0, colon), host)) {
            // The port is plain hex with no byte swapping: 1F90 is 8080.
            ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports;
}

bool WaitListening(const std::vector<int>& ports, const Host& host, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string path = host.Family() == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    for (;;) {
        const std::set<int> listening = ListeningPorts(ReadFile(path), host);
        if (std::all_of(ports.begin(), ports.end(),
                        [&](int port) { return listening.count(port) > 0; })) {
            return true;
        }
        // The clock is looked at after the table, so even a timeout of 0 gets one full check. An
        // empty list of ports succeeds on the first pass.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace bench
