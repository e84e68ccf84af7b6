#!/usr/bin/env bash
# End to end, for real: a relay r and two clients a and b, managed devices
# (the real executable) in namespaces of their own, served by the test
# manager in r's underlay namespace. a and b reach r over veth pairs of
# their own but not each other (r does not route), so their base exchange
# and ESP go through r, whose data plane forwards the ESP without
# decrypting it.
#   1. r's relay rules name each client alone, not the pair: nothing gets
#      through.
#   2. r's rule names the pair: the hosts behind a and b ping each other and
#      run a short iperf3; a spoofed I1 from a fourth namespace naming a's
#      HIT leaves a's traffic flowing to a's real address; SIGTERM ends all
#      three cleanly.
# Usage: relay_e2e.sh <hip> [velomar-testmgr]
# Exits 77 (skipped) without root or iperf3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null; then
  echo "needs root and iperf3: skipped"
  exit 77
fi

# Underlay: a -- r on 172.31.251.0/24, b -- r on 172.31.252.0/24, the
# spoofing host s -- r on 172.31.253.0/24. s is the stranger's namespace of
# tools/overlay-ns.sh (ovl_third).
UL_A=172.31.251.1
UL_RA=172.31.251.254
UL_B=172.31.252.2
UL_RB=172.31.252.254
UL_S=172.31.253.3
UL_RS=172.31.253.254
OVL_SIDES="r a b"
OVL_PEER_ID[r]=16
# The relay's own host: attached like the clients', it has no policy.
HOST_R=10.250.0.3
ovl_host_ip() {
  case $1 in a) echo "$OVL_HOST_A" ;; b) echo "$OVL_HOST_B" ;; r) echo "$HOST_R" ;; esac
}

fail() {
  echo "FAILED: $*"
  ovl_tail_logs 80
  exit 1
}
trap ovl_down EXIT
trap "exit 1" INT TERM

# A veth pair between the relay's underlay and another namespace.
link_to_relay() {
  local ns=$1 ip=$2 relay_dev=$3 relay_ip=$4
  ovl_hub_link "$ns" "$(ovl_ns u r)" "$relay_dev" "$relay_ip" || return 1
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$ip/24" dev ul0
  ip netns exec "$ns" ip link set ul0 up
}

# The relay's rules: rule 1 names the pair a-b, rules 2 and 3 each client
# alone. The clients take rule 1, so each names r as the relay to the other;
# r takes rule 1 (the pair allowed: yes) or rules 2 and 3 (no).
relay_rules() {  # yes or no
  local rules='[2,3]'
  [ "$1" = yes ] && rules='[1]'
  ovl_mgr update "vantor:$(ovl_uid r):attributes" "{\"relay\":true,\"relays\":$rules}" >/dev/null
}

# The manager's channels beyond the site's: the relay's own (no devices, no
# policy), the group of the clients' hosts, the rules, the relay's peer
# channel with every address of it (a client's probes of the others go
# nowhere) and the clients' without addresses (only the relay learns
# them, from their probes).
channels() {
  local r=${OVL_PEER_ID[r]} a=${OVL_PEER_ID[a]} b=${OVL_PEER_ID[b]} side ips=
  local -a lines=(
    "set vantor:$(ovl_uid r):devices {}"
    "set vantor:$(ovl_uid r):policy {}"
    "set device_group:2:attributes {\"m1\":{\"peer_id\":$a,\"ip\":\"$OVL_HOST_A/32\"},\"m2\":{\"peer_id\":$b,\"ip\":\"$OVL_HOST_B/32\"}}"
    "set relay:1:attributes {\"group1\":[$a],\"group2\":[$b],\"relays\":[$r]}"
    "set relay:2:attributes {\"group1\":[$a],\"group2\":[],\"relays\":[$r]}"
    "set relay:3:attributes {\"group1\":[$b],\"group2\":[],\"relays\":[$r]}"
    "update peer:$a:attributes {\"underlay_ips\":[]}"
    "update peer:$b:attributes {\"underlay_ips\":[]}"
  )
  for side in "$UL_RA" "$UL_RB" "$UL_RS"; do ips+="${ips:+,}{\"ip\":\"$side\",\"priority\":1}"; done
  lines+=("update peer:$r:attributes {\"underlay_ips\":[$ips]}")
  for side in a b; do lines+=("update vantor:$(ovl_uid "$side"):attributes {\"relay\":false,\"relays\":[1]}"); done
  local line
  for line in "${lines[@]}"; do
    ovl_mgr "$line" >/dev/null || { ovl_log "manager refused: $line"; return 1; }
  done
}

setup() {  # hip [velomar-testmgr]
  ovl_prepare "$1" "${2:-}" || return 1
  local side
  for side in $OVL_SIDES; do ovl_device_dirs "$side" || return 1; done
  ip netns add "$(ovl_ns u x)" || return 1
  # The relay forwards no IP packets of its own: a and b meet only through
  # the daemon.
  ip netns exec "$(ovl_ns u r)" sysctl -qw net.ipv4.ip_forward=0
  link_to_relay "$(ovl_ns u a)" "$UL_A" ula "$UL_RA" &&
    link_to_relay "$(ovl_ns u b)" "$UL_B" ulb "$UL_RB" &&
    link_to_relay "$(ovl_ns u x)" "$UL_S" uls "$UL_RS" || return 1
  ovl_manager_in "$(ovl_ns u r)" "r=$UL_RA,$HOST_R,$UL_RA" "a=$UL_A,$OVL_HOST_A,$UL_RA" \
    "b=$UL_B,$OVL_HOST_B,$UL_RB" || return 1
  channels || return 1
  # The clients probe their relay, which is how it learns where they are.
  OVL_HIP_CONF="${OVL_HIP_CONF:-} relay_probe_interval=6" ovl_profile_managed r "$UL_RA" &&
    OVL_HIP_CONF="${OVL_HIP_CONF:-} relay_probe_interval=6" ovl_profile_managed a "$UL_A" &&
    OVL_HIP_CONF="${OVL_HIP_CONF:-} relay_probe_interval=6" ovl_profile_managed b "$UL_B" || return 1
  # The relay's underlay: one "shared" link on each of its three ends.
  cat >"$OVL_DIR/r/qvl/profiles/default/platform.json" <<EOF
{"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ula"}]},
          {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"ulb"}]},
          {"label":"p3","type":"wired","num":3,"interfaces":[{"ifname":"uls"}]}],
 "links":[{"id":1,"name":"wan1","role":"shared","prio":1,"interfaces":["ula"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"$UL_RA/24","dns":[]}]},
          {"id":2,"name":"wan2","role":"shared","prio":2,"interfaces":["ulb"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"$UL_RB/24","dns":[]}]},
          {"id":3,"name":"wan3","role":"shared","prio":3,"interfaces":["uls"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"$UL_RS/24","dns":[]}]},
          {"id":4,"name":"lan","role":"device","interfaces":[]}]}
EOF
}

# The relay has heard from the client (its relay probe): the line naming its
# address, from the current run of the relay's log.
wait_learned() {  # client underlay address
  local i
  for i in $(seq 1 200); do
    run_log r | ovl_grep_q "inserting peer address:port ([^ ]* -> $1:" && return 0
    sleep 0.1
  done
  return 1
}

# The log of the daemon's current run: ovl_restart moves the earlier one
# aside.
run_log() {
  cat "$OVL_DIR/$1/daemon.log"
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

setup "$1" "${2:-}" || fail "set-up"
! ip netns exec "$(ovl_ns u a)" ping -c 1 -W 1 "$UL_B" >/dev/null 2>&1 || fail "a must not reach b directly"
echo "ok: a and b reach only the relay"

# ---- 1. The relay's policy does not allow the pair.
relay_rules no || fail "the relay's rules"
for side in $OVL_SIDES; do ovl_start_daemon "$side"; done
ovl_wait_running 120 || fail "all three daemons running"
wait_learned "$UL_A" && wait_learned "$UL_B" || fail "the relay learns both clients from their probes"
echo "ok: the relay answers both clients' probes and learns their addresses"
for _ in $(seq 1 8); do
  ! ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 || fail "a pair the relay does not allow got through"
done
! run_log r | ovl_grep_q "Relay \[" || fail "the relay forwarded for a pair it does not allow"
echo "ok: a pair the relay does not allow gets nothing through"
ovl_stop || fail "SIGTERM ends all three daemons cleanly (policy refused)"

# ---- 2. The pair is allowed.
relay_rules yes || fail "the relay's rules"
for side in $OVL_SIDES; do ovl_restart "$side"; done
ovl_wait_running 120 || fail "all three daemons running"
wait_learned "$UL_A" && wait_learned "$UL_B" || fail "the relay learns both clients again"
ovl_reach 30 || fail "host a reaches host b through the relay (base exchange)"
run_log r | ovl_grep_q "Relay added forwarding state for SPI" || fail "the relay installed forwarding state"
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
# The bytes go to a file first and from there in one write: the shell's
# printf writes line by line, and a HIT byte 0x0a would split the datagram.
printf "$(echo "$packet" | sed 's/../\\x&/g')" >"$OVL_DIR/spoofed-i1" || fail "writing the spoofed I1"
[ "$(stat -c %s "$OVL_DIR/spoofed-i1")" -eq 44 ] || fail "the spoofed I1 is 44 bytes"
for _ in 1 2 3; do
  ovl_third bash -c "cat '$OVL_DIR/spoofed-i1' >/dev/udp/$UL_RS/10500" ||
    fail "sending the spoofed I1"
  sleep 0.2
done
# The relay passes the I1 on to b (it is not checked); it must not take it
# as a's new address.
for _ in $(seq 1 150); do
  run_log r | ovl_grep_q "Relay \[HIP_I1\] $UL_S " && break
  sleep 0.1
done
run_log r | ovl_grep_q "Relay \[HIP_I1\] $UL_S " || fail "the relay received the spoofed I1"
out=$(ovl_host b ping -c 5 -i 0.2 -W 2 "$OVL_HOST_A") || fail "ping to a after the spoofed I1: $out"
echo "$out" | ovl_grep_q " 0% packet loss" || fail "a's traffic after the spoofed I1: $out"
run_log r | ovl_grep_q "<$hit_a> from $UL_S:.*unsigned, learned address kept" ||
  fail "the relay kept a's learned address"
! run_log r | ovl_grep_q "updating peer address:port.*$UL_S" || fail "the spoofed I1 moved a's learned address"
! run_log r | ovl_grep_q "updating SADB entry" || fail "the spoofed I1 moved a forwarding entry"
echo "ok: a spoofed I1 naming a's HIT leaves a's traffic flowing to its real address"

ovl_stop || fail "SIGTERM ends all three daemons cleanly"
run_log r | ovl_grep_q -E "SALOG 0x[0-9a-f]+ RELAY .*: [0-9]+ seconds, [1-9][0-9]* packets" ||
  fail "the relay's data plane forwarded ESP packets"
echo "ok: the relay forwarded ESP without decrypting it; all three daemons stopped cleanly"
