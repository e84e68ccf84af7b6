#!/usr/bin/env bash
# The tunnel under a flood of spoofed I1s. Two managed devices; host a
# pings host b through the tunnel, 20 pings a second for 30 s, first with
# nothing else on the underlay, then while a stranger there sends device b
# 10,000 and then 20,000 I1s a second. Each I1 names a's HIT and comes from
# another address of the underlay's subnet that no host holds, so each R1
# would wait for an ARP answer that never comes, in the socket the tunnel's
# ESP leaves by.
# Shows: the ping loses at most 1 % under either flood (and so does the
# run without one); the flood reached b. Prints per run the loss, the rate
# the flood reached, the CPU of b's io_worker0, the highest send queue of
# b's HIP socket and the incomplete neighbour entries seen on b. A machine
# that cannot send the rate asked is judged at the rate it reached, and
# the run says so.
# Usage: overlay_i1_flood.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, python3, nsenter or ping.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=overlay_cases.sh
source "$here/overlay_cases.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: skipped"
  exit 77
fi
for tool in python3 nsenter ping ss; do
  command -v "$tool" >/dev/null || { echo "needs $tool: skipped"; exit 77; }
done

SECONDS_EACH=${I1_FLOOD_SECONDS:-30}
PINGS_PER_SECOND=20
RATES=${I1_FLOOD_RATES:-"10000 20000"}
MAX_LOSS=1

# No capture: the flood's packets are made, not replayed.
ovl_before_start() { :; }

FLOOD_PID=
SAMPLER_PID=
cleanup() {
  ovl_signal TERM "$FLOOD_PID"
  ovl_signal TERM "$SAMPLER_PID"
  ovc_cleanup
}
ovc_up "$@"
trap cleanup EXIT
ovl_reach 30 || ovc_fail "host a reaches host b through the overlay (base exchange)"
hit_a=$(ovl_hit a)
hit_b=$(ovl_hit b)
[ -n "$hit_a" ] && [ -n "$hit_b" ] || ovc_fail "the devices' HITs from the manager"

ul_rx() {
  ovl_underlay b cat /sys/class/net/ul0/statistics/rx_packets
}

# CPU ticks b's thread $1 used so far.
thread_ticks() {
  local pid=${OVL_PID[b]} t
  for t in /proc/"$pid"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "$1" ] || continue
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$t/stat"
    return 0
  done
  echo 0
}

# Every half second: the send queue of b's HIP socket (ss's skmem "t") and
# b's incomplete or failed neighbour entries, a line each into $1.
sample_b() {
  while :; do
    echo "$(ovl_underlay b ss -u -a -n -m "sport = :10500" | sed -n 's/.*skmem:(.*,t\([0-9]*\),.*/\1/p' |
      sort -n | tail -n 1) $(ovl_underlay b ip neigh show dev ul0 | grep -c -E 'INCOMPLETE|FAILED')"
    sleep 0.5
  done >"$1"
}

# One run: the flood at $1 a second (0: none) while host a pings host b;
# prints "loss=<per cent> reached=<rate>" and the run's figures.
declare -A LOSS REACHED
run() {
  local rate=$1 label=$2 count=$((SECONDS_EACH * PINGS_PER_SECOND)) out sent loss reached
  local rx0 ticks0 t0 samples="$OVL_DIR/samples-$rate" flood_out="$OVL_DIR/flood-$rate.out"
  rx0=$(ul_rx)
  ticks0=$(thread_ticks io_worker0)
  t0=$(date +%s.%N)
  if [ "$rate" -gt 0 ]; then
    # The flood runs 2 s longer than the pings, which start once it does.
    ip netns exec "$(ovl_ns u x)" python3 "$OVC_TOOL" i1-flood --to "$OVL_UL_B" --net "$OVL_UL_B/24" \
      --exclude "$OVL_UL_A,$OVL_UL_X,$OVL_UL_M" --sender-hit "$hit_a" --receiver-hit "$hit_b" \
      --rate "$rate" --seconds $((SECONDS_EACH + 2)) >"$flood_out" 2>&1 &
    FLOOD_PID=$!
    sleep 1
  fi
  sample_b "$samples" &
  SAMPLER_PID=$!
  out=$(ovl_host a ping -q -n -c "$count" -i "$(awk -v r=$PINGS_PER_SECOND 'BEGIN { print 1 / r }')" -W 2 \
    "$OVL_HOST_B" 2>&1)
  ovl_signal TERM "$SAMPLER_PID"
  wait "$SAMPLER_PID" 2>/dev/null
  SAMPLER_PID=
  reached=0
  if [ "$rate" -gt 0 ]; then
    wait "$FLOOD_PID" || ovc_fail "$label: the flood: $(cat "$flood_out")"
    FLOOD_PID=
    sent=$(awk '$1 == "sent" { print $2 }' "$flood_out")
    reached=$(awk '$1 == "sent" { print $8 }' "$flood_out")
    [ -n "$sent" ] || ovc_fail "$label: the flood's count: $(cat "$flood_out")"
    local rx=$(($(ul_rx) - rx0))
    # Most of them arrive: b's link counts what reached its namespace.
    [ "$rx" -ge $((sent / 2)) ] || ovc_fail "$label: b's underlay received $rx packets of the flood's $sent"
  fi
  local received transmitted
  transmitted=$(echo "$out" | sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p')
  received=$(echo "$out" | sed -n 's/.* \([0-9]*\) received.*/\1/p')
  [ -n "$transmitted" ] && [ "$transmitted" -gt 0 ] || ovc_fail "$label: ping: $out"
  loss=$(awk -v t="$transmitted" -v r="${received:-0}" 'BEGIN { printf "%.2f", (t - r) * 100 / t }')
  local cpu queue incomplete
  cpu=$(awk -v a="$ticks0" -v b="$(thread_ticks io_worker0)" -v t0="$t0" -v t1="$(date +%s.%N)" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (b - a) / hz / (t1 - t0) * 100 }')
  queue=$(awk '{ if ($1 + 0 > q) q = $1 + 0 } END { print q + 0 }' "$samples")
  incomplete=$(awk '{ if ($2 + 0 > n) n = $2 + 0 } END { print n + 0 }' "$samples")
  LOSS[$rate]=$loss
  REACHED[$rate]=$reached
  echo "$label: ping lost $((transmitted - ${received:-0})) of $transmitted ($loss %)${sent:+, flood sent $sent at $reached/s};" \
    "b: io_worker0 at $cpu % CPU, HIP socket's send queue at most $queue bytes," \
    "up to $incomplete neighbours unresolved"
}

run 0 "unflooded"
for rate in $RATES; do
  run "$rate" "flood of $rate I1/s"
  ovl_alive b || ovc_fail "daemon b survived the flood of $rate I1/s"
done

status=0
awk -v l="${LOSS[0]}" -v m=$MAX_LOSS 'BEGIN { exit !(l <= m) }' ||
  ovc_fail "the unflooded run lost ${LOSS[0]} % of its pings: the set-up itself loses"
for rate in $RATES; do
  if awk -v r="${REACHED[$rate]}" -v a="$rate" 'BEGIN { exit !(r < a * 0.9) }'; then
    echo "note: this machine sent only ${REACHED[$rate]} of the $rate I1/s asked; judged at the rate it reached"
  fi
  if awk -v l="${LOSS[$rate]}" -v m=$MAX_LOSS 'BEGIN { exit !(l > m) }'; then
    echo "FAILED: under ${REACHED[$rate]} spoofed I1/s the tunnel lost ${LOSS[$rate]} % of its pings" \
      "(unflooded ${LOSS[0]} %, at most $MAX_LOSS % allowed)"
    status=1
  fi
done
[ $status = 0 ] || ovc_fail "ping loss under the floods"
echo "ok: the tunnel lost at most $MAX_LOSS % of its pings under every flood (unflooded ${LOSS[0]} %)"
ovl_stop || ovc_fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
