#!/usr/bin/env bash
# Four TCP streams from host a to host b through daemons with four I/O
# workers each, captured on a's underlay. One peer's datagrams reach one
# socket of b: one worker reads them all, the others help open them and
# write the flows' frames to the TAP device.
# Shows: the hosts' TCP sees no reordering (the sender's reordering
# counters stay where they were), no ESP sequence number of the stream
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

capture="$OVL_DIR/streams.pcap"
ovc_capture_start "$capture" || ovc_fail "capture starts"
ovl_iperf_server
out=$(ovl_host a timeout 90 iperf3 -c "$OVL_HOST_B" -n 64M -P 4 -J) ||
  { kill "$OVL_IPERF_PID" 2>/dev/null; ovc_fail "four streams of 64 MB in all: $out"; }
wait "$OVL_IPERF_PID"
sleep 0.5
ovc_capture_stop

reorder_after=$(tcp_ext a "$reorder")
retrans_after=$(tcp_ext a '^TCPLostRetransmit$|^TCPFastRetrans$')
echo "  sender's TCP: reordering seen $((reorder_after - reorder_before)) times," \
  "$((retrans_after - retrans_before)) fast or lost retransmissions"
[ "$reorder_after" = "$reorder_before" ] ||
  ovc_fail "host a's TCP saw reordering: $reorder_before -> $reorder_after"
echo "ok: four streams of 64 MB, and the sender's TCP saw no reordering"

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
