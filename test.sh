#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/.
# --tsan builds with ThreadSanitizer in build-tsan/ and runs the tests of the code that runs on
# several threads (the socket layer, the relays and what the monitor windows take from them); any
# race it reports fails them. The main window's tests are left out: its queued calls from the
# forwarding thread are ordered by Qt's own locks, which the uninstrumented Qt hides from it.
set -euo pipefail
source "$(dirname "$0")/scripts/lib.sh"
install_packages "${test_packages[@]}"
if [ "${1:-}" = "--tsan" ]; then
    cmake_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_TSAN=ON -DTARNIX_WERROR=ON \
        -- tests_net tests_relay tests_monitor
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
        ctest --test-dir build-tsan --output-on-failure -j2 -L '^(net|relay|monitor)$'
    exit 0
fi
builddir=build-test
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
    builddir=build-sanitize
    flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON -DTARNIX_WERROR=ON)
    export ASAN_OPTIONS=detect_leaks=0
    export UBSAN_OPTIONS=print_stacktrace=1
fi
cmake_build "$builddir" "${flags[@]}"
ctest --test-dir "$builddir" --output-on-failure -j2
# Benchmark smoke test: every figure is produced and every byte checks out; no speed is asserted.
bench/run.sh --quick --build-dir "$builddir"
