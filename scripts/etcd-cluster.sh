#!/usr/bin/env bash
# Runs a three-member etcd cluster on this host's loopback, for trying several name servers on
# one cluster by hand.
#   scripts/etcd-cluster.sh start DIR   starts the members (data, logs and pids under DIR; a DIR
#                                       that holds a stopped cluster's data starts it again) and
#                                       prints the endpoint list once the cluster is healthy
#   scripts/etcd-cluster.sh stop DIR    stops the members that `start DIR` started
# Members m1, m2, m3 listen on 127.0.0.1: clients on 2379, 22379, 32379, peers on 2380, 22380,
# 32380. Needs /usr/bin/etcd (Debian's etcd-server) and etcdctl (etcd-client). The members run
# with --pre-vote (off by default in etcd 3.4): a member cut off from the others then does not
# depose the leader when it is back.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
names=(m1 m2 m3)
client_ports=(2379 22379 32379)
peer_ports=(2380 22380 32380)
endpoints=127.0.0.1:2379,127.0.0.1:22379,127.0.0.1:32379

# member_pid N: the recorded pid of member N when that process still runs etcd on N's data
# directory (a pid the system has since given to another process does not count), else nothing.
member_pid() {
  local f="$dir/${names[$1]}.pid" pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ] && [ -r "/proc/$pid/cmdline" ] || return 0
  { tr '\0' ' ' < "/proc/$pid/cmdline"; } 2>/dev/null | grep -q -- "--data-dir $dir/${names[$1]} " \
    && echo "$pid"
  return 0
}

start() {
  command -v etcd >/dev/null || { echo "$0: etcd not found (apt-get install etcd-server)" >&2; exit 1; }
  local cluster="" i
  for i in 0 1 2; do
    [ -z "$(member_pid $i)" ] || { echo "$0: ${names[$i]} already runs (pid $(member_pid $i))" >&2; exit 1; }
    cluster+="${cluster:+,}${names[$i]}=http://127.0.0.1:${peer_ports[$i]}"
  done
  # Another program on one of the ports would answer the health check in the members' place.
  local port
  for port in "${client_ports[@]}" "${peer_ports[@]}"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$0: port $port of 127.0.0.1 is in use" >&2
      exit 1
    fi
  done
  for i in 0 1 2; do
    local n=${names[$i]}
    setsid etcd --name "$n" --data-dir "$dir/$n" \
      --listen-client-urls "http://127.0.0.1:${client_ports[$i]}" \
      --advertise-client-urls "http://127.0.0.1:${client_ports[$i]}" \
      --listen-peer-urls "http://127.0.0.1:${peer_ports[$i]}" \
      --initial-advertise-peer-urls "http://127.0.0.1:${peer_ports[$i]}" \
      --initial-cluster "$cluster" --initial-cluster-state new \
      --initial-cluster-token qxns-etcd-cluster --pre-vote \
      --logger zap --log-outputs stderr </dev/null >"$dir/$n.log" 2>&1 &
    echo $! >"$dir/$n.pid"
  done
  # Healthy: every member answers and the cluster has a leader (bounded: 30 s).
  local t
  for t in $(seq 1 60); do
    if ETCDCTL_API=3 etcdctl --endpoints="$endpoints" --dial-timeout=1s --command-timeout=1s \
         endpoint health >/dev/null 2>&1; then
      echo "$endpoints"
      return 0
    fi
    for i in 0 1 2; do
      [ -n "$(member_pid $i)" ] || { echo "$0: ${names[$i]} exited; see $dir/${names[$i]}.log" >&2; stop; exit 1; }
    done
    sleep 0.5
  done
  echo "$0: the cluster is not healthy after 30 s; see $dir/m*.log" >&2
  stop
  exit 1
}

stop() {
  local i pid t
  for i in 0 1 2; do
    pid=$(member_pid $i)
    [ -n "$pid" ] && kill -TERM "$pid"
  done
  for i in 0 1 2; do
    for t in $(seq 1 50); do
      [ -n "$(member_pid $i)" ] || break
      sleep 0.1
    done
    pid=$(member_pid $i)
    [ -n "$pid" ] && kill -KILL "$pid"
    rm -f "$dir/${names[$i]}.pid"
  done
  return 0
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
