#!/usr/bin/env bash
# Sources the bash completion of aetns and checks what it offers for a table of command lines,
# once on its own and once over the bash-completion library when that is installed.
#   completion_test.sh COMPLETION_FILE AETNS
set -u
completion=$1
aetns=$2
failures=0

# expect LINE WANT: completing at the end of LINE (words split at blanks; a trailing blank
# starts an empty word) offers exactly the blank-separated WANT, in any order.
expect() {
  local line=$1 want=$2
  local -a words
  read -ra words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  words[0]=$aetns
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE="${words[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _aetns aetns "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  local sorted
  sorted=$(printf '%s\n' $want | sed '/^$/d' | sort | tr '\n' ' ')
  if [[ $got != "$sorted" ]]; then
    echo "FAIL ($mode): '$line' offered [$got], expected [$sorted]"
    failures=$((failures + 1))
  fi
}

run_cases() {
  local net="--server --timeout --json --help"
  expect "aetns " "get set add delete list watch title parse serve export import status -"
  expect "aetns de" "delete"
  expect "aetns --server 127.0.0.1:1 --json li" "list"
  expect "aetns --server=127.0.0.1:1 w" "watch"
  expect "aetns --" "--server --timeout --json --help --version"
  expect "aetns --server " ""
  expect "aetns get --r" "--repeat"
  expect "aetns set qx_datasrv:1 --" "--address --mpa --volatile $net"
  expect "aetns add X --address 127.0.0.1:1 --m" "--mpa"
  expect "aetns --timeout 5 watch --" "--count --stats $net"
  expect "aetns list 1.3 --s" "--suffix --server"
  expect "aetns title qx_nameserver --" "--host --version --instance --json --help"
  expect "aetns parse --" "--json --help"
  expect "aetns serve --max-c" "--max-clients"
  expect "aetns serve --store " "sqlite etcd"
  expect "aetns serve --port " ""
  expect "aetns get --repeat " ""
  expect "aetns - --" "--help"
  # TITLE: the registered labels as LABEL: (a label with a blank is left out); title: LABEL.
  expect "aetns get qx_datas" "qx_datasrv:"
  expect "aetns delete qx_evt" "qx_evt: qx_evt_reg: qx_evt_agent:"
  expect "aetns get qx_datasrv:" ""
  expect "aetns title qx_names" "qx_nameserver"
  expect "aetns title qx_alert" ""
  # A command this file does not know: its options are read from its --help.
  expect "aetns frobnicate --h" ""
}

mode=alone
# shellcheck source=/dev/null
source "$completion"
run_cases

lib=/usr/share/bash-completion/bash_completion
if [[ -r $lib ]]; then
  mode=bash-completion
  # shellcheck source=/dev/null
  source "$lib"
  source "$completion"
  unset _aetns_label_cache
  run_cases
fi

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion ok ($mode)"
