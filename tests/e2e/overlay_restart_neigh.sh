#!/usr/bin/env bash
# Both devices restarted while their hosts keep each other's neighbour
# entries, as a service manager restarts the daemon on a host: the mount
# namespaces outlive the daemons (OVL_KEEP_MOUNTS, tools/overlay-ns.sh), so
# the port groups, the hosts' links and their neighbour tables stay. The new
# daemons start with empty MAC tables and no host broadcasts, yet host a
# must reach host b within 15 s of both running again: first with live
# entries (kept reachable through the restart), then with permanent ones,
# then with b alone restarted. Each restart is SIGTERM, as a unit's restart
# sends, then a new start.
# Usage: overlay_restart_neigh.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root or nsenter.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v nsenter >/dev/null; then
  echo "needs root and nsenter: skipped"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  local side
  for side in a b; do
    echo "---- host $side neighbours"
    ovl_host "$side" ip neigh show dev eth0 2>&1
  done
  ovl_tail_logs 80
  exit 1
}
trap ovl_down EXIT
trap "exit 1" INT TERM

OVL_KEEP_MOUNTS=1
ovl_up "$@" || fail "set-up"
ovl_wait_running 120 || fail "both daemons running"
ovl_reach 30 || fail "host a reaches host b through the overlay (base exchange)"
echo "ok: base exchange, host a reaches host b"

mac_of() {  # side
  ovl_host "$1" cat /sys/class/net/eth0/address
}
mac_a=$(mac_of a)
mac_b=$(mac_of b)

# Each host's entry for the other in the given state.
hold_entries() {  # nud state
  ovl_host a ip neigh replace "$OVL_HOST_B" lladdr "$mac_b" dev eth0 nud "$1" &&
    ovl_host b ip neigh replace "$OVL_HOST_A" lladdr "$mac_a" dev eth0 nud "$1"
}

# The time in tenths of a second.
now() {
  local t=${EPOCHREALTIME/./}
  echo $((t / 100000))
}
tenths() {  # from to
  local d=$(($2 - $1))
  echo "$((d / 10)).$((d % 10))"
}

# Host a pings host b once a second until the first answer; fails after
# $1 seconds.
first_reply() {  # limit
  local from=$SECONDS
  while [ $((SECONDS - from)) -lt "$1" ]; do
    ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 && return 0
  done
  return 1
}

restart() {  # side...
  local side
  ovl_term "$@" || fail "SIGTERM ends daemon(s) $*"
  for side in "$@"; do
    ovl_host "$side" ip link show eth0 >/dev/null 2>&1 || fail "host $side's link outlives daemon $side"
    ovl_restart "$side"
  done
  ovl_wait_running 120 || fail "both daemons running again"
}

# A live entry goes stale after a random 0.5 to 1.5 times the base time,
# and only then does the host probe and finally broadcast: a long base
# keeps the entries reachable through the restart, as a short one would
# for a host that restarts quickly.
for side in a b; do
  ovl_host "$side" sysctl -qw net.ipv4.neigh.eth0.base_reachable_time_ms=120000 || fail "host $side's neighbour timer"
done

# Both restarted, with live and with permanent entries; then b alone, whose
# peer still knows host b's MAC.
for round in "reachable a b" "permanent a b" "permanent b"; do
  read -r state sides <<<"$round"
  hold_entries "$state" || fail "host entries $state"
  stopped=$(now)
  # shellcheck disable=SC2086 # the sides
  restart $sides
  running=$(now)
  first_reply 15 || fail "host a reaches host b within 15 s of the restarted daemons ($sides) running, $state entries"
  answered=$(now)
  ovl_host a ip neigh show "$OVL_HOST_B" dev eth0 | ovl_grep_q "$mac_b" || fail "host a's entry for host b kept"
  echo "ok: $state entries, $sides restarted: stopped and running again in $(tenths "$stopped" "$running") s," \
    "first reply $(tenths "$running" "$answered") s later"
done
