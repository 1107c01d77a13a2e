#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
for kind in normal sanitize; do
  scripts/build.sh "$kind"
  dir=build; [ "$kind" = sanitize ] && dir=build-san
  echo "== tests ($kind) =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
# The Debian packages: built from a copy of the tree, checked with lintian, unpacked and run.
echo "== packages =="
scripts/package.sh
# Fuzzing for a bounded time (40 s per target): notification and reply readers, the PDU decoder.
scripts/fuzz.sh "${QXNS_FUZZ_SECONDS:-40}"
