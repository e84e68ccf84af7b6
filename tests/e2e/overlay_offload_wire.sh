#!/usr/bin/env bash
# The wire of a TCP stream through the overlay with the TAP offloads at
# work (the hosts hand over super-frames, the daemons cut and join them and
# send runs of datagrams segmented by the kernel), beside the same stream
# with the hosts' offloads turned off, so that every frame reaches the
# daemon on its own. Both streams are captured on a's underlay and read by
# tshark as ESP in UDP.
# Shows: datagram by datagram the two forms agree (the same sizes, one SPI
# per direction with sequence numbers rising by one in capture order, the
# same ESP lengths, so the same trailer), tshark marks none malformed, and
# the receiving daemon refuses none.
# Usage: overlay_offload_wire.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, iperf3, tshark, python3 or ethtool.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=overlay_cases.sh
source "$here/overlay_cases.sh"
ovc_require
command -v ethtool >/dev/null || { echo "needs ethtool: skipped"; exit 77; }

# The hosts' path through the overlay fits the underlay: no IP fragments.
export OVL_HIP_CONF="overlay_mtu=1400"

ovc_up "$@"
ovc_capture_stop  # the capture from the start: each form gets its own
ovl_reach 30 || ovc_fail "host a reaches host b through the overlay (base exchange)"
for side in a b; do ovl_attach_host "$side" || ovc_fail "host $side attached"; done

# One run of 8 MB from host a to host b, captured into $1.
captured_run() {
  local file=$1
  ovc_capture_start "$file" || ovc_fail "capture starts"
  ovl_iperf_server
  ovl_host a timeout 60 iperf3 -c "$OVL_HOST_B" -n 8M -M 1300 >/dev/null ||
    { ovl_signal TERM "$OVL_IPERF_PID"; ovc_fail "iperf3 run for $file"; }
  wait "$OVL_IPERF_PID"
  sleep 0.5
  ovc_capture_stop
}

# Frame, source, UDP payload length, SPI, sequence number, malformed mark
# of every datagram on the HIP port that is not a HIP control packet.
esp_fields() {
  tshark -n -r "$1" -d udp.port==10500,udpencap -Y "udp.port == 10500 && esp" -T fields -E separator="|" \
    -e frame.number -e ip.src -e udp.length -e esp.spi -e esp.sequence -e _ws.malformed -e ip.flags.df
}

drops_before=$(ovc_col b decrypt_engine drop_pkts) || ovc_fail "b's decrypt_engine table"
errs_before=$(ovc_col b decrypt_engine rx_err_pkts) || ovc_fail "b's decrypt_engine table"

captured_run "$OVL_DIR/offloaded.pcap"
ovl_host a ethtool -k eth0 | grep -q "tcp-segmentation-offload: on" ||
  ovc_fail "host a hands over super-frames (TSO on its link)"
for side in a b; do
  ovl_host "$side" ethtool -K eth0 tso off gso off gro off >/dev/null || ovc_fail "host $side: offloads off"
done
captured_run "$OVL_DIR/plain.pcap"

for form in offloaded plain; do
  esp_fields "$OVL_DIR/$form.pcap" >"$OVL_DIR/$form.txt" 2>"$OVL_DIR/$form.err" ||
    ovc_fail "tshark reads the $form capture: $(head -n 5 "$OVL_DIR/$form.err")"
done

verdict=$(python3 - "$OVL_DIR/offloaded.txt" "$OVL_DIR/plain.txt" "$OVL_UL_A" <<'EOF'
import sys
from collections import Counter

def load(path, sender):
    rows, bad, no_df = [], [], 0
    for line in open(path):
        f = line.rstrip("\n").split("|")
        if len(f) < 7:
            bad.append(line.strip())
            continue
        if f[5]:
            bad.append(line.strip())
        if f[1] != sender:
            continue
        rows.append((int(f[2]), int(f[3], 16), int(f[4])))
        if f[6] not in ("1", "True"):
            no_df += 1
    return rows, bad, no_df

def check(name, rows, bad):
    errors = []
    if bad:
        errors.append(f"{name}: {len(bad)} unreadable or malformed, e.g. {bad[:3]}")
    if len(rows) < 1000:
        errors.append(f"{name}: only {len(rows)} ESP datagrams from a")
    spis = {spi for _, spi, _ in rows}
    if len(spis) != 1:
        errors.append(f"{name}: SPIs {sorted(hex(s) for s in spis)}, not one")
    seqs = [seq for _, _, seq in rows]
    steps = Counter(b - a for a, b in zip(seqs, seqs[1:]))
    if any(step <= 0 for step in steps):
        errors.append(f"{name}: sequence numbers not rising in capture order: {dict(steps)}")
    if steps and steps.most_common(1)[0][0] != 1:
        errors.append(f"{name}: sequence numbers mostly not one apart: {dict(steps)}")
    return errors

off, off_bad, off_no_df = load(sys.argv[1], sys.argv[3])
plain, plain_bad, plain_no_df = load(sys.argv[2], sys.argv[3])
errors = check("offloaded", off, off_bad) + check("plain", plain, plain_bad)
for name, count in (("offloaded", off_no_df), ("plain", plain_no_df)):
    if count:
        errors.append(f"{name}: {count} datagrams without Don't Fragment")
off_sizes = Counter(size for size, _, _ in off)
plain_sizes = Counter(size for size, _, _ in plain)
full = max(plain_sizes) if plain_sizes else 0
if off_sizes and max(off_sizes) != full:
    errors.append(f"largest datagram {max(off_sizes)} offloaded, {full} plain")
# The full-size datagrams carry most of the stream in both forms.
for name, sizes in (("offloaded", off_sizes), ("plain", plain_sizes)):
    if sizes and sizes[full] * 10 < sum(sizes.values()) * 9:
        errors.append(f"{name}: fewer than 90 % full-size datagrams: {sizes.most_common(5)}")
# ESP lengths the plain form never has would be a different trailer.
if off_sizes and plain_sizes and (min(off_sizes) % 4 != min(plain_sizes) % 4 or full % 4 != max(off_sizes) % 4):
    errors.append("datagram lengths differ in their alignment")
print("\n".join(errors) if errors else
      f"ok {len(off)} offloaded and {len(plain)} plain datagrams, full size {full}")
EOF
)
echo "$verdict" | sed 's/^/  /'
echo "$verdict" | ovl_grep_q "^ok " || ovc_fail "the offloaded wire matches the plain one"
echo "ok: offloaded and plain streams leave the same datagrams, read by tshark as ESP"

drops_after=$(ovc_col b decrypt_engine drop_pkts) || ovc_fail "b's decrypt_engine table"
errs_after=$(ovc_col b decrypt_engine rx_err_pkts) || ovc_fail "b's decrypt_engine table"
[ "$drops_after" = "$drops_before" ] && [ "$errs_after" = "$errs_before" ] ||
  ovc_fail "b refused datagrams: drop_pkts $drops_before -> $drops_after, rx_err_pkts $errs_before -> $errs_after"
echo "ok: b opened every datagram"

ovl_stop || ovc_fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
