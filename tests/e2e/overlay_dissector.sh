#!/usr/bin/env bash
# The control packets on the wire, as an outside tool reads them. Two
# daemons run a base exchange, a rekey by UPDATE (short SA lifetimes) and,
# when the next rekey goes unanswered, a CLOSE; the underlay is captured
# throughout and tshark's HIP dissector decodes the capture.
# Shows: I1, R1, I2, R2, UPDATE and CLOSE are each there and decoded as
# HIP, and no packet carries a malformed mark or an expert error.
# Usage: overlay_dissector.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, iperf3, tshark or python3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=overlay_cases.sh
source "$here/overlay_cases.sh"
ovc_require

SA_LIFETIME=${SA_LIFETIME:-15}
export OVL_HIP_CONF="sa_lifetime=$SA_LIFETIME"

ovc_up "$@"
capture=$OVC_CAPTURE
ovl_reach 30 || ovc_fail "host a reaches host b through the overlay (base exchange)"
ovc_traffic "after the base exchange" 100

# Only an outbound SA's expiry starts a rekey, and its jitter may put that
# as late as twice the lifetime.
rekey_by=$(($(ovc_latest_expiry "$SA_LIFETIME") + 30))
ovc_wait_rekey "$rekey_by" || ovc_fail "a rekey by UPDATE within $rekey_by s"
echo "ok: rekeyed by UPDATE"

# With daemon b frozen, a's next rekey UPDATE goes unanswered: a closes the
# association, and its CLOSE is on the wire.
ovl_signal STOP "${OVL_PID[b]}"
closed=0
for _ in $(seq 1 $(((SA_LIFETIME + 60) * 10))); do
  if grep -q "UPDATE not acknowledged" "$OVL_DIR/a/daemon.log"; then
    closed=1
    break
  fi
  sleep 0.1
done
sleep 1
ovl_signal CONT "${OVL_PID[b]}"
[ $closed -eq 1 ] || ovc_fail "daemon a closed the association whose UPDATE went unanswered"
ovc_capture_stop
echo "ok: an unanswered UPDATE closed the association"

decoded=$(tshark -n -r "$capture" -d udp.port==10500,hip -Y hip -T fields -E separator="|" -E aggregator=, \
  -e frame.number -e hip.packet_type -e _ws.malformed -e _ws.expert.severity 2>"$OVL_DIR/tshark-read.log") ||
  ovc_fail "tshark reads the capture: $(cat "$OVL_DIR/tshark-read.log")"
echo "$decoded" | sed 's/^/  /'
for type in 1 2 3 4 16 18; do
  echo "$decoded" | awk -F"|" -v t="$type" '$2 == t' | ovl_grep_q . ||
    ovc_fail "the capture holds HIP packets of type $type, decoded as such"
done
# Expert severities: 0x00800000 is an error, as a malformed mark is.
bad=$(echo "$decoded" | awk -F"|" '$3 != "" || $4 ~ /8388608|0x00800000/')
[ -z "$bad" ] || ovc_fail "packets marked malformed or with expert errors:
$bad
$(tshark -n -r "$capture" -d udp.port==10500,hip -V -Y '_ws.malformed || _ws.expert.severity >= 0x00800000' 2>&1 | head -n 120)"
echo "ok: I1, R1, I2, R2, UPDATE and CLOSE decoded by tshark's HIP dissector, no malformed marks"

ovl_stop || ovc_fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
