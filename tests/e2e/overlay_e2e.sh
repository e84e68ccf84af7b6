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
# Another user, on the same device, is told what it may not read instead
# of being shown a device with no identity.
out=$(nsenter --target "${OVL_PID[a]}" --mount --net setpriv --reuid=65534 --regid=65534 --clear-groups \
  env "$OVL_DEVICE_ENV" "$OVL_BIN" -s -c -- status)
rc=$?
[ "$rc" = 255 ] || fail "status as another user exits $rc: $out"
echo "$out" | ovl_grep_q "you lack the right to read .*Run velsh as root or as the service's user." ||
  fail "status as another user: $out"
echo "ok: status as another user names what it may not read"

ovl_stop || fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
