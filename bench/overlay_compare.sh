#!/usr/bin/env bash
# Throughput and round-trip time through the overlay, side by side in one
# run with the plain veth path, with wireguard-go between the same
# namespaces and with a one-thread TAP <-> UDP forwarder without crypto
# (bench/tap_udp_forward.cpp) between the same hosts: the least any
# user-mode tunnel costs on this machine.
#
#   bench/overlay_compare.sh [hip] [seconds]
#
# hip: the executable (default: the release tree's, build/release/src/hip,
# built by `tools/build.sh release`), run as two managed devices with the
# test manager of the same tree (tools/overlay-ns.sh); the forwarder is
# taken from that tree's bench/ folder.
# seconds: length of each iperf3 run (default 5).
# Environment: OVL_CPUS=6,7 pins the daemons, tunnels, pings and iperf3 to
# those cores (a busy machine moves the figures less); OVL_RTT_ONLY=1 skips
# the iperf3 runs; OVL_WORKERS=n gives each daemon n I/O workers (default
# 1); OVL_WORKER_SWEEP="1 2 4" measures the overlay once with each of
# those I/O worker counts (the daemons restarted between), with each four-
# stream figure as a ratio to the first; OVL_MTU=n sets the daemons' "overlay_mtu", in "hip.conf" and as
# the manager gives it (default 1400, so that the MSS clamp keeps every
# datagram within the underlay's 1500 bytes: no IP fragments), OVL_MTU=
# leaves it unset in both.
# OVL_BASE_HIP=<hip> measures a second executable (say, a build from
# before a change) in the same run, with the sweep's first worker count:
# its row, then OVL_BASE_TURNS (default 3) turns of 50 pings each with it
# and with the overlay's own executable, the daemons started again for
# each; the last line gives both pooled medians and the forwarder's.
# OVL_THREAD_CPU=1 prints, for the overlay, each daemon thread's CPU time
# during the four-stream run (from /proc; threads below 0.05 s left out).
# OVL_RMEM=bytes raises net.core.rmem_default and net.core.rmem_max to that
# for the run, as an operator would for high rates (the kernel keeps them
# for all namespaces; the old values come back at the end), so the receive
# drops can be compared with and without.
# Besides Mbit/s, each tunnel's Mbit/s per core of its daemons (their CPU
# time from /proc during the one-stream run) and, for the overlay, the
# datagrams the receiving sockets dropped for want of buffer room.
# As root; needs iperf3, wireguard-go, wg and nebula (tools/install-deps.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tools/overlay-ns.sh
source "$root/tools/overlay-ns.sh"

bin=${1:-$root/build/release/src/hip}
base_bin=${OVL_BASE_HIP:-}
base_turns=${OVL_BASE_TURNS:-3}
turns_done=0
if [ -n "$base_bin" ] && [ ! -x "$base_bin" ]; then
  echo "overlay_compare: no baseline executable at $base_bin" >&2
  exit 1
fi
secs=${2:-5}
fwd=$(dirname "$bin")/../bench/tap_udp_forward
cpus=${OVL_CPUS:-}
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
for tool in iperf3 wireguard-go wg nebula nebula-cert openssl; do
  command -v "$tool" >/dev/null || { echo "overlay_compare: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "overlay_compare: run as root" >&2; exit 1; }

workers=${OVL_WORKERS:-1}
sweep=${OVL_WORKER_SWEEP:-$workers}
workers=${sweep%% *}
dp_conf() { echo "{\"io_worker\":{\"count\":$1}}"; }
export OVL_DP_CONF=$(dp_conf "$workers")
if [ -n "${OVL_MTU-1400}" ]; then
  export OVL_HIP_CONF="${OVL_HIP_CONF:-} overlay_mtu=${OVL_MTU-1400}" OVL_MGR_MTU=${OVL_MTU-1400}
else
  export OVL_MGR_MTU=null
fi

WG_A=10.251.0.1
WG_B=10.251.0.2
NEB_A=10.252.0.1
NEB_B=10.252.0.2
FWD_PORT=10600
wg_pids=()
neb_pids=()
fwd_pids=()

rmem_saved=()
if [ -n "${OVL_RMEM:-}" ]; then
  rmem_saved=("$(sysctl -n net.core.rmem_default)" "$(sysctl -n net.core.rmem_max)")
  sysctl -qw net.core.rmem_max="$OVL_RMEM" net.core.rmem_default="$OVL_RMEM" ||
    { echo "overlay_compare: cannot set the receive buffer sizes" >&2; exit 1; }
fi

cleanup() {
  local pid
  if [ ${#rmem_saved[@]} -eq 2 ]; then
    sysctl -qw net.core.rmem_default="${rmem_saved[0]}" net.core.rmem_max="${rmem_saved[1]}"
  fi
  for pid in "${wg_pids[@]}" "${neb_pids[@]}" "${fwd_pids[@]}"; do ovl_signal TERM "$pid" && wait "$pid" 2>/dev/null; done
  ovl_down
}
trap cleanup EXIT
trap "exit 1" INT TERM

# The namespaces of a path's two ends: the hosts behind the daemons, or the
# daemons' own (the underlay).
host_ns() { ovl_ns h "$1"; }
ul_ns() { ovl_ns u "$1"; }

# CPU time in clock ticks of processes so far, all their threads.
cpu_ticks() {
  local pid sum=0 t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || continue
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}

# "tid name ticks" of each thread of a process so far.
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    # The name may hold spaces: the fields are counted after its ")".
    sed 's/^.*) //' "$task/stat" 2>/dev/null |
      awk -v tid="${task##*/}" -v name="$(cat "$task/comm" 2>/dev/null)" '{ print tid, name, $12 + $13 }'
  done
}

# Each thread's CPU seconds between two thread_ticks listings, busiest
# first, on one line.
thread_cpu() {
  awk -v hz="$hz" 'NR == FNR { before[$1] = $3; next }
    { s = ($3 - before[$1]) / hz; if (s >= 0.05) printf "%s %.2f s\n", $2, s }' "$1" "$2" |
    sort -k2 -rn | paste -sd, - | sed 's/,/, /g'
}

# Mbit/s of an iperf3 TCP run from side a to side b, with <streams> streams.
tcp_mbits() {
  local ns=$1 server=$2 streams=$3 out bits pid
  # Started directly, so $! is iperf3's own pid.
  ip netns exec "$($ns b)" "${pin[@]}" iperf3 -s -1 -B "$server" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 50); do
    ip netns exec "$($ns b)" ss -ltn 2>/dev/null | ovl_grep_q ":5201 " && break
    sleep 0.1
  done
  out=$(ip netns exec "$($ns a)" timeout $((secs + 20)) "${pin[@]}" iperf3 -c "$server" -t "$secs" -P "$streams" -J 2>/dev/null)
  ovl_signal TERM "$pid"
  wait "$pid" 2>/dev/null
  bits=$(echo "$out" | grep -A8 '"sum_received"' | sed -n 's/.*"bits_per_second":[[:space:]]*\([0-9.e+]*\).*/\1/p' | head -n 1)
  if [ -z "$bits" ]; then
    echo "n/a"
  else
    awk -v b="$bits" 'BEGIN { printf "%.0f", b / 1e6 }'
  fi
}

# Round-trip times in ms of 50 pings, 20 ms apart, one a line.
rtt_samples() {
  local ns=$1 target=$2
  ip netns exec "$($ns a)" "${pin[@]}" ping -c 50 -i 0.02 -W 2 "$target" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p'
}

# Average and median of round-trip times read one a line: on a busy
# machine a few late replies move the average, not the median.
rtt_summary() {
  sort -n | awk '{ t[NR] = $1; sum += $1 }
    END { if (NR == 0) print "n/a n/a"; else printf "%.3f %.3f\n", sum / NR, t[int((NR + 1) / 2)] }'
}

# Datagrams a side's underlay dropped for a full UDP receive buffer so far.
udp_rcvbuf_drops() {
  ip netns exec "$(ul_ns "$1")" awk '/^Udp:/ { if (!n++) { for (i = 1; i <= NF; ++i) if ($i == "RcvbufErrors") c = i }
                                              else print $c }' /proc/net/snmp
}

# wireguard-go's control socket is named after the interface in the host's
# /run/wireguard: a per-run name keeps runs side by side apart.
wg_up() {
  local side=$1 addr=$2 peer_ul=$3 peer_side=$4 allowed=$5 dir=$OVL_DIR/wg
  local dev=wg$OVL_TAG$side
  # Debian's wireguard-go runs on Linux only when told that the kernel's
  # module is not wanted: here the point is to measure the userspace tunnel.
  ip netns exec "$(ovl_ns u "$side")" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    "${pin[@]}" wireguard-go "$dev" >"$dir/$side.log" 2>&1 &
  wg_pids+=($!)
  for _ in $(seq 1 50); do
    ovl_underlay "$side" ip link show "$dev" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ovl_underlay "$side" wg set "$dev" private-key "$dir/$side.key" listen-port 51820 \
    peer "$(cat "$dir/$peer_side.pub")" allowed-ips "$allowed/32" endpoint "$peer_ul:51820" || return 1
  ovl_underlay "$side" ip addr add "$addr/24" dev "$dev"
  ovl_underlay "$side" ip link set "$dev" up
}

# nebula between the two underlays, no lighthouse: each names the other's
# underlay address; any traffic allowed.
neb_up() {
  local side=$1 addr=$2 peer_ul=$3 peer_addr=$4 dir=$OVL_DIR/nebula
  cat >"$dir/$side.yml" <<EOF
pki: {ca: $dir/ca.crt, cert: $dir/$side.crt, key: $dir/$side.key}
static_host_map: {"$peer_addr": ["$peer_ul:4242"]}
lighthouse: {am_lighthouse: false, hosts: []}
listen: {host: 0.0.0.0, port: 4242}
punchy: {punch: false}
tun: {dev: neb$OVL_TAG$side, mtu: 1300}
logging: {level: warning}
firewall:
  outbound: [{port: any, proto: any, host: any}]
  inbound: [{port: any, proto: any, host: any}]
EOF
  ip netns exec "$(ovl_ns u "$side")" "${pin[@]}" nebula -config "$dir/$side.yml" >"$dir/$side.log" 2>&1 &
  neb_pids+=($!)
  for _ in $(seq 1 50); do
    ovl_underlay "$side" ip addr show "neb$OVL_TAG$side" 2>/dev/null | ovl_grep_q "$addr" && return 0
    sleep 0.1
  done
  return 1
}

# The forwarder of one side: its TAP device on a bridge in a namespace of
# its own, where the side's host is attached again (the daemon's port group
# went with it), its socket on the underlay.
fwd_up() {
  local side=$1 ul=$2 peer_ul=$3 dev=fwd$OVL_TAG pg host
  pg=$(ovl_ns p "$side")
  host=$(ovl_ns h "$side")
  ip netns add "$pg" || return 1
  ip netns exec "$pg" ip link set lo up
  ip -n "$pg" link add br0 type bridge
  ip -n "$pg" link set br0 up
  ip -n "$host" link del eth0 2>/dev/null
  ip -n "$host" link add eth0 type veth peer name hv0 netns "$pg" || return 1
  ip -n "$pg" link set hv0 master br0 up
  ip -n "$host" addr add "$(ovl_host_ip "$side")/24" dev eth0
  ip -n "$host" link set eth0 up
  ip netns exec "$(ul_ns "$side")" "${pin[@]}" "$fwd" "/run/netns/$(ovl_ns p "$side")" "$dev" "$ul" "$FWD_PORT" \
    "$peer_ul" >"$OVL_DIR/fwd.$side.log" 2>&1 &
  fwd_pids+=($!)
  for _ in $(seq 1 50); do
    ip netns exec "$(ovl_ns p "$side")" ip link show "$dev" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$(ovl_ns p "$side")" ip link set "$dev" master br0 up
}

[ -x "$fwd" ] || echo "overlay_compare: no forwarder at $fwd (tools/build.sh release)" >&2
ovl_up "$bin" || exit 1
ovl_wait_running 60 || exit 1
if [ -n "$cpus" ]; then
  for side in a b; do taskset -a -p -c "$cpus" "${OVL_PID[$side]}" >/dev/null; done
fi

mkdir -p "$OVL_DIR/wg"
umask 077
for side in a b; do
  wg genkey >"$OVL_DIR/wg/$side.key"
  wg pubkey <"$OVL_DIR/wg/$side.key" >"$OVL_DIR/wg/$side.pub"
done
wg_up a "$WG_A" "$OVL_UL_B" b "$WG_B" || echo "wireguard-go: set-up failed: $(cat "$OVL_DIR/wg/a.log")" >&2
wg_up b "$WG_B" "$OVL_UL_A" a "$WG_A" || echo "wireguard-go: set-up failed: $(cat "$OVL_DIR/wg/b.log")" >&2
mkdir -p "$OVL_DIR/nebula"
(cd "$OVL_DIR/nebula" && nebula-cert ca -name bench >/dev/null &&
  nebula-cert sign -name a -ip "$NEB_A/24" >/dev/null && nebula-cert sign -name b -ip "$NEB_B/24" >/dev/null) ||
  echo "nebula: certificates failed" >&2
neb_up a "$NEB_A" "$OVL_UL_B" "$NEB_B" || echo "nebula: set-up failed: $(cat "$OVL_DIR/nebula/a.log")" >&2
neb_up b "$NEB_B" "$OVL_UL_A" "$NEB_A" || echo "nebula: set-up failed: $(cat "$OVL_DIR/nebula/b.log")" >&2

# Warm-up: the overlay's base exchange and the wireguard handshake.
overlay_ok=0
{ ovl_dataplane_threads a && ovl_dataplane_threads b; } || echo "overlay: the daemon runs no data-plane threads yet" >&2
for _ in $(seq 1 30); do
  if ! ovl_dataplane_threads a || ! ovl_dataplane_threads b; then break; fi
  if ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1; then
    overlay_ok=1
    break
  fi
done
ovl_underlay a ping -c 3 -i 0.2 -W 2 "$WG_B" >/dev/null 2>&1
ovl_underlay a ping -c 3 -i 0.2 -W 2 "$NEB_B" >/dev/null 2>&1

hz=$(getconf CLK_TCK)
printf '%-26s %14s %14s %12s %12s %16s\n' "path" "TCP 1 (Mbit/s)" "TCP 4 (Mbit/s)" "RTT avg (ms)" "RTT p50 (ms)" \
  "Mbit/s per core"
# report <name> <namespaces> <target> [pid...]: the pids are the tunnel's
# daemons, whose CPU time during the one-stream run gives Mbit/s per core.
report() {
  local name=$1 ns=$2 target=$3 one four rtt per_core=- before after
  shift 3
  one=n/a
  four=n/a
  if [ -z "${OVL_RTT_ONLY:-}" ]; then
    before=$(cpu_ticks "$@")
    one=$(tcp_mbits "$ns" "$target" 1)
    after=$(cpu_ticks "$@")
    if [ -n "${OVL_THREAD_CPU:-}" ] && [ -n "$threads_of" ]; then
      thread_ticks "${OVL_PID[a]}" >"$OVL_DIR/threads.a"
      thread_ticks "${OVL_PID[b]}" >"$OVL_DIR/threads.b"
    fi
    four=$(tcp_mbits "$ns" "$target" 4)
    if [ -n "${OVL_THREAD_CPU:-}" ] && [ -n "$threads_of" ]; then
      thread_ticks "${OVL_PID[a]}" >"$OVL_DIR/threads.a2"
      thread_ticks "${OVL_PID[b]}" >"$OVL_DIR/threads.b2"
      thread_lines="$threads_of, 4 streams, CPU per thread: a: $(thread_cpu "$OVL_DIR/threads.a" "$OVL_DIR/threads.a2"); b: $(thread_cpu "$OVL_DIR/threads.b" "$OVL_DIR/threads.b2")"
    fi
    if [ $# -gt 0 ] && [ "$one" != n/a ] && [ "$after" -gt "$before" ]; then
      per_core=$(awk -v m="$one" -v t=$((after - before)) -v hz="$hz" -v s="$secs" \
        'BEGIN { printf "%.0f", m / ((t / hz) / s) }')
    fi
  fi
  rtt_samples "$ns" "$target" >"$OVL_DIR/rtt.last"
  read -r -a rtt <<<"$(rtt_summary <"$OVL_DIR/rtt.last")"
  printf '%-26s %14s %14s %12s %12s %16s\n' "$name" "$one" "$four" "${rtt[0]}" "${rtt[1]}" "$per_core"
  last_p50=${rtt[1]}
  if [ -n "$thread_lines" ]; then echo "$thread_lines"; fi
  thread_lines=
  last_four=$four
}
last_four=n/a
last_p50=n/a
overlay_p50=n/a
base_p50=n/a
fwd_p50=n/a
threads_of=
thread_lines=

# The daemons again with $1 I/O workers each, the hosts attached anew and
# reaching each other.
overlay_restart() {
  local side _
  ovl_stop || echo "overlay: a daemon did not stop cleanly" >&2
  for side in a b; do
    dp_conf "$1" >"$OVL_DIR/$side/qvl/profiles/default/dataplane.conf"
    ip -n "$(host_ns "$side")" link del eth0 2>/dev/null
    ovl_restart "$side"
  done
  ovl_wait_running 120 || return 1
  if [ -n "$cpus" ]; then
    for side in a b; do taskset -a -p -c "$cpus" "${OVL_PID[$side]}" >/dev/null; done
  fi
  for _ in $(seq 1 30); do
    ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 && return 0
  done
  return 1
}
report "veth (plain)" ul_ns "$OVL_UL_B"
report "wireguard-go" ul_ns "$WG_B" "${wg_pids[@]}"
report "nebula" ul_ns "$NEB_B" "${neb_pids[@]}"
if [ $overlay_ok -eq 1 ]; then
  base_four=
  for n in $sweep; do
    if [ "$n" != "$workers" ] && ! overlay_restart "$n"; then
      echo "overlay: with $n workers the hosts did not reach each other" >&2
      continue
    fi
    workers=$n
    drops_a=$(udp_rcvbuf_drops a)
    drops_b=$(udp_rcvbuf_drops b)
    threads_of="overlay, $n worker(s)"
    report "overlay (hip, $n worker(s))" host_ns "$OVL_HOST_B" "${OVL_PID[a]}" "${OVL_PID[b]}"
    threads_of=
    # What TCP retransmits through the overlay: datagrams the receiving
    # daemon's socket had no room for.
    echo "overlay: UDP receive-buffer drops during its runs: a $(($(udp_rcvbuf_drops a) - drops_a)), b $(($(udp_rcvbuf_drops b) - drops_b))"
    if [ -z "$base_four" ]; then
      base_four=$last_four
    elif [ "$base_four" != n/a ] && [ "$last_four" != n/a ]; then
      awk -v n="$n" -v f="$last_four" -v b="$base_four" -v first="${sweep%% *}" \
        'BEGIN { printf "overlay: 4 streams with %s worker(s): %.2f times the %s-worker figure\n", n, f / b, first }'
    fi
  done
else
  printf '%-26s %14s %14s %12s %12s %16s\n' "overlay (hip, $workers worker(s))" "n/a" "n/a" "n/a" "n/a" "-"
  echo "overlay: the hosts did not reach each other; daemon logs:" >&2
  for side in a b; do tail -n 10 "$OVL_DIR/$side/daemon.log" >&2; done
fi
# The baseline in the same set-up, in turns with the overlay's own
# executable: the daemons started again from each, with the sweep's first
# worker count. The first turn gives the baseline's row; the round trips
# of all turns are pooled per executable, so neither gains from when it
# ran.
if [ -n "$base_bin" ]; then
  own_bin=$OVL_BIN
  first=${sweep%% *}
  : >"$OVL_DIR/rtt.own"
  : >"$OVL_DIR/rtt.base"
  for turn in $(seq 1 "$base_turns"); do
    # shellcheck disable=SC2034 # the start script of tools/overlay-ns.sh runs it
    OVL_BIN=$(readlink -f "$base_bin")
    if ! overlay_restart "$first"; then
      echo "baseline: the hosts did not reach each other; daemon logs:" >&2
      for side in a b; do tail -n 10 "$OVL_DIR/$side/daemon.log" >&2; done
      break
    fi
    if [ "$turn" -eq 1 ]; then
      report "baseline ($first worker(s))" host_ns "$OVL_HOST_B" "${OVL_PID[a]}" "${OVL_PID[b]}"
      cat "$OVL_DIR/rtt.last" >>"$OVL_DIR/rtt.base"
    else
      rtt_samples host_ns "$OVL_HOST_B" >>"$OVL_DIR/rtt.base"
    fi
    OVL_BIN=$own_bin
    if ! overlay_restart "$first"; then
      echo "overlay: with $first workers the hosts did not reach each other" >&2
      break
    fi
    rtt_samples host_ns "$OVL_HOST_B" >>"$OVL_DIR/rtt.own"
    turns_done=$turn
  done
  read -r -a own_rtt <<<"$(rtt_summary <"$OVL_DIR/rtt.own")"
  read -r -a base_rtt <<<"$(rtt_summary <"$OVL_DIR/rtt.base")"
  overlay_p50=${own_rtt[1]}
  base_p50=${base_rtt[1]}
fi
ovl_stop || echo "overlay: a daemon did not stop cleanly" >&2

# The daemons' port groups went with them: the forwarders' TAP devices take
# their place between the same hosts.
if [ -x "$fwd" ]; then
  fwd_up a "$OVL_UL_A" "$OVL_UL_B"
  fwd_up b "$OVL_UL_B" "$OVL_UL_A"
  ovl_host a ping -c 3 -i 0.2 -W 2 "$OVL_HOST_B" >/dev/null 2>&1
  report "forwarder (no crypto)" host_ns "$OVL_HOST_B" "${fwd_pids[@]}"
  fwd_p50=$last_p50
fi
if [ -n "$base_bin" ]; then
  awk -v n="$turns_done" -v o="$overlay_p50" -v b="$base_p50" -v f="$fwd_p50" \
    'function ms(v) { return v == "n/a" ? v : sprintf("%.3f ms", v) }
    BEGIN { printf "overlay: %d turns each with the baseline: median round trip %s, the baseline'"'"'s %s, the forwarder'"'"'s %s",
                   n, ms(o), ms(b), ms(f)
            if (o != "n/a" && b != "n/a") printf "; %+.3f ms against the baseline", o - b
            if (o != "n/a" && f != "n/a") printf ", %+.3f ms against the forwarder", o - f
            printf "\n" }'
fi
