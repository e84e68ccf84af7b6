#!/usr/bin/env bash
# Replays. Two daemons run a base exchange and, with short SA lifetimes, a
# rekey by UPDATE, all captured on the underlay; then a counted UDP stream
# goes from host a to host b. A stranger on the underlay sends the captured
# I2, the UPDATEs and the stream's ESP packets again, each to where it went.
# Shows: nothing changes: no new association, the SAs stay where they are
# (same SPIs on both sides), the receiver of the stream sees each datagram
# once, the replays are refused and counted, and traffic flows as before.
# Usage: overlay_replay.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, iperf3, tshark or python3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=overlay_cases.sh
source "$here/overlay_cases.sh"
ovc_require

# SAs that expire after this many seconds are rekeyed by UPDATE: the first
# rekey gives the UPDATEs to replay, and the checks fit before the next one.
# On two busy cores beside a build a round of the checks below took so long
# that at 45 s scheduled rekeys or retirements fell into five rounds in a
# row; the longer wait for the first rekey is idle time.
SA_LIFETIME=${SA_LIFETIME:-90}
export OVL_HIP_CONF="sa_lifetime=$SA_LIFETIME"

ovc_up "$@"
capture=$OVC_CAPTURE
ovl_reach 30 || ovc_fail "host a reaches host b through the overlay (base exchange)"
ovc_traffic "after the base exchange" 200

# Rekeys a daemon began for an SA's lifetime: no replay starts one.
scheduled_rekeys() {
  cat "$OVL_DIR/a/daemon.log" "$OVL_DIR/b/daemon.log" | grep -c "Initiating rekey for association"
}
# A rekey begun that a side has not completed yet: a look taken meanwhile
# sees the association move on, between the looks, to SAs it had prepared.
rekey_under_way() {
  local begun
  begun=$(scheduled_rekeys)
  [ "$(grep -c "Update completed (rekey)" "$OVL_DIR/a/daemon.log")" -lt "$begun" ] ||
    [ "$(grep -c "Update completed (rekey)" "$OVL_DIR/b/daemon.log")" -lt "$begun" ]
}
# Only an outbound SA's expiry starts a rekey, and its jitter may put that
# as late as twice the lifetime.
rekey_by=$(($(ovc_latest_expiry "$SA_LIFETIME") + 30))
ovc_wait_rekey "$rekey_by" || ovc_fail "a rekey by UPDATE within $rekey_by s"
# Both ends done with it.
sleep 1
echo "ok: rekeyed by UPDATE"

# The stream, then its ESP again while the receiver still listens.
STREAM=300
stream_start=$(date +%s.%N)
# The stream's ESP packets to b that the capture holds so far.
captured_stream() {
  python3 "$OVC_TOOL" summary "$capture" |
    awk -v after="$stream_start" -v dst="$OVL_UL_B" '$1 >= after && $4 == dst && $5 == "ESP"' | wc -l
}
# The capture stops once it holds the whole stream: the sender is done when
# its host took the datagrams, and on a loaded machine daemon a and tshark
# may pass and write the last of them much later. Stopped on a timer, the
# capture held part of the stream, and only that part was replayed.
replay_stream() {
  local n=0 _
  for _ in $(seq 1 300); do
    n=$(captured_stream)
    [ "$n" -ge "$STREAM" ] && break
    sleep 0.1
  done
  ovc_capture_stop
  n=$(captured_stream)
  [ "$n" -ge "$STREAM" ] || { echo "the capture holds $n of the stream's $STREAM ESP packets" >&2; return 1; }
  ovl_third python3 "$OVC_TOOL" replay "$capture" --kind ESP --dst "$OVL_UL_B" --after "$stream_start" >&2
}
# Datagrams daemon b's sockets had no room for, so far. A replayed copy
# dropped there never meets the anti-replay window: on a busy machine a few
# of them, sent as fast as the tool can, may be.
socket_drops() {
  ip netns exec "$(ovl_ns u b)" awk '/^Udp:/ {
    if (!n++) { for (i = 1; i <= NF; ++i) if ($i == "RcvbufErrors") c = i } else print $c }' /proc/net/snmp
}
drops_before=$(socket_drops)
# Not in a subshell: the capture it stops is this shell's.
ovc_udp_stream "$STREAM" replay_stream >"$OVL_DIR/stream.out" 2>&1
rc=$?
out=$(cat "$OVL_DIR/stream.out")
[ $rc -eq 0 ] || ovc_fail "counted UDP stream with its replay: $out"
echo "$out" | ovl_grep_q "^received=$STREAM distinct=$STREAM duplicates=0$" ||
  ovc_fail "the replayed stream delivered nothing twice: $out"
# The whole stream went again. Other ESP packets to b captured meanwhile go
# again too, not all of them to the window (one of an SA retired since is
# refused as of an unknown SPI): what is counted below is the stream.
replayed=$(echo "$out" | sed -n 's/^replayed ESP [0-9]* distinct, \([0-9]*\) sent$/\1/p')
[ "${replayed:-0}" -ge "$STREAM" ] || ovc_fail "the stream's $STREAM ESP packets replayed: $out"
echo "ok: the stream's ESP sent again: each datagram delivered once ($out)"

summary=$(python3 "$OVC_TOOL" summary "$capture")
for kind in I2 UPDATE; do
  echo "$summary" | awk -v k="$kind" '$5 == k' | ovl_grep_q . || ovc_fail "the capture holds $kind packets:
$summary"
done

# Whether the second look differs from the first only by SAs gone, inbound
# ("spi hit") or outbound ("hit dst spi"), that the association no longer
# uses: an SA of the generation before a rekey retires on its own time,
# which a slow round can take in.
only_retired() {
  local before=$1 after=$2 gone line spi
  diff <(echo "$before") <(echo "$after") | grep -q '^>' && return 1
  gone=$(diff <(echo "$before") <(echo "$after") | sed -n 's/^< //p')
  [ -n "$gone" ] || return 1
  while read -r line; do
    [ "$(echo "$line" | wc -w)" -ge 2 ] || return 1
    spi=$(echo "$line" | tr -s ' ' '\n' | grep -E '^[0-9a-f]{2}(:[0-9a-f]{2}){3}$')
    [ "$(echo "$spi" | wc -w)" = 1 ] || return 1
    # Named once: in its own row only, not as the association's SPI.
    [ "$(echo "$before" | grep -c -- "$spi")" = 1 ] || return 1
  done <<<"$gone"
}

# The I2 and the UPDATEs again, between two looks at the associations and
# SAs of both sides, once no rekey is under way. A scheduled rekey or an old
# SA retiring between the two looks (a slow machine) says nothing either
# way: the round is run again.
declare -A snap0 snap1
for round in 1 2 3 4 5; do
  for _ in $(seq 1 15); do
    rekey_under_way || break
    sleep 1
  done
  rekeys0=$(scheduled_rekeys)
  for side in a b; do
    snap0[$side]=$(ovc_assoc_snapshot "$side")
  done
  for kind in I2 UPDATE; do
    out=$(ovl_third python3 "$OVC_TOOL" replay "$capture" --kind "$kind" --times 3 2>&1) ||
      ovc_fail "replaying $kind: $out"
    echo "$out"
  done
  # Give the daemons the time to act on them, wrongly or not.
  sleep 2
  for side in a b; do
    ovl_alive "$side" || ovc_fail "daemon $side survived the replays"
    snap1[$side]=$(ovc_assoc_snapshot "$side")
  done
  retired=
  for side in a b; do
    only_retired "${snap0[$side]}" "${snap1[$side]}" && retired="$retired $side"
  done
  [ "$(scheduled_rekeys)" = "$rekeys0" ] && [ -z "$retired" ] && break
  [ "$round" -lt 5 ] ||
    ovc_fail "a scheduled rekey or an old SA's retirement fell between the looks five times; SA_LIFETIME=$SA_LIFETIME"
  if [ -n "$retired" ]; then
    echo "an old SA retired between the looks (daemon$retired): again"
  else
    echo "a scheduled rekey fell between the looks: again"
  fi
  sleep 1
done
for side in a b; do
  [ "${snap1[$side]}" = "${snap0[$side]}" ] || ovc_fail "daemon $side: no new association and the SAs unchanged; before:
${snap0[$side]}
after:
${snap1[$side]}"
done
echo "ok: no new association, the SAs unchanged on both sides"

# The anti-replay window refused the stream's copies, and counted them.
dropped=$(ovc_col b decrypt_engine dropped_pkts)
lost=$(($(socket_drops) - drops_before))
[ $((${dropped:-0} + lost)) -ge "$STREAM" ] ||
  ovc_fail "daemon b counted the $STREAM replayed ESP packets of the stream: ${dropped:-none} (its sockets dropped $lost)"
echo "ok: daemon b refused and counted $dropped ESP packets (its sockets dropped $lost)"

# The capture ended before the replays: none of them is in it.
[ "$(python3 "$OVC_TOOL" summary "$capture")" = "$summary" ] ||
  ovc_fail "the capture went on after it was stopped"
echo "ok: the capture ended before the replays"

ovc_traffic "after the replays"
ovl_stop || ovc_fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
