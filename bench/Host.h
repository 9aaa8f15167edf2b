#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <string>

// The numeric address the benchmark's clients connect to and its remote ends listen on:
// 127.0.0.1 unless told otherwise, or an IPv6 one such as ::1 (also written [::1]).
namespace bench {

struct SocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

class Host {
  public:
    Host();  // 127.0.0.1
    // Throws Failure for a text that is not a numeric IPv4 or IPv6 address.
    static Host Parse(const std::string& text);
    static Host Ipv6Loopback();  // ::1

    int Family() const { return FFamily; }                        // AF_INET or AF_INET6
    const unsigned char* Bytes() const { return FBytes.data(); }  // in network order
    std::size_t Size() const;                                     // 4 or 16
    SocketAddress At(int port) const;
    // As a host in a URL: 127.0.0.1, [::1].
    std::string Bracketed() const;

  private:
    int FFamily;
    std::array<unsigned char, 16> FBytes{};
};

}  // namespace bench
