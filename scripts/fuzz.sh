#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers, and runs each for a bounded time on
# a copy of its seed corpus. Skips cleanly (exit 0) when clang or its fuzzer runtime is missing.
#   scripts/fuzz.sh [seconds per target]     (default 40)
#   scripts/fuzz.sh --build                  builds them only (scripts/fuzz-all.sh does so)
# The targets are those with a seed corpus, fuzz/corpus/NAME for NAME_fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=run
seconds=40
case "${1:-}" in
  --build) mode=build ;;
  "") ;;
  *) seconds=$1 ;;
esac
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found: fuzzing skipped"; exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: clang's libFuzzer runtime not found: fuzzing skipped"; exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXNS_WERROR=ON \
  -DQXNS_BUILD_FUZZ=ON -DQXNS_BUILD_TESTS=OFF -DQXNS_BUILD_BENCH=OFF -DQXNS_BUILD_TOOLS=OFF >/dev/null
targets=$(ls fuzz/corpus)
cmake --build build-fuzz -j "$(nproc)" --target $(for t in $targets; do printf '%s_fuzz ' "$t"; done)
[ "$mode" = build ] && exit 0
# server_fuzz keeps its database in a directory of its own under this one (tmpfs where there is
# one), which goes with the run even when a target crashes.
store=$(mktemp -d -p "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")" qxns-fuzz-XXXXXX)
trap 'rm -rf "$probe" "$store"' EXIT
for t in $targets; do
  work="$probe/$t"
  mkdir -p "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  echo "== fuzz $t (${seconds}s) =="
  QXNS_FUZZ_TMPDIR="$store" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build-fuzz/fuzz/"${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>&1 | tail -n 12
done
