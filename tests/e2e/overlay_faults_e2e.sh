#!/usr/bin/env bash
# The overlay under what real networks do to it: two managed devices (the
# executable) with their test manager (tools/overlay-ns.sh), traffic
# between the hosts behind them before and after one fault:
#   restart  one device is killed with SIGKILL and started again
#   readdress  one side's underlay address is replaced
#   mtu      the underlay MTU is lowered while a TCP stream runs
#   loss     5 % loss and 20 ms delay between the devices from the start
#            (without netem in the kernel: the loss alone, through iptables)
#   platform the manager changes device a's platform, one kind of change at
#            a time (underlay link, device link, ports), each confirmed
# Usage: overlay_faults_e2e.sh <case> <hip> [velomar-testmgr]
# Exits 77 (skipped) without root, iperf3 or tc.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

fault=${1:-}
shift
# The executable and the manager program, for ovl_up.
programs=("$@")
if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null ||
  ! command -v tc >/dev/null || ! command -v nsenter >/dev/null; then
  echo "needs root, iperf3, tc and nsenter: skipped"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  local side f
  for side in a b; do
    for f in "$OVL_DIR/$side"/daemon.log.*; do
      [ -e "$f" ] || continue
      echo "---- daemon $side before its restart ($f, last lines)"
      tail -n 80 "$f"
    done
    echo "---- daemon $side (last lines)"
    tail -n 120 "$OVL_DIR/$side/daemon.log" 2>/dev/null
    echo "---- daemon $side state: $(ovl_state "$side")"
    if ovl_alive "$side"; then
      echo "---- daemon $side associations and SAs"
      stats "$side" 2>&1
    fi
  done
  echo "---- manager (last lines)"
  tail -n 60 "$OVL_DIR/manager.log" 2>/dev/null
  exit 1
}
trap ovl_down EXIT
trap "exit 1" INT TERM

# The daemon's own statistics of its associations and SAs.
stats() {
  ovl_shell "$1" table hip_assoc --select=state,spi_in,spi_out,path_mtu
  ovl_shell "$1" table encrypt_sadb --select=spi,state,mtu,pkts_tx
  ovl_shell "$1" table decrypt_sadb --select=spi,state,pkts_rx
}

# Whether one of side $1's statistics tables shows a line matching $2
# within a few seconds: rows are rewritten once a second, and under load a
# query may time out.
shows() {
  local side=$1 pattern=$2 deadline=$((SECONDS + 10))
  shift 2
  while [ $SECONDS -lt $deadline ]; do
    ovl_shell "$side" table "$@" 2>/dev/null | ovl_grep_q -- "$pattern" && return 0
    sleep 0.5
  done
  return 1
}

# The first number in column $3 of side $1's table $2 once it is at most
# $4, waiting up to 10 s; prints the last value seen either way.
at_most() {
  local side=$1 table=$2 column=$3 limit=$4 deadline=$((SECONDS + 10)) v=
  while [ $SECONDS -lt $deadline ]; do
    v=$(ovl_shell "$side" table "$table" --select="$column" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ { print $1; exit }')
    [ -n "$v" ] && [ "$v" -le "$limit" ] && break
    sleep 0.5
  done
  echo "${v:-none}"
  [ -n "$v" ] && [ "$v" -le "$limit" ]
}

# Waits until host a reaches host b, at most $1 seconds.
wait_reach() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 && return 0
  done
  return 1
}

# ping both ways; with $1 the loss allowed in per cent.
check_ping() {
  local allowed=${1:-0} out loss side
  for side in a b; do
    if [ $side = a ]; then
      out=$(ovl_host a ping -c 10 -i 0.2 -W 2 "$OVL_HOST_B")
    else
      out=$(ovl_host b ping -c 10 -i 0.2 -W 2 "$OVL_HOST_A")
    fi
    loss=$(echo "$out" | sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p')
    awk -v l="${loss:-100}" -v a="$allowed" 'BEGIN { exit !(l <= a) }' ||
      { echo "ping from $side: $out"; return 1; }
  done
}

traffic() {
  local allowed=${1:-0} rate
  check_ping "$allowed" || fail "ping both ways through the overlay ($2)"
  rate=$(ovl_iperf 2) || fail "TCP through the overlay ($2): $rate"
  echo "ok: ping both ways and TCP at $rate Mbit/s ($2)"
}

start() {
  ${OVL_UP:-ovl_up} "${programs[@]}" || fail "set-up"
  ovl_wait_running 120 || fail "both daemons running"
  wait_reach 30 || fail "host a reaches host b through the overlay (base exchange)"
  echo "ok: base exchange, host a reaches host b"
}

# The SPIs of the SAs daemon $1 logged last, into spi_in and spi_out.
last_spis() {
  local sas
  sas=$(grep -o "spi_in = 0x[0-9a-f]*, spi_out = 0x[0-9a-f]*" "$OVL_DIR/$1/daemon.log" | tail -n 1)
  [ -n "$sas" ] || return 1
  spi_in=$(echo "$sas" | sed 's/spi_in = \(0x[0-9a-f]*\).*/\1/')
  spi_out=$(echo "$sas" | sed 's/.*spi_out = \(0x[0-9a-f]*\)/\1/')
}

# Waits up to 30 s for daemon $1 to log the end of both SAs in $spi_in and
# $spi_out.
sas_gone() {
  local from=$SECONDS
  while ! grep -q "SALOG $spi_out OUT" "$OVL_DIR/$1/daemon.log" || ! grep -q "SALOG $spi_in IN" "$OVL_DIR/$1/daemon.log"; do
    [ $((SECONDS - from)) -lt 30 ] || return 1
    sleep 0.2
  done
}

count() {  # pattern file -> number of matching lines
  grep -c -- "$1" "$2" 2>/dev/null || true
}

case_restart() {
  # Short timers: keep-alives into a quiet tunnel every 2 s, an UPDATE
  # given up after 3 s.
  OVL_HIP_CONF="packet_timeout=1 failure_timeout=3 keep_alive_interval=2 msl=1"
  start
  traffic 0 "before the restart"
  local spi_in spi_out from waited
  last_spis a || fail "daemon a logged its SAs"
  echo "ok: daemon a holds SAs in $spi_in, out $spi_out"

  ovl_kill b || fail "SIGKILL to daemon b"
  from=$SECONDS
  # The survivor's keep-alives go unanswered: it gives the association up
  # and its SAs go, as its settings say (2 s keep-alive, 1 s msl, 3 s
  # failure timeout, the once-a-second timers and sweeps).
  sas_gone a || fail "daemon a removes the SAs of the killed peer within 30 s"
  waited=$((SECONDS - from))
  local ms
  ms=$(sed -n 's/.*UPDATE not acknowledged timeout (\([0-9]*\) ms).*/\1/p' "$OVL_DIR/a/daemon.log" | head -n 1)
  [ -n "$ms" ] || fail "daemon a gave the association up for an unanswered UPDATE"
  # failure_timeout 3 s, give or take its 1 s jitter, and the once-a-second
  # pass (the default 7 s would fail this).
  [ "$ms" -ge 2000 ] && [ "$ms" -le 6000 ] || fail "the unanswered UPDATE was given up after 3 +- 1 s, not ${ms} ms"
  echo "ok: daemon a removed its old SAs ${waited}s after the peer died (UPDATE not acknowledged after ${ms} ms)"
  shows a spi_in hip_assoc --select=state,spi_in,spi_out || fail "daemon a answers a table query"
  ovl_shell a table hip_assoc --select=state,spi_in,spi_out | ovl_grep_q ESTABLISHED &&
    fail "daemon a holds no established association while its peer is down"

  ovl_restart b
  ovl_wait_side b 120 || fail "daemon b running again"
  echo "ok: daemon b started again"
  wait_reach 60 || fail "host a reaches host b again after the restart"
  echo "ok: association re-established by itself"
  traffic 0 "after the restart"
  shows a ESTABLISHED hip_assoc --select=state,spi_in,spi_out || fail "daemon a has an established association again"

  # Killed and started again at once: the survivor still holds its
  # association when the new exchange comes, and drops its old SAs then.
  last_spis b || fail "daemon b logged its new SAs"
  ovl_kill a || fail "SIGKILL to daemon a"
  ovl_restart a
  ovl_wait_side a 120 || fail "daemon a running again"
  echo "ok: daemon a killed and started again at once"
  wait_reach 60 || fail "host a reaches host b again after a's restart"
  sas_gone b || fail "daemon b removes the SAs it had with the former daemon a"
  traffic 0 "after a's restart"
  echo "ok: daemon b's SAs in $spi_in, out $spi_out are gone; traffic runs on new ones"
}

# Waits up to 60 s for device $1 to publish $2 among its underlay addresses
# to the manager, on whichever session: the one bound to the old address
# ends with it.
published() {
  local deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    grep -E "^<- [0-9]+ publish .*\"underlay_ips\"" "$OVL_DIR/manager.log" 2>/dev/null |
      grep -F "\"ip\":\"$2\"" | ovl_grep_q -F "$(ovl_uid "$1")" && return 0
    sleep 0.5
  done
  return 1
}

case_readdress() {
  # The link manager follows ul0's addresses and hands each change to the
  # daemon and to the manager.
  OVL_HIP_CONF="packet_timeout=1"
  start
  traffic 0 "before the address change"
  local exchanges new=172.31.250.11
  exchanges=$(($(count "Base exchange completed" "$OVL_DIR/a/daemon.log") + $(count "Base exchange completed" "$OVL_DIR/b/daemon.log")))

  ovl_set_underlay a "$new" || fail "address of a's underlay replaced"
  echo "ok: underlay address of a replaced by $new"
  published a "$new" || fail "device a published its new underlay address to the manager"
  # As a manager does: a's peer channel, which b follows, names the new address.
  ovl_mgr "update peer:${OVL_PEER_ID[a]}:attributes {\"underlay_ips\":[{\"ip\":\"$new\",\"priority\":1}]}" >/dev/null ||
    fail "the manager updates a's peer channel"
  echo "ok: device a published $new; the manager passed it on to b"
  wait_reach 30 || fail "host a reaches host b again after the address change"
  traffic 0 "after the address change"

  grep -q "Readdressing association .* to $new" "$OVL_DIR/a/daemon.log" || fail "daemon a readdressed its association"
  grep -q "Address check succeeded for $new" "$OVL_DIR/b/daemon.log" || fail "daemon b checked a's new address"
  shows b "$new" encrypt_sadb --select=spi,dst || fail "daemon b's outbound SA goes to $new"
  [ $(($(count "Base exchange completed" "$OVL_DIR/a/daemon.log") + $(count "Base exchange completed" "$OVL_DIR/b/daemon.log"))) -eq "$exchanges" ] ||
    fail "no new base exchange after the address change"
  shows b "$new" hip_assoc --select=state,peer_addr || fail "daemon b's association names a's new address"
  echo "ok: the SAs moved to $new without a new base exchange"
}

case_mtu() {
  # With an overlay MTU configured the ESP datagrams fit the underlay and
  # carry Don't Fragment: a narrower link on the way answers with ICMP
  # "fragmentation needed" instead of fragmenting them. (Without one, the
  # kernel fragments every full-size frame and no path MTU is ever learnt.)
  OVL_HIP_CONF="overlay_mtu=1400"
  OVL_UP=ovl_up_routed
  start
  traffic 0 "before the MTU change"
  local server out
  ovl_iperf_server
  server=$OVL_IPERF_PID
  ovl_host a timeout 60 iperf3 -c "$OVL_HOST_B" -t 10 -i 1 --forceflush >"$OVL_DIR/iperf3-client.log" 2>&1 &
  local client=$!
  sleep 3
  ovl_set_path_mtu 1300 || fail "path MTU lowered to 1300"
  echo "ok: the router's links lowered to MTU 1300 while TCP runs"
  wait "$client" || { ovl_signal TERM "$server"; fail "TCP stream across the MTU change: $(cat "$OVL_DIR/iperf3-client.log")"; }
  wait "$server"
  # The stream went on after the change: its seconds from the one after it
  # carried data ("[  5]   4.00-5.00   sec  19.8 MBytes ..."). Not each of
  # them: on a loaded machine a second can pass with nothing sent.
  out=$(awk '/ sec / && !/sender|receiver/ { split($3, t, "-"); if (t[1] + 0 >= 4 && $5 + 0 > 0) n++ }
             END { print n + 0 }' "$OVL_DIR/iperf3-client.log")
  [ "$out" -gt 0 ] || fail "TCP carried data after the MTU change: $(cat "$OVL_DIR/iperf3-client.log")"
  echo "ok: TCP went on across the MTU change"
  stats a
  local mtu sa_mtu
  mtu=$(at_most a hip_assoc path_mtu 1300) || fail "daemon a's path MTU follows the underlay (path_mtu $mtu)"
  sa_mtu=$(at_most a encrypt_sadb mtu $((mtu - 1))) || fail "daemon a's outbound SA fits the path (mtu $sa_mtu)"
  # The UPDATE that carries the new path MTU lowers the peer's side too.
  mtu=$(at_most b hip_assoc path_mtu 1300) || fail "daemon b's path MTU follows (path_mtu $mtu)"
  echo "ok: the overlay followed the path: path MTU $mtu, tunnel MTU $sa_mtu"
  traffic 0 "after the MTU change"
  # A frame without Don't Fragment that does not fit the tunnel is sent as
  # it is: its datagram leaves without Don't Fragment too, is fragmented on
  # the narrower path, and arrives whole (1,422 bytes of data: a 1,450-byte
  # IP packet; the echo reply has no Don't Fragment either).
  ovl_host a ping -c 3 -i 0.5 -W 2 -M dont -s 1422 "$OVL_HOST_B" >"$OVL_DIR/ping-no-df.log" 2>&1 ||
    fail "a 1,450-byte ping without Don't Fragment reaches host b: $(cat "$OVL_DIR/ping-no-df.log")"
  echo "ok: a 1,450-byte ping without Don't Fragment reaches host b across the narrower path"
}

# Loss (per cent) and delay (ms) on what each device sends the other over
# the underlay: tc netem, or where the kernel has no netem the loss alone
# through iptables. The manager's sessions on the same link stay whole, or
# the devices would never get the configuration whose exchange is lost.
have_netem=
impair() {
  local loss=$1 delay=$2 side peer
  for side in a b; do
    if [ $side = a ]; then peer=$(ovl_underlay_ip b); else peer=$(ovl_underlay_ip a); fi
    if [ -n "$have_netem" ]; then
      ovl_underlay "$side" tc qdisc del dev ul0 root 2>/dev/null
      ovl_underlay "$side" tc qdisc add dev ul0 root handle 1: prio || return 1
      ovl_underlay "$side" tc qdisc add dev ul0 parent 1:3 handle 30: netem loss "$loss%" delay "${delay}ms" ||
        return 1
      ovl_underlay "$side" tc filter add dev ul0 parent 1: protocol ip prio 1 u32 match ip dst "$peer/32" \
        flowid 1:3 || return 1
    else
      ovl_underlay "$side" iptables -F OUTPUT || return 1
      if [ "$loss" -ge 100 ]; then
        ovl_underlay "$side" iptables -A OUTPUT -o ul0 -d "$peer" -j DROP || return 1
      else
        ovl_underlay "$side" iptables -A OUTPUT -o ul0 -d "$peer" -m statistic --mode random \
          --probability "$(awk -v l="$loss" 'BEGIN { print l / 100 }')" -j DROP || return 1
      fi
    fi
  done
}

case_loss() {
  # Everything between the devices is lost from their start, so the first
  # packets of the exchange must be sent again; then 5 % loss and 20 ms
  # delay each way.
  ovl_before_start() {
    if ovl_underlay a tc qdisc add dev ul0 root netem delay 1ms 2>/dev/null; then
      have_netem=1
    elif ! command -v iptables >/dev/null; then
      echo "needs tc netem or iptables: skipped"
      exit 77
    else
      echo "note: this kernel has no netem; loss through iptables, without the delay"
    fi
    impair 100 0 || fail "underlay loses everything"
  }
  ovl_up "${programs[@]}" || fail "set-up"
  ovl_wait_running 120 || fail "both daemons running"
  ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 && fail "nothing passes a link that loses everything"
  impair 5 20 || fail "underlay: 5 % loss, 20 ms delay"
  echo "ok: underlay loses 5 % each way (delay ${have_netem:+20 ms}${have_netem:-none}), after losing the exchange's first packets"
  wait_reach 60 || fail "host a reaches host b through the lossy underlay (base exchange)"
  grep -q "Base exchange completed" "$OVL_DIR/a/daemon.log" "$OVL_DIR/b/daemon.log" ||
    fail "the base exchange completed"
  echo "ok: base exchange completed through retransmissions"
  traffic 40 "through the lossy underlay"
}

# Device $1's platform.json with a Python expression applied to it as `c`,
# as the JSON text a manager sends.
platform_edit() {
  python3 -c 'import json, sys
c = json.load(open(sys.argv[1]))
exec(sys.argv[2])
print(json.dumps(c, separators=(",", ":")))' "$OVL_DIR/$1/qvl/profiles/default/platform.json" "$2"
}

# The manager's "platform_config" request to device $1 under key $2 with
# the configuration $3, as the notify channel carries it.
platform_request() {
  local request
  request=$(python3 -c 'import json, sys
print(json.dumps({"support": {"request": "platform_config", "key": sys.argv[1], "options": {"config": sys.argv[2]}}},
                 separators=(",", ":")))' "$2" "$3")
  ovl_mgr "update vantor:$(ovl_uid "$1"):notify $request" | ovl_grep_q '^ok' &&
    ovl_mgr "set vantor:$(ovl_uid "$1"):notify {}" | ovl_grep_q '^ok'
}

# The statuses device $1 reported for key $2, in order.
platform_reports() {
  grep -F '"yrd_request"' "$OVL_DIR/manager.log" | grep -F "\\\"key\\\":\\\"$2\\\"" |
    sed -n 's/.*\\"status\\":\\"\([a-z_]*\)\\".*/\1/p' | tr '\n' ' '
}

# Whether device $1 reported status $3 for key $2.
reported() {
  platform_reports "$1" "$2" | ovl_grep_q -w "$3"
}

# The port group's namespace and bridge device of side $1, into pg and br.
port_group_of() {
  local answer
  answer=$(ovl_ask "$1" get_port_groups 2>/dev/null) || return 1
  pg=$(echo "$answer" | grep -o '"ovl_ns":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  br=$(echo "$answer" | grep -o '"bridge_device":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  tap=$(echo "$answer" | grep -o '"tap_device":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  [ -n "$pg" ] && [ -n "$br" ] && [ -n "$tap" ]
}

# In side $1's port group: the TAP device is up and a forwarding port of
# the bridge, and the test's host port is joined again (a rebuilt bridge
# does not know it: it is no member of the device's platform).
tap_forwards() {
  local side=$1 pid=${OVL_PID[$1]} pg br tap
  port_group_of "$side" || return 1
  nsenter -t "$pid" -m -n ip -n "$pg" link set "hp$side" master "$br" up 2>/dev/null
  nsenter -t "$pid" -m -n ip -n "$pg" link show "$tap" | ovl_grep_q "[<,]UP[,>]" &&
    nsenter -t "$pid" -m -n bridge -n "$pg" link show dev "$tap" | ovl_grep_q "state forwarding"
}

# What side $1's port group shows of its TAP device and bridge ports.
tap_state() {
  local pid=${OVL_PID[$1]} pg br tap
  port_group_of "$1" || { echo "no port group"; return; }
  nsenter -t "$pid" -m -n ip -n "$pg" -br link show
  nsenter -t "$pid" -m -n bridge -n "$pg" link show
}

case_platform() {
  OVL_HIP_CONF="packet_timeout=1"
  start
  traffic 0 "before the platform changes"
  local kind edit key n=0 reports
  for kind in underlay device ports; do
    case $kind in
      underlay) edit='l = next(l for l in c["links"] if l.get("role") == "shared"); l["prio"] = l.get("prio", 1) + 1' ;;
      device) edit='l = next(l for l in c["links"] if l.get("role") == "device"); l["name"] = l["name"] + "x"' ;;
      ports) edit='c["ports"][0]["label"] = c["ports"][0]["label"] + "x"' ;;
    esac
    n=$((n + 1))
    key=e2e-platform-$n
    platform_request a "$key" "$(platform_edit a "$edit")" || fail "the manager sends a's $kind change"
    ovl_until 90 reported a "$key" done ||
      fail "device a confirms its $kind change (reports: $(platform_reports a "$key"))"
    reports=$(platform_reports a "$key")
    case $reports in
      "started done "*) ;;
      *) fail "device a reports \"started\" then \"done\" for its $kind change, not: $reports" ;;
    esac
    ovl_until 30 tap_forwards a || fail "a's TAP device is up and forwarding after the $kind change: $(tap_state a)"
    wait_reach 30 || fail "host a reaches host b after the $kind change"
    check_ping 0 || fail "ping both ways through the tunnel after the $kind change"
    echo "ok: $kind change confirmed, the TAP forwards, ping both ways"
  done
}

case "$fault" in
  restart | readdress | mtu | loss | platform) "case_$fault" ;;
  *)
    echo "usage: $0 restart|readdress|mtu|loss|platform <hip> [velomar-testmgr]" >&2
    exit 2
    ;;
esac
ovl_stop || fail "SIGTERM ends both daemons cleanly"
echo "ok: both daemons stopped cleanly"
