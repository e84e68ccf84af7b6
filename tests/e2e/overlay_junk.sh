#!/usr/bin/env bash
# Junk on the HIP port. Two managed devices carry traffic between their hosts; a
# stranger on the underlay then sends both of them about 10,000 packets a
# second for 30 s: random bytes, random bytes behind the HIP marker, and
# truncated and bit-flipped copies of the HIP control and ESP packets
# captured during the base exchange and the traffic.
# Shows: both daemons stay up; the association and its SAs are the same
# afterwards; traffic flows again once the flood ends (how soon is printed,
# not bounded); every packet a daemon received was refused and counted in
# its statistics tables; and the refusals were not logged one line per
# packet.
# Usage: overlay_junk.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, iperf3, tshark or python3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=overlay_cases.sh
source "$here/overlay_cases.sh"
ovc_require

FLOOD_RATE=${FLOOD_RATE:-10000}
FLOOD_SECONDS=${FLOOD_SECONDS:-30}

ovc_up "$@"
capture=$OVC_CAPTURE
ovl_reach 30 || ovc_fail "host a reaches host b through the overlay (base exchange)"
ovc_traffic "before the flood"
ovc_capture_stop
kinds=$(python3 "$OVC_TOOL" summary "$capture" | awk '{ print $5 }' | sort | uniq -c | tr '\n' ' ')
echo "captured: $kinds"
for kind in I1 R1 I2 R2 ESP; do
  echo " $kinds " | ovl_grep_q " $kind " || ovc_fail "the capture holds $kind packets: $kinds"
done

# Every refusal of a received packet has a counter: the decryption engine's
# runts, unknown SPIs and refused ICMP reports ("drop_pkts") and failed ESP
# checks, and the protocol thread's refused control packets. (A full
# protocol queue holds the worker back; it drops nothing.)
refusals() {
  local side=$1 total=0 n spec
  for spec in decrypt_engine:runt_pkts decrypt_engine:drop_pkts decrypt_engine:dropped_pkts \
    hip_proto:rx_hdr_errors hip_proto:rx_no_assoc hip_proto:rx_refused; do
    n=$(ovc_col "$side" "${spec%%:*}" "${spec#*:}") || { echo "no column $spec" >&2; return 1; }
    total=$((total + n))
  done
  echo "$total"
}
received() {
  ovc_col "$1" decrypt_engine rx_pkts
}
# Datagrams the kernel dropped before the daemon could read them.
kernel_drops() {
  ovl_underlay "$1" cat /proc/net/snmp | awk '$1 == "Udp:" && $2 ~ /^[0-9]/ { print $6 }'
}

declare -A rx0 ref0 kd0 lines0 snap0
for side in a b; do
  rx0[$side]=$(received "$side") || ovc_fail "daemon $side: decrypt_engine rx_pkts"
  ref0[$side]=$(refusals "$side") || ovc_fail "daemon $side: the refusal counters"
  kd0[$side]=$(kernel_drops "$side")
  lines0[$side]=$(wc -l <"$OVL_DIR/$side/daemon.log")
  snap0[$side]=$(ovc_assoc_snapshot "$side")
done

echo "flood: $FLOOD_RATE packets/s for $FLOOD_SECONDS s from $OVL_UL_X to both daemons"
flood=$(ovl_third python3 "$OVC_TOOL" flood "$capture" --to "$OVL_UL_A,$OVL_UL_B" \
  --rate "$FLOOD_RATE" --seconds "$FLOOD_SECONDS") || ovc_fail "the flood: $flood"
flood_end=$(date +%s.%N)
echo "$flood" | tr '\n' ' '
echo

# Traffic flows again once the flood ends: a quick series of pings started
# then is answered. How soon is a speed figure, printed only: on a loaded
# machine the wall time says more about the other processes than about the
# daemons.
out=$(ovl_host a ping -D -n -c 30 -i 0.1 -W 5 "$OVL_HOST_B" 2>&1)
first=$(echo "$out" | sed -n 's/^\[\([0-9.]*\)\].*icmp_seq=.*time=.*/\1/p' | head -n 1)
[ -n "$first" ] || ovc_fail "no answer to ping after the flood: $out"
echo "ok: traffic resumed $(awk -v f="$first" -v e="$flood_end" 'BEGIN { printf "%.2f", f - e }') s after the flood"

for side in a b; do
  ovl_alive "$side" || ovc_fail "daemon $side survived the flood"
done
echo "ok: both daemons up"

for side in a b; do
  [ "$(ovc_assoc_snapshot "$side")" = "${snap0[$side]}" ] ||
    ovc_fail "daemon $side: association and SAs unchanged; before:
${snap0[$side]}
after:
$(ovc_assoc_snapshot "$side")"
done
echo "ok: the association and its SAs survived on both sides"

for side in a b; do
  addr=$OVL_UL_A
  [ "$side" = b ] && addr=$OVL_UL_B
  sent=$(echo "$flood" | awk -v a="$addr" '$1 == "sent" && $2 == a { print $3 }')
  rx=$(($(received "$side") - rx0[$side]))
  ref=$(($(refusals "$side") - ref0[$side]))
  kd=$(($(kernel_drops "$side") - kd0[$side]))
  lines=$(($(wc -l <"$OVL_DIR/$side/daemon.log") - lines0[$side]))
  echo "daemon $side: sent ${sent:-0}, received $rx, kernel dropped $kd, refusals counted $ref, log lines $lines"
  [ -n "$sent" ] && [ "$sent" -gt 0 ] || ovc_fail "no junk sent to daemon $side"
  # What the kernel could not queue for the daemon never reached it.
  [ $((rx + kd)) -ge $((sent * 9 / 10)) ] || ovc_fail "daemon $side received $rx + $kd of $sent"
  # Not refused: the ping series above, and the odd copy whose flipped bits
  # left it a valid packet (an I1 answered with an R1).
  [ "$ref" -ge $((rx - rx / 100 - 100)) ] ||
    ovc_fail "daemon $side counted $ref refusals for $rx received junk packets"
  [ "$lines" -le $((rx / 100 + 200)) ] ||
    ovc_fail "daemon $side wrote $lines log lines for $rx junk packets; the most frequent:
$(tail -n "$lines" "$OVL_DIR/$side/daemon.log" | sed 's/[0-9a-f:.x]\{4,\}/#/g' | sort | uniq -c | sort -rn | head -n 15)"
done
echo "ok: every junk packet refused and counted, the refusals not logged one per packet"

ovc_traffic "after the flood"
ovl_stop || ovc_fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
