#!/usr/bin/env bash
# End to end, for real: two managed devices (the executable) on one
# underlay with their test manager, a host behind each one's port group; a
# base exchange, ping and a short iperf3 TCP run between the hosts through
# the overlay, then SIGTERM ends both cleanly.
# Usage: overlay_e2e.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root or iperf3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null; then
  echo "needs root and iperf3: skipped"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  ovl_tail_logs 60
  exit 1
}
trap ovl_down EXIT
trap "exit 1" INT TERM

ovl_up "$@" || fail "set-up"
ovl_wait_running 60 || fail "both daemons running"
echo "ok: both daemons running"

ovl_dataplane_threads a && ovl_dataplane_threads b || fail "both daemons run their data-plane threads"
ovl_wait_addresses
! grep -q "unable to load local HIT" "$OVL_DIR/a/daemon.log" "$OVL_DIR/b/daemon.log" ||
  fail "the protocol engine has its local host identity"

# The first frames start the base exchange; the hosts reach each other once
# it is done.
ovl_reach 30 || fail "host a reaches host b through the overlay (base exchange)"
echo "ok: base exchange, host a reaches host b"

out=$(ovl_ping_both) || fail "$out"
echo "ok: ping both ways"

rate=$(ovl_iperf 2) || fail "$rate"
echo "ok: iperf3 TCP through the overlay, $rate Mbit/s"

# The shell's manager check sees what the agent's session sees: the manager
# asks for the device's certificate.
out=$(ovl_shell a dirigon ping) || fail "dirigon ping fails on a connected device: $out"
echo "$out" | ovl_grep_q "TLS connect (curl): OK" || fail "dirigon ping: $out"
echo "ok: dirigon ping reaches the manager the device is connected to"
# Another user, on the same device, is told what it may not read (or
# write) and nothing else, instead of being shown a device with no
# identity, no profiles, or a manager set ("OK") that did nothing; the
# device stays connected to its manager.
as_nobody() {
  nsenter --target "${OVL_PID[a]}" --mount --net setpriv --reuid=65534 --regid=65534 --clear-groups \
    env "$OVL_DEVICE_ENV" "$OVL_BIN" -s -c -- "$@"
}
managers=$(cat "$OVL_DIR/a/qvl/profiles/default/mapconfig.static")
for command in "status" "profile list" "profile list verbose" "profile activate 1" "dirigon set 192.0.2.9"; do
  # shellcheck disable=SC2086
  out=$(as_nobody $command)
  rc=$?
  [ "$rc" = 255 ] || fail "$command as another user exits $rc: $out"
  [ "$(echo "$out" | wc -l)" = 1 ] || fail "$command as another user says more: $out"
  echo "$out" | ovl_grep_q "^error: you lack the right to \(read\|write\) .*Run velsh as root or as the service's user.$" ||
    fail "$command as another user: $out"
done
[ "$(cat "$OVL_DIR/a/qvl/profiles/default/mapconfig.static")" = "$managers" ] ||
  fail "dirigon set as another user changed the managers"
out=$(ovl_shell a dirigon status)
echo "$out" | ovl_grep_q "^Connection status: Connected" || fail "the device stays connected: $out"
echo "ok: status, profile list, activate and dirigon set as another user name what they may not read"

ovl_stop || fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
