#!/usr/bin/env bash
# Installs what is missing, builds and starts TarnixDNS.
set -euo pipefail
source "$(dirname "$0")/scripts/lib.sh"
install_packages "${build_packages[@]}"
cmake_build build -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF -- TarnixDNS
# The program reads its server list next to the executable; start from the example once. The
# example's server is not marked to run: start it from the menu once you know what it opens.
if [ ! -f build/TarnixDNS.ini ]; then
    cp resources/TarnixDNS.ini build/TarnixDNS.ini
    echo "build/TarnixDNS.ini: example server 8080 -> localhost 80, stopped. Once started" \
        "from the menu it listens on all addresses (see README.md)."
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi
exec build/TarnixDNS
