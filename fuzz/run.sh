#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each on its corpus for a bounded time. New inputs go to a scratch folder; a crash stops the
# script and leaves the input in build-fuzz/artifacts/.
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_inifile fuzz_iniwrite fuzz_address fuzz_panetext)

install_packages "${fuzz_packages[@]}"
builddir=build-fuzz
CC=clang CXX=clang++ cmake_build "$builddir" -DTARNIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -- "${targets[@]}"

mkdir -p "$builddir/artifacts"
export UBSAN_OPTIONS=print_stacktrace=1
# A smaller quarantine keeps the targets fast; scratch files go to memory where there is one.
export ASAN_OPTIONS=quarantine_size_mb=32
[ -d /dev/shm ] && export TMPDIR=/dev/shm
for target in "${targets[@]}"; do
    scratch=$(mktemp -d)
    log="$builddir/artifacts/$target.log"
    echo "== $target: ${seconds} s"
    if ! "$builddir/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$builddir/artifacts/$target-" \
        "$scratch" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "$target found a fault; the input is in $builddir/artifacts/"
        exit 1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$log" || true
    rm -rf "$scratch"
done
