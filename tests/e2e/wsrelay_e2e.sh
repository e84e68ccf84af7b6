#!/usr/bin/env bash
# End to end through a websocket relay: two daemons whose namespaces each
# reach only a hub namespace holding the test relay (no UDP path between
# them), each configured with the other as a peer addressed by its HIT. A
# base exchange, ping both ways and a short iperf3 TCP run between the hosts
# behind them, all carried over TLS websockets; then SIGTERM ends both
# cleanly.
# Usage: wsrelay_e2e.sh <daemon built with the test configuration plug-in> <velomar-wsrelay>
# Exits 77 (skipped) without root, iperf3 or openssl.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null || ! command -v openssl >/dev/null; then
  echo "needs root, iperf3 and openssl: skipped"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  local side
  for side in a b; do
    echo "---- daemon $side (last lines)"
    tail -n 60 "$OVL_DIR/$side/daemon.log" 2>/dev/null
  done
  echo "---- relay"
  tail -n 20 "$OVL_DIR/relay.log" 2>/dev/null
  exit 1
}
trap ovl_down EXIT
trap "exit 1" INT TERM

ovl_up_relay "$1" "$2" || fail "set-up"
# The two sides share no path but the relay.
! ovl_underlay a ping -c 1 -W 1 172.31.253.1 >/dev/null 2>&1 || fail "side a must not reach side b's underlay"
! ovl_underlay b ping -c 1 -W 1 172.31.252.1 >/dev/null 2>&1 || fail "side b must not reach side a's underlay"
echo "ok: no path between the daemons but the relay"

ovl_wait_running 60 || fail "both daemons running"
echo "ok: both daemons running"
# As in the UDP test: the first frames go once both daemons have their
# underlay address, so no association is made before it and readdressed.
for side in a b; do
  for _ in $(seq 1 100); do
    grep -q "Local addresses updated" "$OVL_DIR/$side/daemon.log" && break
    sleep 0.1
  done
done

reached=0
for _ in $(seq 1 40); do
  if ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1; then
    reached=1
    break
  fi
done
[ $reached -eq 1 ] || fail "host a reaches host b through the relay (base exchange)"
for side in a b; do
  grep -q "establishing WebSocket session" "$OVL_DIR/$side/daemon.log" ||
    fail "daemon $side opened a websocket session"
done
echo "ok: base exchange over the relay, host a reaches host b"

out=$(ovl_host a ping -c 5 -i 0.2 -W 2 "$OVL_HOST_B") || fail "ping: $out"
echo "$out" | grep -q " 0% packet loss" || fail "ping lost packets: $out"
out=$(ovl_host b ping -c 3 -i 0.2 -W 2 "$OVL_HOST_A") || fail "ping back: $out"
echo "ok: ping both ways"

ip netns exec "$(ovl_ns h b)" iperf3 -s -1 -B "$OVL_HOST_B" >"$OVL_DIR/iperf3-server.log" 2>&1 &
server=$!
for _ in $(seq 1 50); do
  ovl_host b ss -ltn 2>/dev/null | grep -q ":5201 " && break
  sleep 0.1
done
out=$(ovl_host a timeout 30 iperf3 -c "$OVL_HOST_B" -t 2 -J) || { kill "$server" 2>/dev/null; fail "iperf3: $out"; }
wait "$server"
bits=$(echo "$out" | grep -A8 '"sum_received"' | sed -n 's/.*"bits_per_second":[[:space:]]*\([0-9.e+]*\).*/\1/p' | head -n 1)
awk -v b="${bits:-0}" 'BEGIN { exit !(b > 0) }' || fail "iperf3 moved no data: $out"
echo "ok: iperf3 TCP through the relay, $(awk -v b="$bits" 'BEGIN { printf "%.1f", b / 1e6 }') Mbit/s"

ovl_stop || fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
