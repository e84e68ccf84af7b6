#!/usr/bin/env bash
# End to end through a websocket relay: two managed devices (the real
# executable) whose namespaces each reach only a hub namespace holding the
# test relay and the manager (no UDP path between them); the manager names
# each device the other's peer with a "relay_wss" that names the relay by
# host name (each agent's DNS cache resolves it through a test DNS server
# on its side of the hub), and each the other's relay. Once their UDP probes of each other go unanswered, a base
# exchange, ping both ways and a short iperf3 TCP run between the hosts
# behind them, all carried over TLS websockets; then SIGTERM ends both
# cleanly.
# Usage: wsrelay_e2e.sh <hip> <velomar-wsrelay> [velomar-testmgr]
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
  echo "---- relay"
  tail -n 20 "$OVL_DIR/relay.log" 2>/dev/null
  exit 1
}
trap ovl_down EXIT
trap "exit 1" INT TERM

ovl_up_relay "$1" "$2" "${3:-}" || fail "set-up"
# The two sides share no path but the relay.
! ovl_underlay a ping -c 1 -W 1 172.31.253.1 >/dev/null 2>&1 || fail "side a must not reach side b's underlay"
! ovl_underlay b ping -c 1 -W 1 172.31.252.1 >/dev/null 2>&1 || fail "side b must not reach side a's underlay"
echo "ok: no path between the daemons but the relay"

ovl_wait_running 120 || fail "both daemons running"
echo "ok: both daemons running"
# As in the UDP test: the first frames go once both daemons have their
# underlay address, so no association is made before it and readdressed.
ovl_wait_addresses

# Four probe rounds of about 6 s each go by before the websocket is used.
ovl_reach 120 || fail "host a reaches host b through the relay (base exchange)"
for side in a b; do
  grep -q "establishing WebSocket session" "$OVL_DIR/$side/daemon.log" ||
    fail "daemon $side opened a websocket session"
done
echo "ok: base exchange over the relay, host a reaches host b"
for side in a b; do
  grep -q "^asked relay.test" "$OVL_DIR/dns-$side.log" ||
    fail "daemon $side resolved the relay's name through its DNS cache"
done
echo "ok: the relay's name resolved through each agent's DNS cache"

out=$(ovl_ping_both) || fail "$out"
echo "ok: ping both ways"

rate=$(ovl_iperf 2) || fail "$rate"
echo "ok: iperf3 TCP through the relay, $rate Mbit/s"

ovl_stop || fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
