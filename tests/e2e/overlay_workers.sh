#!/usr/bin/env bash
# Four TCP streams from host a to host b through daemons with four I/O
# workers each, captured on a's underlay. One peer's datagrams reach one
# socket of b: one worker reads them all, the others help open them and
# write the flows' frames to the TAP device.
# Shows: the overlay reorders nothing (each stream's segments leave b's TAP
# device in the order a's daemon read them from its own), no ESP sequence number of the stream
# leaves twice, each trails the highest sent before it by less than the
# anti-replay window (workers seal and send side by side), and b refuses
# no datagram.
# Usage: overlay_workers.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, iperf3, tshark or python3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=overlay_cases.sh
source "$here/overlay_cases.sh"
ovc_require

export OVL_DP_CONF='{"io_worker":{"count":4}}'
# The hosts' path through the overlay fits the underlay: no IP fragments.
export OVL_HIP_CONF="overlay_mtu=1400"

ovc_up "$@"
ovc_capture_stop  # the stream gets a capture of its own
ovl_reach 30 || ovc_fail "host a reaches host b through the overlay (base exchange)"
for side in a b; do ovl_attach_host "$side" || ovc_fail "host $side attached"; done

# The sum of a host's TCP extension counters whose names match $2.
tcp_ext() {
  ip netns exec "$(ovl_ns h "$1")" awk -v want="$2" '/^TcpExt:/ {
      if (!n++) { for (i = 2; i <= NF; ++i) name[i] = $i }
      else { for (i = 2; i <= NF; ++i) if (name[i] ~ want) sum += $i } }
    END { print sum + 0 }' /proc/net/netstat
}
reorder='^TCP(SACK|TS|Reno|FACK)Reorder$'
reorder_before=$(tcp_ext a "$reorder")
retrans_before=$(tcp_ext a '^TCPLostRetransmit$|^TCPFastRetrans$')
drops_before=$(ovc_col b decrypt_engine drop_pkts) || ovc_fail "b's decrypt_engine table"

# The streams' data segments where the overlay takes them (a's TAP device)
# and where it hands them over (b's): the hosts' veth pairs and bridges
# reorder now and then under load, outside the overlay, and their order is
# not the overlay's. The sender's reordering counters are no verdict either:
# under heavy loss its SACK blocks, which name only the newest holes, tell
# it of old arrivals late, and it counts those as reordering.
TAP_CAPTURE_PIDS=()
tap_capture_start() {  # side file
  local side=$1 log="$OVL_DIR/tap-$1-capture.log" pid=${OVL_PID[$1]:-} answer pg tap _
  : >"$log"
  answer=$(ovl_ask "$side" get_port_groups 2>/dev/null) || return 1
  pg=$(echo "$answer" | grep -o '"ovl_ns":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  tap=$(echo "$answer" | grep -o '"tap_device":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  [ -n "$pid" ] && [ -n "$pg" ] && [ -n "$tap" ] || { echo "no port group of $side: $answer"; return 1; }
  # The port group's namespace is registered in the device's own mounts.
  nsenter -t "$pid" -m -n ip netns exec "$pg" dumpcap -q -i "$tap" -s 128 -B 64 -P -w "$2" \
    -f "tcp dst port 5201 and src host $OVL_HOST_A" >"$log" 2>&1 &
  TAP_CAPTURE_PIDS+=($!)
  for _ in $(seq 1 200); do
    grep -q "Capturing on" "$log" && return 0
    ovl_child "${TAP_CAPTURE_PIDS[-1]}" || break
    sleep 0.1
  done
  cat "$log"
  return 1
}
tap_captures_stop() {
  local pid
  for pid in "${TAP_CAPTURE_PIDS[@]}"; do ovl_signal TERM "$pid"; wait "$pid" 2>/dev/null; done
  TAP_CAPTURE_PIDS=()
}
trap 'tap_captures_stop; ovc_cleanup' EXIT
tap_capture_start a "$OVL_DIR/tap-a.pcap" || ovc_fail "capture on a's TAP device starts"
tap_capture_start b "$OVL_DIR/tap-b.pcap" || ovc_fail "capture on b's TAP device starts"

capture="$OVL_DIR/streams.pcap"
ovc_capture_start "$capture" || ovc_fail "capture starts"
ovl_iperf_server
out=$(ovl_host a timeout 90 iperf3 -c "$OVL_HOST_B" -n 64M -P 4 -J) ||
  { ovl_signal TERM "$OVL_IPERF_PID"; ovc_fail "four streams of 64 MB in all: $out"; }
wait "$OVL_IPERF_PID"
sleep 0.5
ovc_capture_stop
tap_captures_stop

reorder_after=$(tcp_ext a "$reorder")
retrans_after=$(tcp_ext a '^TCPLostRetransmit$|^TCPFastRetrans$')
echo "  sender's TCP: reordering seen $((reorder_after - reorder_before)) times," \
  "$((retrans_after - retrans_before)) fast or lost retransmissions"

# Each segment b's daemon wrote is found among those a's daemon read, by its
# stream, its timestamp and the bytes it holds (a reads super-frames that
# the overlay cuts; a retransmission carries a later timestamp); the ones
# found must come in the order they were read. A segment a capture lost
# proves nothing.
segments() {
  tshark -n -r "$1" -Y "tcp.len > 0" -T fields -E separator="|" \
    -e tcp.srcport -e tcp.seq_raw -e tcp.len -e tcp.options.timestamp.tsval
}
for side in a b; do
  segments "$OVL_DIR/tap-$side.pcap" >"$OVL_DIR/tap-$side.txt" 2>"$OVL_DIR/tap-$side.err" ||
    ovc_fail "$side's TAP capture read: $(head -n 3 "$OVL_DIR/tap-$side.err")"
done
order=$(python3 "$here/../support/stream_order.py" "$OVL_DIR/tap-a.txt" "$OVL_DIR/tap-b.txt" 2>&1)
echo "  $order"
echo "$order" | ovl_grep_q "^ok " || ovc_fail "the streams' order from a's TAP device to b's"
echo "ok: four streams of 64 MB, each segment left b's TAP device in the order a's daemon read it"

verdict=$(tshark -n -r "$capture" -d udp.port==10500,udpencap -Y "udp.port == 10500 && esp && ip.src == $OVL_UL_A" \
  -T fields -E separator="|" -e esp.spi -e esp.sequence 2>&1 | python3 -c '
import sys
from collections import Counter, defaultdict
seqs = defaultdict(list)
for line in sys.stdin:
    f = line.strip().split("|")
    if len(f) == 2 and f[0] and f[1]:
        seqs[int(f[0], 16)].append(int(f[1]))
if not seqs:
    sys.exit("no ESP datagrams from a")
spi, s = max(seqs.items(), key=lambda kv: len(kv[1]))
errors = []
dup = [k for k, n in Counter(s).items() if n > 1]
if dup:
    errors.append(f"{len(dup)} sequence numbers sent twice, e.g. {dup[:5]}")
# A number missing from the capture proves nothing: at this rate the
# capture itself may lose some.
# How far each datagram trails the highest number sent before it: the
# anti-replay window of b reaches 960 back.
high, behind = 0, 0
for x in s:
    behind = max(behind, high - x)
    high = max(high, x)
if behind >= 960:
    errors.append(f"a datagram left {behind} behind the highest before it")
print("\n".join(errors) if errors else f"ok {len(s)} datagrams of SPI {spi:#x}, at most {behind} behind")
')
echo "  $verdict"
echo "$verdict" | ovl_grep_q "^ok " || ovc_fail "sequence numbers of a's stream"
echo "ok: no sequence number left twice, each inside the anti-replay window"

drops_after=$(ovc_col b decrypt_engine drop_pkts) || ovc_fail "b's decrypt_engine table"
[ "$drops_after" = "$drops_before" ] || ovc_fail "b refused datagrams: drop_pkts $drops_before -> $drops_after"
echo "ok: b opened every datagram"

ovl_stop || ovc_fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
