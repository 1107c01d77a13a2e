#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh            -> build/        (RelWithDebInfo)
#   scripts/build.sh sanitize   -> build-san/    (AddressSanitizer + UndefinedBehaviorSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
case "$kind" in
  normal)   dir=build;     extra=() ;;
  sanitize) dir=build-san; extra=(-DQXNS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQXNS_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind' (normal or sanitize)" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DQXNS_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
