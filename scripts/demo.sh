#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the name server on loopback with a
# database of its own in a temporary directory (removed at the end; the user's default database
# is never opened), and tours the aetns client of the name service: an entry registered, read
# twice in one process (the second time from the entry cache), listed, watched by a second
# client while it is changed and deleted. Then the server is stopped cleanly, and aetns title
# and parse show the AE-title utilities, which need no server.
#
#   QXNS_DEMO_BUILD=DIR scripts/demo.sh   tours with the programs of an existing build tree DIR
#                                         (no installation, no build)
#   QXNS_DEMO_CLUSTER=1 scripts/demo.sh   then also tours two name servers on a three-member
#                                         etcd cluster (scripts/etcd-cluster.sh; its ports must
#                                         be free), data in the tour's directory
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${QXNS_DEMO_BUILD:-}" ]; then
  build=$QXNS_DEMO_BUILD
else
  scripts/deps.sh
  scripts/build.sh normal >/dev/null
  build=build
fi
aetns=$build/tools/aetns/aetns
server_bin=$build/server/qx_nameserver

work=$(mktemp -d)
db=$work/nameserver.db
server_pid=
watch_pid=
cluster_pids=()
cluster_dir=
# cleanup: stops what the tour started (by the pids it recorded) and waits for it, so that the
# server has closed its database before the directory that holds it is removed.
cleanup() {
  local pid
  for pid in "$watch_pid" "$server_pid" "${cluster_pids[@]}"; do
    [[ "$pid" =~ ^[0-9]+$ && "$pid" -gt 1 ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -z "$cluster_dir" ] || scripts/etcd-cluster.sh stop "$cluster_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

run() { echo "\$ aetns $*"; "$aetns" "$@"; echo; }
# run_status: the same for a command that is expected to fail; shows its exit status.
run_status() {
  echo "\$ aetns $*"
  local rc=0
  "$aetns" "$@" 2>&1 || rc=$?
  echo "(exit status $rc)"
  echo
}

# wait_for FILE TEXT: waits up to 20 s for TEXT to appear in FILE.
wait_for() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_watch OUT ARGS...: aetns watch ARGS in the background, its output to OUT, once it watches.
start_watch() {
  local out=$1
  shift
  echo "\$ aetns watch $* &"
  "$aetns" watch "$@" > "$out" 2>&1 &
  watch_pid=$!
  wait_for "$out" "^watching" || { cat "$out" >&2; exit 1; }
}

# end_watch OUT WHO: waits (20 s at most) for the watch to end and shows what WHO printed.
end_watch() {
  for _ in $(seq 200); do kill -0 "$watch_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$watch_pid" || true
  watch_pid=
  echo "$2 printed:"
  sed 's/^/  | /' "$1"
  echo
}

# start_server PORT: starts qx_nameserver on 127.0.0.1:PORT with the tour's database and waits
# for its "listening on" line; fails when it exits first (the port is taken, say).
start_server() {
  : > "$work/server.out"
  "$server_bin" --listen 127.0.0.1 --port "$1" --db "$db" > "$work/server.out" 2> "$work/server.err" &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q "listening on" "$work/server.out" && return 0
    kill -0 "$server_pid" 2>/dev/null || { server_pid=; return 1; }
    sleep 0.1
  done
  return 1
}

echo "== the name server"
if ! start_server 5581; then
  # Only a port in use is worth another try; any other failure would fail on any port.
  grep -q "Address already in use" "$work/server.err" || { cat "$work/server.err" >&2; exit 1; }
  echo "(port 5581 is taken: the server picks a free port)"
  start_server 0 || { cat "$work/server.err" >&2; exit 1; }
fi
cat "$work/server.out"
port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/server.out")
# Every aetns below finds the server through QX_NS_ADDRESS (or --server 127.0.0.1:$port).
export QX_NS_ADDRESS=127.0.0.1:$port
echo

echo "== the name server's own entry, found by start-up; then a new entry"
run get qx_nameserver:0
run set qx_datasrv:1 --address 127.0.0.1:7001 --mpa 127.0.0.1:7002

echo "== two gets in one process: the second is answered by the entry cache"
run get qx_datasrv:1 --repeat 2

echo "== listing: the data servers of this installation, and the name servers by their last arcs"
run list qx_datasrv:-1
run list 2.40.3.0 --suffix

echo "== a second client watches while the entry is changed and deleted"
start_watch "$work/watch.out" --count 2
run set qx_datasrv:1 --address 127.0.0.1:7003 --volatile
run delete qx_datasrv:1
end_watch "$work/watch.out" "the watching client"
run_status get qx_datasrv:1

echo "== operating it: a batch over one connection, the figures, every entry, a backup while it serves"
echo "\$ printf 'set qx_datasrv:2 --address 127.0.0.1:7021\\nget qx_datasrv:2\\nget qx_datasrv:3\\n' | aetns -"
printf 'set qx_datasrv:2 --address 127.0.0.1:7021\nget qx_datasrv:2\nget qx_datasrv:3\n' | "$aetns" - 2>/dev/null || true
echo
run status
run export
echo "\$ qx_nameserver backup --db $db --to $work/backup.db"
"$server_bin" backup --db "$db" --to "$work/backup.db"
echo
echo "(the server's log, on standard error:)"
sed 's/^/  | /' "$work/server.err"
echo

echo "== stopping the name server (SIGTERM: it commits what is pending and exits 0)"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "qx_nameserver exited with $status"
echo

echo "== AE titles without the name server"
run title qx_nameserver --host 192.168.1.10 --version 2.40 --instance 0
run parse 1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0
run title qx_infosrv --host 10.0.0.7 --version 2.40 --instance -1 --json
run parse 1.3.6.1.4.1.99917.2.2.2.14.10.0.0.7.2.40.1.0 --json

[ "${QXNS_DEMO_CLUSTER:-0}" = 1 ] || exit 0
echo "== several name servers on one etcd cluster"
cluster_dir=$work/etcd
endpoints=$(scripts/etcd-cluster.sh start "$cluster_dir")
echo "etcd members: $endpoints"
ports=()
for instance in 0 1; do
  out=$work/cluster$instance.out
  "$server_bin" --listen 127.0.0.1 --port 0 --store etcd --etcd "$endpoints" --instance "$instance" \
    --lease-ttl 2 > "$out" 2> "$work/cluster$instance.err" &
  cluster_pids+=($!)
  wait_for "$out" "listening on" || { cat "$work/cluster$instance.err" >&2; exit 1; }
  cat "$out"
  ports+=("$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$out")")
done
a=127.0.0.1:${ports[0]}
b=127.0.0.1:${ports[1]}
export QX_NS_ADDRESS=$a,$b
echo
start_watch "$work/cwatch.out" --count 2 --server "$b"
run set qx_datasrv:2 --address 127.0.0.1:7011 --server "$a"
run get qx_datasrv:2 --server "$b"
run set qx_datasrv:3 --address 127.0.0.1:7012 --volatile --server "$a"
# The titles in full: a label is composed at start-up, which finds this host's name server by
# the entry of instance 0, and that one is about to go.
t2=$("$aetns" get qx_datasrv:2 --json --server "$b" | sed -n 's/.*"title":"\([0-9.]*\)".*/\1/p')
t3=$("$aetns" get qx_datasrv:3 --json --server "$b" | sed -n 's/.*"title":"\([0-9.]*\)".*/\1/p')
end_watch "$work/cwatch.out" "the client of the other name server"
echo "== the first name server dies (SIGKILL): its volatile entry goes with its lease (2 s)"
kill -KILL "${cluster_pids[0]}"
wait "${cluster_pids[0]}" 2>/dev/null || true
sleep 3
run_status get "$t3" --server "$b"
run get "$t2" --server "$b"
echo "== an application given both servers goes on with the second"
run get "$t2"
