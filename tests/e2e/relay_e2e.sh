#!/usr/bin/env bash
# End to end, for real: a relay r and two clients a and b, each daemon in
# namespaces of its own. a and b reach r over veth pairs of their own but
# not each other (r does not route), so their base exchange and ESP go
# through r, whose data plane forwards the ESP without decrypting it.
#   1. r's policy does not allow the pair: nothing gets through.
#   2. It does: the hosts behind a and b ping each other and run a short
#      iperf3; a spoofed I1 from a fourth namespace naming a's HIT leaves
#      a's traffic flowing to a's real address; SIGTERM ends all three
#      cleanly.
# Usage: relay_e2e.sh <daemon built with the test configuration plug-in>
# Exits 77 (skipped) without root, iperf3 or openssl.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null || ! command -v openssl >/dev/null; then
  echo "needs root, iperf3 and openssl: skipped"
  exit 77
fi

# Underlay: a -- r on 172.31.251.0/24, b -- r on 172.31.252.0/24, the
# spoofing host s -- r on 172.31.253.0/24.
UL_A=172.31.251.1
UL_RA=172.31.251.254
UL_B=172.31.252.2
UL_RB=172.31.252.254
UL_S=172.31.253.3
UL_RS=172.31.253.254
SIDES="r a b"

fail() {
  echo "FAILED: $*"
  local side
  for side in $SIDES; do
    echo "---- daemon $side (last lines)"
    tail -n 80 "$OVL_DIR/$side/daemon.log" 2>/dev/null
  done
  exit 1
}

relay_down() {
  local side pid role
  for side in $SIDES; do
    pid=${OVL_PID[$side]:-}
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      sleep 1
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  for side in $SIDES; do
    for role in h p u; do
      ip netns del "$(ovl_ns "$role" "$side")" 2>/dev/null
    done
  done
  ip netns del "$(ovl_ns u s)" 2>/dev/null
  if [ -n "$OVL_DIR" ] && [ -d "$OVL_DIR" ]; then
    if [ -n "${OVL_KEEP:-}" ]; then
      ovl_log "kept $OVL_DIR"
    else
      rm -rf "$OVL_DIR"
    fi
  fi
  return 0
}
trap relay_down EXIT
trap "exit 1" INT TERM

# One side's namespaces: underlay, port group with its bridge, and (for a
# client) the host on the bridge.
side_up() {
  local side=$1 host_ip=${2:-} pg host dir
  pg=$(ovl_ns p "$side")
  host=$(ovl_ns h "$side")
  dir=$OVL_DIR/$side
  mkdir -p "$dir/qvl/profiles/default"
  ip netns exec "$(ovl_ns u "$side")" ip link set lo up
  ip netns add "$pg"
  ip netns exec "$pg" ip link set lo up
  ip netns exec "$pg" ip link add br0 type bridge
  ip netns exec "$pg" ip link set br0 up
  [ -n "$host_ip" ] || return 0
  ip netns add "$host"
  ip netns exec "$host" ip link set lo up
  ip link add hv0 netns "$pg" type veth peer name eth0 netns "$host"
  ip netns exec "$pg" ip link set hv0 master br0 up
  ip netns exec "$host" ip addr add "$host_ip/24" dev eth0
  ip netns exec "$host" ip link set eth0 up
}

# A veth pair between the relay's underlay and another namespace.
link_to_relay() {
  local ns=$1 ip=$2 relay_dev=$3 relay_ip=$4 ur
  ur=$(ovl_ns u r)
  ip link add ul0 netns "$ns" type veth peer name "$relay_dev" netns "$ur"
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$ip/24" dev ul0
  ip netns exec "$ns" ip link set ul0 up
  ip netns exec "$ur" ip addr add "$relay_ip/24" dev "$relay_dev"
  ip netns exec "$ur" ip link set "$relay_dev" up
}

write_settings() {  # side
  local profile=$OVL_DIR/$1/qvl/profiles/default
  printf 'log_dest=stdout\nlog_level=INFO\ntimestamp=false\n' >"$profile/vantor.conf"
  echo "relay-$1" >"$profile/device_id"
  # The clients probe their relay, which is how it learns where they are.
  cat >"$profile/hip.conf" <<EOF
hip_sa_transforms=1,3
esp_sa_transforms=5
relay_probe_interval=6
EOF
}

write_configs() {  # allow the pair: yes or no
  local k=$OVL_DIR/keys
  cat >"$OVL_DIR/r/qvl/profiles/default/test_overlay.conf" <<EOF
key_file=$k/r.pem
port_group=1 $(ovl_ns p r) br0 tap0
underlay=$UL_RA
underlay=$UL_RB
underlay=$UL_RS
relay_server=yes
relay_client=$k/a.pub
relay_client=$k/b.pub
EOF
  [ "$1" = yes ] && echo "relay_pair=$k/a.pub $k/b.pub" >>"$OVL_DIR/r/qvl/profiles/default/test_overlay.conf"
  cat >"$OVL_DIR/a/qvl/profiles/default/test_overlay.conf" <<EOF
key_file=$k/a.pem
port_group=1 $(ovl_ns p a) br0 tap0
underlay=$UL_A
peer=$k/b.pub
peer_relay=$k/b.pub $UL_RA $UL_A
relay=$k/r.pub $UL_RA
EOF
  cat >"$OVL_DIR/b/qvl/profiles/default/test_overlay.conf" <<EOF
key_file=$k/b.pem
port_group=1 $(ovl_ns p b) br0 tap0
underlay=$UL_B
peer=$k/a.pub
peer_relay=$k/a.pub $UL_RB $UL_B
relay=$k/r.pub $UL_RB
EOF
}

setup() {
  OVL_BIN=$(readlink -f "$1")
  [ -x "$OVL_BIN" ] || { ovl_log "no daemon binary at $1"; return 1; }
  OVL_DIR=$(mktemp -d "/tmp/relay-$OVL_TAG.XXXXXX")
  mkdir -p "$OVL_DIR/keys"
  local side
  for side in $SIDES; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OVL_DIR/keys/$side.pem" 2>/dev/null &&
      openssl pkey -in "$OVL_DIR/keys/$side.pem" -pubout -out "$OVL_DIR/keys/$side.pub" || return 1
  done
  for side in $SIDES s; do ip netns add "$(ovl_ns u "$side")" || return 1; done
  # The relay forwards no IP packets of its own: a and b meet only through
  # the daemon.
  ip netns exec "$(ovl_ns u r)" sysctl -qw net.ipv4.ip_forward=0
  link_to_relay "$(ovl_ns u a)" "$UL_A" ula "$UL_RA"
  link_to_relay "$(ovl_ns u b)" "$UL_B" ulb "$UL_RB"
  link_to_relay "$(ovl_ns u s)" "$UL_S" uls "$UL_RS"
  side_up r
  side_up a "$OVL_HOST_A"
  side_up b "$OVL_HOST_B"
  for side in $SIDES; do write_settings "$side"; done
}

start_all() {
  local side
  for side in $SIDES; do
    ovl_daemon_script "$side" "$OVL_DIR/$side" "$(ovl_ns p "$side")" >"$OVL_DIR/$side/start.sh"
    ip netns exec "$(ovl_ns u "$side")" unshare --mount --propagation private bash "$OVL_DIR/$side/start.sh" \
      >>"$OVL_DIR/$side/daemon.log" 2>&1 &
    OVL_PID[$side]=$!
  done
}

wait_running() {
  local side waited=0
  for side in $SIDES; do
    while [ "$(ovl_state "$side")" != running ]; do
      ovl_alive "$side" || { ovl_log "daemon $side ended during start-up"; return 1; }
      [ $waited -lt 600 ] || { ovl_log "daemon $side not running after 60s"; return 1; }
      sleep 0.1
      waited=$((waited + 1))
    done
  done
}

# The relay has heard from the client (its relay probe): the line naming its
# address, from the current run of the relay's log.
wait_learned() {  # client underlay address
  local i
  for i in $(seq 1 200); do
    run_log r | grep -q "inserting peer address:port ([^ ]* -> $1:" && return 0
    sleep 0.1
  done
  return 1
}

# The log of the daemon's current run: from its last start on.
run_log() {
  awk '/test configuration: /{buf=""} {buf=buf $0 "\n"} END{printf "%s", buf}' "$OVL_DIR/$1/daemon.log"
}

# SIGTERM to all; 0 when each exited with 0 and said so in its log.
stop_all() {
  local side pid rc=0 code waited
  for side in $SIDES; do
    ovl_alive "$side" && kill -TERM "${OVL_PID[$side]}" 2>/dev/null
  done
  for side in $SIDES; do
    pid=${OVL_PID[$side]:-}
    [ -n "$pid" ] || continue
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 300 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      ovl_log "daemon $side did not stop within 30s"
      rc=1
      continue
    fi
    wait "$pid"
    code=$?
    unset "OVL_PID[$side]"
    if [ "$code" -ne 0 ] || ! run_log "$side" | grep -q "init_hip: deinit successful, exiting" ||
      [ "$(ovl_state "$side")" != finished ]; then
      ovl_log "daemon $side ended with $code, state $(ovl_state "$side")"
      rc=1
    fi
  done
  return $rc
}

# 32 hex digits of an IPv6 address text.
ipv6_hex() {
  local text=$1 head tail out="" g i
  local -a h=() t=()
  if [[ $text == *::* ]]; then
    head=${text%%::*}
    tail=${text#*::}
  else
    head=$text
    tail=
  fi
  [ -n "$head" ] && IFS=: read -ra h <<<"$head"
  [ -n "$tail" ] && IFS=: read -ra t <<<"$tail"
  for g in "${h[@]}"; do out+=$(printf '%04x' "0x$g"); done
  for ((i = 0; i < 8 - ${#h[@]} - ${#t[@]}; i++)); do out+=0000; done
  for g in "${t[@]}"; do out+=$(printf '%04x' "0x$g"); done
  echo "$out"
}

# The HIT the relay learned for the client at that underlay address.
learned_hit() {
  run_log r | sed -n "s/.*Rx [^ ]* <\([0-9a-f:]*\)> inserting peer address:port ([^ ]* -> $1:.*/\1/p" | head -n 1
}

setup "$1" || fail "set-up"
! ip netns exec "$(ovl_ns u a)" ping -c 1 -W 1 "$UL_B" >/dev/null 2>&1 || fail "a must not reach b directly"
echo "ok: a and b reach only the relay"

# ---- 1. The relay's policy does not allow the pair.
write_configs no
start_all
wait_running || fail "all three daemons running"
wait_learned "$UL_A" && wait_learned "$UL_B" || fail "the relay learns both clients from their probes"
echo "ok: the relay answers both clients' probes and learns their addresses"
for _ in $(seq 1 8); do
  ! ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 || fail "a pair the relay does not allow got through"
done
! run_log r | grep -q "Relay \[" || fail "the relay forwarded for a pair it does not allow"
echo "ok: a pair the relay does not allow gets nothing through"
stop_all || fail "SIGTERM ends all three daemons cleanly (policy refused)"

# ---- 2. The pair is allowed.
write_configs yes
start_all
wait_running || fail "all three daemons running"
wait_learned "$UL_A" && wait_learned "$UL_B" || fail "the relay learns both clients again"
ovl_reach 30 || fail "host a reaches host b through the relay (base exchange)"
run_log r | grep -q "Relay added forwarding state for SPI" || fail "the relay installed forwarding state"
echo "ok: base exchange through the relay, host a reaches host b"

out=$(ovl_ping_both) || fail "$out"
echo "ok: ping both ways through the relay"

rate=$(ovl_iperf 2) || fail "$rate"
echo "ok: iperf3 TCP through the relay, $rate Mbit/s"

# ---- The spoofed I1: s names a's HIT as sender towards b.
hit_a=$(learned_hit "$UL_A")
hit_b=$(learned_hit "$UL_B")
[ -n "$hit_a" ] && [ -n "$hit_b" ] || fail "the clients' HITs from the relay's log"
# Zero marker; next header 59, length 4 (40 bytes), type 1 (I1), version
# 1, checksum and controls 0; then the two HITs.
packet="00000000""3b040111""00000000$(ipv6_hex "$hit_a")$(ipv6_hex "$hit_b")"
escaped=$(echo "$packet" | sed 's/../\\x&/g')
for _ in 1 2 3; do
  ip netns exec "$(ovl_ns u s)" bash -c "printf '$escaped' >/dev/udp/$UL_RS/10500" ||
    fail "sending the spoofed I1"
  sleep 0.2
done
# The relay passes the I1 on to b (it is not checked); it must not take it
# as a's new address.
for _ in $(seq 1 50); do
  run_log r | grep -q "Relay \[HIP_I1\] $UL_S " && break
  sleep 0.1
done
run_log r | grep -q "Relay \[HIP_I1\] $UL_S " || fail "the relay received the spoofed I1"
out=$(ovl_host b ping -c 5 -i 0.2 -W 2 "$OVL_HOST_A") || fail "ping to a after the spoofed I1: $out"
echo "$out" | grep -q " 0% packet loss" || fail "a's traffic after the spoofed I1: $out"
run_log r | grep -q "<$hit_a> from $UL_S:.*unsigned, learned address kept" ||
  fail "the relay kept a's learned address"
! run_log r | grep -q "updating peer address:port.*$UL_S" || fail "the spoofed I1 moved a's learned address"
! run_log r | grep -q "updating SADB entry" || fail "the spoofed I1 moved a forwarding entry"
echo "ok: a spoofed I1 naming a's HIT leaves a's traffic flowing to its real address"

stop_all || fail "SIGTERM ends all three daemons cleanly"
run_log r | grep -Eq "SALOG 0x[0-9a-f]+ RELAY .*: [0-9]+ seconds, [1-9][0-9]* packets" ||
  fail "the relay's data plane forwarded ESP packets"
echo "ok: the relay forwarded ESP without decrypting it; all three daemons stopped cleanly"
