#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build-essential cmake qt6-base-dev libgl-dev libxcb1-dev libgtest-dev socat rinetd xvfb \
    netcat-openbsd python3 \
    fonts-liberation
builddir=build-test
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
    builddir=build-sanitize
    flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON -DTARNIX_WERROR=ON)
    export ASAN_OPTIONS=detect_leaks=0
    export UBSAN_OPTIONS=print_stacktrace=1
fi
cmake -S . -B "$builddir" "${flags[@]}" >/dev/null
cmake --build "$builddir" -j"$(nproc)"
ctest --test-dir "$builddir" --output-on-failure -j2
# Benchmark smoke test: every figure is produced and every byte checks out; no speed is asserted.
bench/run.sh --quick --build-dir "$builddir"
