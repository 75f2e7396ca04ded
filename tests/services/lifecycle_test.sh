#!/usr/bin/env bash
# Runs scripts/test-services in a private folder: start, start again (the first servers must be
# gone), kill the servers and start again (nothing of the killed run may stay), stop (every recorded server and anything naming the folder must be gone, the folder too),
# and checks that a folder the script did not make is refused and left as it was.
# Usage: lifecycle_test.sh path/to/scripts/test-services
set -uo pipefail
script=$1
base=$(mktemp -d /tmp/tessary-lifecycle.XXXXXX)
chmod 711 "$base"  # servers run as their own users and must reach their folders below
export TESSARY_SERVICES_DIR=$base/services
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
cleanup() { "$script" stop >/dev/null 2>&1; rm -rf "$base"; }
trap cleanup EXIT

proc_start() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# "name pid start" lines of the recorded servers that are still running.
live_servers() {
  local name pid start
  while read -r name pid start; do
    [ "$(proc_start "$pid" 2>/dev/null)" = "$start" ] && echo "$name $pid $start"
  done <"$1"
}

# The database servers, sshd, the Secret Service's bus and keyring, and the in-test servers.
expected_servers=19
expect_all_live() { # pids-file
  local n
  n=$(live_servers "$1" | wc -l)
  [ "$n" -eq "$expected_servers" ] \
    || fail "expected $expected_servers running servers, found $n: $(live_servers "$1" | tr '\n' ';')"
}

# start
"$script" start >"$base/start1.log" 2>&1 || { cat "$base/start1.log" >&2; fail "first start failed"; exit 1; }
[ -s "$TESSARY_SERVICES_DIR/services.env" ] || fail "start wrote no env file"
cp "$TESSARY_SERVICES_DIR/pids" "$base/pids1"
expect_all_live "$base/pids1"

# start again in the same folder: the earlier servers end first
"$script" start >"$base/start2.log" 2>&1 || { cat "$base/start2.log" >&2; fail "second start failed"; exit 1; }
cp "$TESSARY_SERVICES_DIR/pids" "$base/pids2"
left=$(live_servers "$base/pids1")
[ -z "$left" ] || fail "a second start left the first servers running: $left"
expect_all_live "$base/pids2"

# the servers die without a stop (as when a run is killed): a start in their folder must end
# whatever they left running, not only what the pid file still names
folder_pids() {
  local f
  for f in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$f/cmdline" | grep -qF "$TESSARY_SERVICES_DIR/" && echo "${f#/proc/}"
  done
}
while read -r name pid start; do
  [ "$(proc_start "$pid" 2>/dev/null)" = "$start" ] && kill -KILL "$pid"
done <"$base/pids2"
sleep 1
before=$(folder_pids | sort)
"$script" start >"$base/start3.log" 2>&1 || { cat "$base/start3.log" >&2; fail "start after killed servers failed"; exit 1; }
cp "$TESSARY_SERVICES_DIR/pids" "$base/pids3"
expect_all_live "$base/pids3"
still=$(comm -12 <(echo "$before") <(folder_pids | sort) | grep -v '^$')
[ -z "$still" ] || fail "a start left the killed run's processes running: $(for p in $still; do tr '\0' ' ' </proc/$p/cmdline; echo; done)"
cp "$base/pids3" "$base/pids2"

# stop
"$script" stop >"$base/stop.log" 2>&1 || { cat "$base/stop.log" >&2; fail "stop failed"; }
left=$(live_servers "$base/pids2")
[ -z "$left" ] || fail "stop left servers running: $left"
others=$(ps -eo pid=,args= | grep -F "$TESSARY_SERVICES_DIR" | grep -v -e grep -e lifecycle_test)
[ -z "$others" ] || fail "stop left processes that name the folder: $others"
[ ! -e "$TESSARY_SERVICES_DIR" ] || fail "stop left $TESSARY_SERVICES_DIR"
"$script" stop >/dev/null 2>&1 || fail "stop with nothing running failed"

# a folder that start did not make is refused, and neither start nor stop touch it
foreign=$base/foreign
mkdir "$foreign" && echo keep >"$foreign/file"
TESSARY_SERVICES_DIR=$foreign "$script" start >"$base/foreign.log" 2>&1 && fail "start used a foreign folder"
TESSARY_SERVICES_DIR=$foreign "$script" stop >>"$base/foreign.log" 2>&1 && fail "stop accepted a foreign folder"
[ "$(cat "$foreign/file" 2>/dev/null)" = keep ] || fail "start or stop changed a foreign folder"
grep -q "not made by this script" "$base/foreign.log" || fail "no clear refusal: $(cat "$base/foreign.log")"

[ $status -eq 0 ] && echo "test-services lifecycle: ok"
exit $status
