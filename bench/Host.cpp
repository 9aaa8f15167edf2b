/*
 * Turns the text of a numeric address into a family and raw bytes, and these into the socket
 * address of a port or the host part of a URL. Parse tries IPv4 first and IPv6 second, and the
 * other methods branch on the family it settled on. An IPv4 address uses the first four of the
 * sixteen bytes.
 */
#include "Host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "BenchNet.h"

namespace bench {

Host::Host() : FFamily(AF_INET), FBytes{127, 0, 0, 1} {}

Host Host::Parse(const std::string& text) {
    Host host;
    if (::inet_pton(AF_INET, text.c_str(), host.FBytes.data()) == 1) {
        return host;
    }
    // Brackets are stripped only around at least one character: "[::1]" becomes "::1", while "[]"
    // stays whole and is turned down by inet_pton.
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const std::string bare = bracketed ? text.substr(1, text.size() - 2) : text;
    host.FFamily = AF_INET6;
    if (::inet_pton(AF_INET6, bare.c_str(), host.FBytes.data()) != 1) {
        throw Failure("not a numeric address: " + text);
    }
    return host;
}

Host Host::Ipv6Loopback() {
    return Parse("::1");
}

std::size_t Host::Size() const {
    return FFamily == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
}

SocketAddress Host::At(int port) const {
    SocketAddress address;
    const auto networkPort = htons(static_cast<std::uint16_t>(port));
    if (FFamily == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = networkPort;
        // FBytes is already in network order, as inet_pton writes it, so it is copied unchanged;
        // only the port needs htons.
        std::memcpy(&v4.sin_addr, FBytes.data(), sizeof v4.sin_addr);
        address.Length = sizeof v4;
        std::memcpy(&address.Storage, &v4, sizeof v4);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = networkPort;
        std::memcpy(&v6.sin6_addr, FBytes.data(), sizeof v6.sin6_addr);
        address.Length = sizeof v6;
        std::memcpy(&address.Storage, &v6, sizeof v6);
    }
    return address;
}

std::string Host::Bracketed() const {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(FFamily, FBytes.data(), text, sizeof text);
    std::ostringstream bracketed;  // not operator+, which the Release build's warning trips on
    bracketed << (FFamily == AF_INET6 ? "[" : "") << text << (FFamily == AF_INET6 ? "]" : "");
    return bracketed.str();
}

}  // namespace bench
