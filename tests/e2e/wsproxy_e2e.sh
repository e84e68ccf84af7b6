#!/usr/bin/env bash
# The manager connection through the device's own websocket proxy, as at a
# site: the two managed devices of tools/overlay-ns.sh on their IPv4
# underlay, device a's direct TCP path to the manager reset in its underlay
# namespace, and a test relay beside the manager that carries "MAP2"
# websockets to it. Device a's agent falls back to its second manager
# address, the relay, through its proxy on 127.0.0.1:8096, whose sessions
# leave from the selected underlay link "ul0"; device a gets its
# configuration that way, the hosts reach each other, and SIGTERM ends both.
# A local client of a's proxy that asks the relay's far end for an endless
# stream and never reads pauses only its own session: the proxy's thread
# stays idle, another client is served, and SIGTERM still ends the daemon.
# A client that reads gets 50 MB of the stream whole. Clients that read a
# little of it and then keep their sockets open unread, one and then
# eight, have their sessions ended within about 6 s whatever the relay
# does, and the daemon's memory falls back to its level. With -6 the relay
# listens only on an IPv6 address of the hub, which device a's ul0 has
# beside its IPv4 one: the session leaves from ul0's IPv6 address. With
# -f BYTES the relay sends in frames of that size (larger than the proxy's
# receive buffer, the library takes each in parts; far larger than the
# proxy's queue, a client that reads still gets them whole, while the
# session of the one that does not read pauses between frames or ends
# inside one).
# Usage: wsproxy_e2e.sh [-6] [-f BYTES] <hip> <velomar-wsrelay> [velomar-testmgr]
# Exits 77 (skipped) without root, iptables or python3.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v iptables >/dev/null || ! command -v python3 >/dev/null; then
  echo "needs root, iptables and python3: skipped"
  exit 77
fi
family=4
frames=()
while [ $# -gt 0 ]; do
  case "$1" in
    -6) family=6 && shift ;;
    -f) frames=(--frames "$2") && shift 2 ;;
    *) break ;;
  esac
done
relay_bin=$(readlink -f "$2")
# Under the address sanitizer freed memory waits in its quarantine and stays
# with the process: a small one, given back to the system, lets the
# daemon's resident size show what it holds.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16:allocator_release_to_os_interval_ms=0"
# Where the relay listens and device a reaches it from.
relay_ip=$OVL_UL_M
ul6_a=fd00:250::1
ul6_m=fd00:250::254
[ "$family" = 4 ] || relay_ip=$ul6_m
programs=("$1" "${3:-}")
# Behind the relay: the manager for the device's own session, an endless
# stream or an echo for the test's clients.
switch_port=8444
SWITCH_PID=

fail() {
  echo "FAILED: $*"
  ovl_tail_logs 80
  echo "---- relay"
  tail -n 20 "$OVL_DIR/relay.log" 2>/dev/null
  exit 1
}
stop_helpers() {
  local pid
  for pid in $SWITCH_PID ${STALL_PID:-} ${READERS_PID:-}; do ovl_signal TERM "$pid"; wait "$pid" 2>/dev/null; done
  SWITCH_PID= STALL_PID= READERS_PID=
}
trap 'stop_helpers; ovl_down' EXIT
trap "exit 1" INT TERM

ovl_before_start() {
  local port profile=$OVL_DIR/a/qvl/profiles/default
  port=$(sed -n 's/^map_uri=.*:\([0-9][0-9]*\)\/*$/\1/p' "$profile/mapconfig.static")
  [ -n "$port" ] || { ovl_log "no manager port in $(cat "$profile/mapconfig.static")"; return 1; }
  if [ "$family" = 6 ]; then
    ip -n "$(ovl_ns m hub)" addr add "$ul6_m/64" dev br0 nodad || return 1
    ovl_underlay a ip addr add "$ul6_a/64" dev ul0 nodad || return 1
    # The link's own static IPv6 address, which the link manager selects.
    sed -i "s#\"dns\":\[\]}\]#\"dns\":[]},{\"addrfam\":\"ipv6\",\"proto\":\"static\",\"ipaddr\":\"$ul6_a/64\"}]#" \
      "$profile/platform.json"
    grep -q "$ul6_a" "$profile/platform.json" || { ovl_log "no IPv6 address in $(cat "$profile/platform.json")"; return 1; }
  fi
  ip netns exec "$(ovl_ns m hub)" python3 "$here/../support/stream_switch.py" 127.0.0.1 "$switch_port" \
    "$OVL_UL_M" "$port" >"$OVL_DIR/switch.log" 2>&1 &
  SWITCH_PID=$!
  ovl_wait_started "the stream switch" "$SWITCH_PID" 100 "$OVL_DIR/switch.log" \
    grep -q '^ready' "$OVL_DIR/switch.log" || return 1
  mkdir -p "$OVL_DIR/ca"
  ip netns exec "$(ovl_ns m hub)" "$relay_bin" "$relay_ip" "$OVL_RELAY_PORT" relay.test "$OVL_DIR/ca" \
    --forward "127.0.0.1:$switch_port" "${frames[@]}" >"$OVL_DIR/relay.log" 2>&1 &
  OVL_RELAY_PID=$!
  ovl_wait_started "the relay" "$OVL_RELAY_PID" 100 "$OVL_DIR/relay.log" grep -q '^ready' "$OVL_DIR/relay.log" ||
    return 1
  local authority=$relay_ip
  [ "$family" = 4 ] || authority="[$relay_ip]"
  echo "map_uri2=wss://$authority:$OVL_RELAY_PORT" >>"$profile/mapconfig.static"
  ovl_underlay a iptables -w -A OUTPUT -p tcp -d "$OVL_UL_M" --dport "$port" -j REJECT --reject-with tcp-reset
}

# A session of device a carried by its proxy from ul0 to the relay's
# address, and the manager's configuration it brought.
relayed() {
  grep "connecting to WSS relay" "$OVL_DIR/a/daemon.log" | grep "ul0" | ovl_grep_q -F "$relay_ip" &&
    grep -E "^<- [0-9]+ subscribe " "$OVL_DIR/manager.log" | ovl_grep_q -F "$(ovl_uid a)"
}

ovl_up "${programs[@]}" || fail "set-up"
ovl_wait_running 180 || fail "both daemons running"
echo "ok: both daemons running"
# The agent tries the direct address first, then the relay through its proxy.
ovl_until 180 relayed || fail "device a's proxy connected to the relay from its underlay link ul0"
! grep -q "ERROR on binding fd" "$OVL_DIR/a/daemon.log" || fail "no bind of a relay session failed"
! grep -q "Shutting down WebsocketMapProxy" "$OVL_DIR/a/daemon.log" || fail "the proxy stayed up"
echo "ok: device a reached its manager through its proxy and the relay at $relay_ip, from ul0"

ovl_reach 60 || fail "host a reaches host b through the overlay"
out=$(ovl_ping_both) || fail "$out"
echo "ok: ping both ways"

# Clock ticks of CPU the proxy's service thread of daemon a has used.
proxy_ticks() {
  local task
  for task in /proc/"${OVL_PID[a]}"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = wsmapproxy ] || continue
    sed 's/.*) //' "$task/stat" | awk '{ print $12 + $13 }'
    return 0
  done
  return 1
}
streamed() {
  local n
  n=$(sed -n 's/^streamed //p' "$OVL_DIR/switch.log" | tail -n 1)
  echo "${n:-0}"
}
streamed_past() {
  [ "$(streamed)" -gt "$1" ]
}
out=$(nsenter -t "${OVL_PID[a]}" -n timeout 180 python3 -c "import socket
s = socket.create_connection(('127.0.0.1', 8096), timeout=20)
s.sendall(b'S')
want, got = 50 << 20, 0
while got < want:
    b = s.recv(1 << 20)
    if not b or b.strip(b'x'): break
    got += len(b)
print(got)" 2>&1) || fail "a client that reads the stream: $out"
[ "$out" -ge $((50 << 20)) ] 2>/dev/null || fail "a client that reads gets 50 MB of the stream: got '$out'"
echo "ok: a client that reads got $out bytes of the stream${frames[*]:+ in frames of ${frames[1]} bytes}"

# Started straight from here (not in a subshell) so that its pid is the
# client's own, and away from the test's output, which it would hold open.
nsenter -t "${OVL_PID[a]}" -n python3 -c "import socket, time
s = socket.create_connection(('127.0.0.1', 8096), timeout=20)
s.sendall(b'S')
time.sleep(300)" >"$OVL_DIR/stall-client.log" 2>&1 &
STALL_PID=$!
ovl_until 60 streamed_past $((1 << 20)) ||
  fail "the stream to the client that does not read started (streamed $(streamed))"
# Paused, the path holds a few socket buffers and the session's queue.
sleep 2
ticks=$(proxy_ticks) || fail "daemon a's proxy thread"
before=$(streamed)
sleep 3
ticks=$(($(proxy_ticks) - ticks))
more=$(($(streamed) - before))
echo "  paused: the proxy's thread used $ticks ticks in 3 s; the stream moved $more bytes"
[ "$ticks" -lt 150 ] || fail "the proxy's thread spins while its client does not read ($ticks ticks in 3 s)"
[ "$more" -lt $((8 << 20)) ] || fail "the proxy takes the stream on while its client does not read ($more bytes in 3 s)"
out=$(nsenter -t "${OVL_PID[a]}" -n python3 -c "import socket
s = socket.create_connection(('127.0.0.1', 8096), timeout=20)
s.sendall(b'Estill served')
want, got = b'still served', b''
while len(got) < len(want):
    b = s.recv(64)
    if not b: break
    got += b
print(got.decode())" 2>&1) || fail "a second client of the proxy: $out"
[ "$out" = "still served" ] || fail "a second client of the proxy is served: '$out'"
echo "ok: a client that does not read holds up its own session only: the proxy idles, another client is served"

# The proxy's end of the sessions of these client ports still open.
sessions_open() {
  local port
  for port in "$@"; do
    nsenter -t "${OVL_PID[a]}" -n ss -Htn state established "( sport = :8096 and dport = :$port )" | grep -q . &&
      return 0
  done
  return 1
}
sessions_ended() {
  ! sessions_open "$@"
}
readers_done() {
  [ "$(grep -c . "$OVL_DIR/readers.log")" -ge "$1" ]
}
rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/${OVL_PID[a]}/status"
}
# Within 32 MiB: the sanitizer's quarantine and the allocator's own.
rss_near() {
  [ "$(rss_kb)" -le $(($1 + (32 << 10))) ]
}
for count in 1 8; do
  level=$(rss_kb)
  echo 5 >"/proc/${OVL_PID[a]}/clear_refs"
  # Each client reads 1 MiB, 16 KiB at a time, slower than a frame comes
  # (its session sees it read, and takes the frame's rest), before the
  # next connects; then all sleep.
  nsenter -t "${OVL_PID[a]}" -n python3 -c "import socket, sys, time
held = []
for i in range(int(sys.argv[1])):
    s = socket.create_connection(('127.0.0.1', 8096), timeout=20)
    s.sendall(b'S')
    got = 0
    while got < 1 << 20:
        b = s.recv(16384)
        if not b: break
        got += len(b)
        time.sleep(0.002)
    held.append(s)
    print(s.getsockname()[1], got, flush=True)
time.sleep(300)" "$count" >"$OVL_DIR/readers.log" 2>&1 &
  READERS_PID=$!
  ovl_until 60 readers_done "$count" ||
    fail "$count clients read 1 MiB of the stream: $(cat "$OVL_DIR/readers.log")"
  mapfile -t ports < <(awk '{ print $1 }' "$OVL_DIR/readers.log")
  since=$SECONDS
  # 5 s without 64 KiB taken, with room for a loaded machine.
  ovl_until 20 sessions_ended "${ports[@]}" ||
    fail "the proxy ends the sessions of $count clients that stopped reading"
  ended=$((SECONDS - since))
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/${OVL_PID[a]}/status")
  ovl_until 30 rss_near "$level" || fail "daemon a's memory falls back near ${level} kB after $count stopped clients: $(rss_kb) kB"
  echo "ok: $count clients that read 1 MiB and stopped: their sessions ended within ${ended} s; memory $level kB, at most $peak kB, then $(rss_kb) kB"
  ovl_signal TERM "$READERS_PID"
  wait "$READERS_PID" 2>/dev/null
  READERS_PID=
done
grep -q "local client stopped reading" "$OVL_DIR/a/daemon.log" || fail "a WARNING names the clients that stopped reading"

ovl_stop || fail "SIGTERM ends both daemons cleanly"
stop_helpers
ovl_signal TERM "$OVL_RELAY_PID"
wait "$OVL_RELAY_PID" 2>/dev/null
OVL_RELAY_PID=
grep -q "^forwarded [1-9]" "$OVL_DIR/relay.log" || fail "the relay carried device a's manager connection"
echo "ok: both daemons stopped cleanly; $(grep '^forwarded' "$OVL_DIR/relay.log")"
