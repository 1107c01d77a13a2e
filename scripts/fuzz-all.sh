#!/usr/bin/env bash
# Runs every libFuzzer target hard: each for SECONDS on all cores, one target after the other
# (libFuzzer's -jobs/-workers: one worker a core, all sharing one corpus that starts as a copy of
# the seeds), and prints for each the total executions, the coverage (cov and ft of everything
# found, merged), the corpus size and the findings (crashes, leaks, timeouts, OOMs: count and
# paths).
#   scripts/fuzz-all.sh SECONDS [WORKERS]      (WORKERS: default nproc)
# What a run leaves is in build-fuzz/fuzz-all/TARGET/: corpus/ (what the workers found), merged/
# (that corpus minimised), findings/, logs/ (one per worker). A worker that finds something stops
# and writes it to findings/; the others go on. Exit status: 0 with no finding, 1 with one, 2 for
# a usage or build problem.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ "$1" =~ ^[1-9][0-9]*$ ]] || ! [[ "${2:-1}" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz-all.sh SECONDS [WORKERS]" >&2; exit 2
fi
seconds=$1
workers=${2:-$(nproc)}
scripts/fuzz.sh --build
targets=$(ls fuzz/corpus)
for t in $targets; do
  [ -x "build-fuzz/fuzz/${t}_fuzz" ] || { echo "fuzz-all: build-fuzz/fuzz/${t}_fuzz was not built" >&2; exit 2; }
done
root=$PWD/build-fuzz/fuzz-all
# server_fuzz keeps its databases under this directory, which goes with the run.
store=$(mktemp -d -p "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")" qxns-fuzz-XXXXXX)
trap 'rm -rf "$store"' EXIT
export QXNS_FUZZ_TMPDIR="$store"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

summary=()
status=0
for t in $targets; do
  bin=$PWD/build-fuzz/fuzz/${t}_fuzz
  out=$root/$t
  rm -rf "$out"
  mkdir -p "$out/corpus" "$out/merged" "$out/findings" "$out/logs"
  cp fuzz/corpus/"$t"/* "$out/corpus"/
  echo "== $t: ${seconds}s on $workers workers =="
  (cd "$out/logs" && "$bin" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/findings/" "$out/corpus" >"$out/run.log" 2>&1) || true
  execs=$(cat "$out"/logs/fuzz-*.log | awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
  # Everything the workers found, minimised and loaded by a fresh process: its coverage is the
  # run's.
  "$bin" -merge=1 "$out/merged" "$out/corpus" >"$out/merge.log" 2>&1 || true
  inited=$("$bin" -runs=0 "$out/merged" 2>&1 | grep -m1 'INITED' || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$inited")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$inited")
  files=$(find "$out/merged" -type f | wc -l)
  echo "executions: $execs"
  echo "coverage:   cov ${cov:-?} ft ${ft:-?}"
  echo "corpus:     $files inputs, $(du -sb "$out/merged" | cut -f1) bytes ($(find "$out/corpus" -type f | wc -l) before merging)"
  findings=0
  for pair in crash:crashes leak:leaks timeout:timeouts oom:OOMs; do
    kind=${pair%%:*}
    paths=$(find "$out/findings" -maxdepth 1 -type f -name "$kind-*" | sort)
    n=0
    [ -n "$paths" ] && n=$(wc -l <<<"$paths")
    findings=$((findings + n))
    printf '%-11s %s\n' "${pair#*:}:" "$n"
    if [ -n "$paths" ]; then sed 's/^/  /' <<<"$paths"; fi
  done
  # A worker without final figures did not end by itself (killed, or out of memory beyond what
  # libFuzzer watches): its log says how.
  for log in "$out"/logs/fuzz-*.log; do
    if ! grep -q '^stat::number_of_executed_units:' "$log"; then
      echo "worker ended without its figures: $log"
      findings=$((findings + 1))
    fi
  done
  [ "$findings" -eq 0 ] || status=1
  summary+=("$(printf '%-8s %12s executions  cov %5s  ft %6s  corpus %6s  findings %s' \
    "$t" "$execs" "${cov:-?}" "${ft:-?}" "$files" "$findings")")
done
echo "== summary: ${seconds}s per target on $workers workers =="
printf '%s\n' "${summary[@]}"
exit "$status"
