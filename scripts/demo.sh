#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows the AE-title tool at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh normal >/dev/null
aetns=build/tools/aetns/aetns
run() { echo "\$ aetns $*"; "$aetns" "$@"; echo; }
run title qx_nameserver --host 192.168.1.10 --version 2.40 --instance 0
run parse 1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0
run title qx_infosrv --host 10.0.0.7 --version 2.40 --instance -1 --json
run parse 1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7.2.40.1.0 --json
