/*
 * Occupies a TCP port for the life of an object; a failed socket, bind or listen shows only in
 * Held(), which callers ask before they rely on the port.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Host.h"

// A listener of another program on an address and port, without address reuse.
class Holder {
  public:
    Holder(const std::string& address, int port) {
        const bench::Host host = bench::Host::Parse(address);
        FHandle = ::socket(host.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bench::SocketAddress at = host.At(port);
        FHeld =
            FHandle >= 0 && ::bind(FHandle, at.Get(), at.Length) == 0 && ::listen(FHandle, 1) == 0;
    }
    // The object owns its descriptor, and a copy would close it twice.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { ::close(FHandle); }
    bool Held() const { return FHeld; }

  private:
    int FHandle = -1;
    bool FHeld = false;
};
