# Helpers of the overlay's end-to-end cases under bad packets: the set-up of
# tools/overlay-ns.sh with a stranger's namespace on the underlay, traffic
# checks, captures, the daemons' statistics tables, and the failure report.
# Sourced by the case scripts; "$OVC_BIN" is the executable.
# shellcheck shell=bash
ovc_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$ovc_here/../../tools/overlay-ns.sh"
OVC_TOOL="$ovc_here/../support/underlay_tool.py"
OVC_BIN=
OVC_CAPTURE_PID=
OVC_UDP_PORT=5301

ovc_require() {
  local tool
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root: skipped"
    exit 77
  fi
  for tool in iperf3 tshark python3 nsenter; do
    if ! command -v "$tool" >/dev/null; then
      echo "needs $tool: skipped"
      exit 77
    fi
  done
}

# The daemon's statistics table as the shell shows it ("table" command).
ovc_table() {
  local side=$1
  shift
  local pid=${OVL_PID[$side]:-}
  [ -n "$pid" ] || return 1
  timeout 10 nsenter -t "$pid" -m -n "$OVC_BIN" -s -- table "$@" 2>&1
}

# The sum of one numeric column over the rows of a table.
ovc_col() {
  local side=$1 table=$2 column=$3 out
  out=$(ovc_table "$side" "$table" --select="$column") || return 1
  echo "$out" | awk -v col="$column" '
    $1 == col { inblock = 1; next }
    inblock && /^[=-]/ { next }
    inblock && NF == 0 { inblock = 0; next }
    inblock && $1 ~ /^[0-9]+$/ { sum += $1; seen = 1 }
    END { if (!seen) exit 1; print sum }'
}

ovc_state_files() {
  local side=$1 f
  for f in "$OVL_DIR/$side/qvl/profiles/default/state/hipvars.txt" "$OVL_DIR/$side"/run/*.state; do
    [ -f "$f" ] || continue
    echo "---- $side: $f"
    cat "$f"
  done
}

ovc_fail() {
  echo "FAILED: $*"
  local side table
  echo "---- manager (last lines)"
  tail -n 40 "$OVL_DIR/manager.log" 2>/dev/null
  for side in a b; do
    echo "---- daemon $side (last lines)"
    tail -n 80 "$OVL_DIR/$side/daemon.log" 2>/dev/null
    ovc_state_files "$side"
    if ovl_alive "$side"; then
      for table in hip_proto hip_assoc decrypt_engine decrypt_sadb encrypt_sadb pkt_path; do
        echo "---- $side: table $table"
        ovc_table "$side" "$table"
      done
    else
      echo "---- daemon $side is not running"
    fi
  done
  exit 1
}

ovc_cleanup() {
  ovc_capture_stop
  ovl_down
}

# Both daemons up, the stranger's namespace joined, and the HIP port of
# a's underlay link captured into "$OVC_CAPTURE" from before the daemons
# start (they may connect on their own) until ovc_capture_stop.
# The underlay links cut the daemons' segmented UDP sends themselves, as a
# card without UDP segmentation does: a capture sees each datagram as it
# goes on a wire, and a replay sends datagrams, not runs of them.
OVC_CAPTURE=
ovl_before_start() {
  local side
  for side in a b; do
    ovl_underlay "$side" ethtool -K ul0 tx-udp-segmentation off >/dev/null ||
      ovc_fail "underlay $side: UDP segmentation off"
  done
  OVC_CAPTURE="$OVL_DIR/real.pcap"
  ovc_capture_start "$OVC_CAPTURE"
}

ovc_up() {  # hip [velomar-testmgr]
  OVC_BIN=$(readlink -f "$1")
  trap ovc_cleanup EXIT
  trap "exit 1" INT TERM
  ovl_up "$@" || ovc_fail "set-up"
  ovl_third_up || ovc_fail "the stranger's namespace on the underlay"
  ovl_wait_running 60 || ovc_fail "both daemons running"
  echo "ok: both daemons running, a stranger on the underlay at $OVL_UL_X"
}

# Captures the HIP port on a's underlay link into a pcap file until
# ovc_capture_stop; returns once the capture runs.
ovc_capture_start() {
  local file=$1 log="$OVL_DIR/capture.log"
  # Emptied here, before the capture starts: the child truncates it only
  # once it runs, and an earlier capture's "Capturing on" read before that
  # let the traffic pass before tshark (slow to start on a loaded machine)
  # captured any of it.
  : >"$log"
  # Not through ovl_underlay: a function put in the background runs in a
  # subshell of its own, and SIGTERM to that would leave tshark capturing.
  ip netns exec "$(ovl_ns u a)" tshark -q -n -i ul0 -F pcap -w "$file" -f "udp port 10500" >"$log" 2>&1 &
  OVC_CAPTURE_PID=$!
  local _
  for _ in $(seq 1 200); do
    grep -q "Capturing on" "$log" && return 0
    ovl_child "$OVC_CAPTURE_PID" || break
    sleep 0.1
  done
  cat "$log"
  return 1
}

ovc_capture_stop() {
  [ -n "$OVC_CAPTURE_PID" ] || return 0
  # SIGTERM: a background job of a script ignores SIGINT.
  ovl_signal TERM "$OVC_CAPTURE_PID"
  wait "$OVC_CAPTURE_PID" 2>/dev/null
  OVC_CAPTURE_PID=
}

# Ping both ways without loss, then a counted UDP stream from host a to
# host b whose receiver sees every datagram once.
# Datagrams lost on b's side only to a receive buffer that was full (the
# daemon's underlay socket or the receiver's, starved on a loaded machine)
# are not the overlay's: the kernel counts them, and they are let pass as
# long as every other datagram arrived once.
ovc_traffic() {
  local when=$1 out count=${2:-500} before after received distinct duplicates
  out=$(ovl_ping_both) || ovc_fail "$when: $out"
  before=$(ovc_rcvbuf_drops b)
  out=$(ovc_udp_stream "$count") || ovc_fail "$when: counted UDP stream: $out"
  after=$(ovc_rcvbuf_drops b)
  if ! echo "$out" | ovl_grep_q "^received=$count distinct=$count duplicates=0$"; then
    read -r received distinct duplicates < <(echo "$out" |
      sed -n 's/^received=\([0-9]*\) distinct=\([0-9]*\) duplicates=\([0-9]*\)$/\1 \2 \3/p')
    if [ -z "$received" ] || [ "$duplicates" != 0 ] || [ "$received" != "$distinct" ] ||
      [ $((count - received)) -gt $((after - before)) ]; then
      ovc_fail "$when: counted UDP stream of $count: $out (receive buffer drops on b: $((after - before)))"
    fi
    echo "ok: $when: ping both ways, $received of $count UDP datagrams each delivered once," \
      "$((count - received)) dropped by a full receive buffer on b"
    return 0
  fi
  echo "ok: $when: ping both ways, $count UDP datagrams each delivered once"
}

# Datagrams the kernel dropped so far for a full UDP receive buffer on a
# side: its daemon's underlay and its host.
ovc_rcvbuf_drops() {
  local ns sum=0 n
  for ns in "$(ovl_ns u "$1")" "$(ovl_ns h "$1")"; do
    n=$(ip netns exec "$ns" awk '/^Udp:/ { if (!n++) { for (i = 1; i <= NF; ++i) if ($i == "RcvbufErrors") c = i }
                                          else print $c + 0 }' /proc/net/snmp 2>/dev/null)
    sum=$((sum + ${n:-0}))
  done
  echo "$sum"
}

# Sends a counted UDP stream from host a to host b; prints the receiver's
# count. A second, optional command runs while the receiver listens, after
# the stream (e.g. a replay of the stream).
ovc_udp_stream() {
  local count=$1 after=${2:-} ready="$OVL_DIR/udp-ready" result="$OVL_DIR/udp-recv.out"
  rm -f "$ready"
  ip netns exec "$(ovl_ns h b)" python3 "$OVC_TOOL" udp-recv --bind "$OVL_HOST_B" --udp-port "$OVC_UDP_PORT" \
    --seconds 60 --idle 3 --ready "$ready" >"$result" 2>&1 &
  local receiver=$! _
  for _ in $(seq 1 100); do
    [ -f "$ready" ] && break
    sleep 0.1
  done
  ovl_host a python3 "$OVC_TOOL" udp-send --to "$OVL_HOST_B" --udp-port "$OVC_UDP_PORT" \
    --count "$count" --rate 1000 >/dev/null || { ovl_signal TERM "$receiver"; return 1; }
  if [ -n "$after" ]; then
    eval "$after" || { ovl_signal TERM "$receiver"; return 1; }
  fi
  wait "$receiver"
  cat "$result"
}

# The latest an SA of this lifetime (seconds) can expire: its lifetime plus
# a random jitter of up to 127 s, but never more than the lifetime itself.
ovc_latest_expiry() {
  local lifetime=$1
  echo $((lifetime + (lifetime < 127 ? lifetime : 127)))
}

# Waits up to $1 seconds for a rekey by UPDATE that either daemon completed.
ovc_wait_rekey() {
  local _
  for _ in $(seq 1 $(($1 * 10))); do
    cat "$OVL_DIR/a/daemon.log" "$OVL_DIR/b/daemon.log" | ovl_grep_q "Update completed (rekey)" && return 0
    sleep 0.1
  done
  return 1
}

# What must not change under bad packets: the associations with their
# states and SPIs, and the SAs of both directions.
ovc_assoc_snapshot() {
  local side=$1
  ovc_table "$side" hip_assoc --select=local_hit,peer_hit,state,spi_in,spi_out
  ovc_table "$side" decrypt_sadb --select=spi,hit
  ovc_table "$side" encrypt_sadb --select=spi,hit,dst
}
