#!/usr/bin/env bash
# What one large manager update costs a running device: the real executable
# as device "a" of the two-device set-up (tools/overlay-ns.sh), the test
# manager sending it over the TLS session. For each channel (a device entry,
# a policy, the other peer's attributes) and each shape (one 50 MB string as
# the entry's "name"; a 10 MB list of numbers in the member the handlers
# read as one: the device's "dg", the policy's "device_groups", the peer's
# "underlay_ips"; the site's own elements first, then 10 to 99 again and
# again) it:
#   1. sets the channel back to its small data and waits for the device to
#      settle: its resident memory then is the level;
#   2. resets the peak of resident memory (clear_refs), sends the large
#      update and waits until the device has stored it in its cache file
#      and settled; the peak above the level, per byte of the update, is
#      "peak/B";
#   3. sets the channel small again, waits, and reports the resident memory
#      above the level ("after MB").
# The device has settled when its cache file holds the update (written at
# the end of the agent's delayed round) and then its CPU time has not moved
# for 1.5 s. bench/m2_update_memory.cpp (BM_WholeAgentPath) takes the same
# updates through the agent's code in one process.
#
#   bench/update_memory_live.sh [hip]
#
# hip: the executable (default: the release tree's, build/release/src/hip);
# the test manager is the one of the same tree.
# Environment: LIVE_CASES="devices:string policy:list ..." runs only those
# cases; LIVE_STRING_MB (default 50) and LIVE_LIST_MB (default 10) set the
# sizes; LIVE_WAIT (default 120) the seconds a device may take to store an
# update. Each case runs on a device started afresh, so that what one case
# leaves in the heap does not hide the next one's peak; LIVE_ONE_DEVICE=1
# runs them all on one device, one after the other, and "after MB" is then
# above the level of the first case: what stays once the channels are small
# again, however many large updates came.
# As root; needs python3.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tools/overlay-ns.sh
source "$root/tools/overlay-ns.sh"

bin=${1:-$root/build/release/src/hip}
cases=${LIVE_CASES:-devices:string devices:list policy:string policy:list peer:string peer:list}
string_mb=${LIVE_STRING_MB:-50}
list_mb=${LIVE_LIST_MB:-10}
[ "$(id -u)" -eq 0 ] || { echo "update_memory_live: run as root" >&2; exit 1; }
command -v python3 >/dev/null || { echo "update_memory_live: python3 is missing" >&2; exit 1; }

trap 'ovl_down' EXIT
pid='' uid='' cache='' start=''
host_a=$(ovl_host_ip a)
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$pid/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

# Until the device's CPU time stands still for 1.5 s (at most 120 s).
settle() {
  local last now still=0 waited=0
  last=$(cpu_ticks)
  while [ $still -lt 3 ] && [ $waited -lt 240 ]; do
    sleep 0.5
    now=$(cpu_ticks)
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$now
    waited=$((waited + 1))
  done
}

# Until the cache file is larger (">") or smaller ("<") than the size, at
# most 120 s: the agent writes it at the end of its delayed round, once the
# configuration went to the daemon and the features.
wait_cache() {  # > | < bytes
  local waited=0 have
  while [ $waited -lt $((${LIVE_WAIT:-120} * 2)) ]; do
    have=$(stat -c %s "$cache" 2>/dev/null || echo 0)
    if [ "$1" = ">" ] && [ "$have" -gt "$2" ]; then return 0; fi
    if [ "$1" = "<" ] && [ "$have" -lt "$2" ]; then return 0; fi
    sleep 0.5
    waited=$((waited + 1))
  done
  echo "update_memory_live: the cache file stayed at $have bytes" >&2
  return 1
}

# One control line (the channel's data in a file, too large for an
# argument) to the manager; the marker it gave the channel comes back from
# the manager's own table.
send_update() {  # channel json-file
  python3 - "$OVL_DIR/manager.sock" "$1" "$2" <<'EOF'
import socket, sys
path, channel, data = sys.argv[1], sys.argv[2], sys.argv[3]
with open(data, "rb") as f:
    line = b"update " + channel.encode() + b" " + f.read().rstrip(b"\n") + b"\n"
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall(line)
answer = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    answer += chunk
sys.exit(0 if answer.startswith(b"ok") else 1)
EOF
}

# The channel's data: small (what the site gave it) or with one large member.
channel_data() {  # kind shape|small bytes
  python3 - "$1" "$2" "$3" "$host_a" "$(ovl_underlay_ip b)" <<'EOF'
import sys
kind, shape, size, host, peer_ul = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
if shape.endswith("string"):
    key = "name"
else:
    key = {"devices": "dg", "policy": "device_groups", "peer": "underlay_ips"}[kind]
# The entry's members as the site gave them, and the large member added
# (or put in place of one); in the small data, that member as the site had
# it, or as null: the manager merges an update's members into the channel.
if kind == "devices":
    members, wrap = [("dg", "[1]"), ("ip", '"%s/32"' % host)], "d1"
elif kind == "policy":
    members, wrap = [("device_groups", "[1,2]"), ("overlay", "1")], "p1"
else:
    members, wrap = [("enabled", "true"), ("underlay_ips", '[{"ip":"%s","priority":1}]' % peer_ul)], None
if shape == "string":
    big = '"' + "A" * size + '"'
elif shape == "list":
    # A list of numbers kept as the site's groups first, then 10 to 99
    # again and again: no group that a policy names, so the update asks for
    # no channel the site lacks.
    had = dict(members).get(key, "[]")
    parts = [had[1:-1]] if key != "underlay_ips" and had != "[]" else []
    n, i = len(had), 0
    while n < size:
        t = str(10 + i % 90)
        parts.append(t)
        n += len(t) + 1
        i += 1
    big = "[" + ",".join(parts) + "]"
if not shape.startswith("small"):
    members = [(k, v) for k, v in members if k != key] + [(key, big)]
elif key not in dict(members) and wrap is None:
    members.append((key, "null"))
text = "{" + ",".join('"%s":%s' % (k, v) for k, v in members) + "}"
if wrap:
    text = '{"%s":%s}' % (wrap, text)
sys.stdout.write(text + "\n")
EOF
}

channel_of() {  # kind
  case $1 in
    devices) echo "vantor:$uid:devices" ;;
    policy) echo "vantor:$uid:policy" ;;
    peer) echo "peer:${OVL_PEER_ID[b]}:attributes" ;;
  esac
}

printf '%-8s %-7s %10s %8s %10s %9s\n' channel shape "update MB" "peak/B" "level MB" "after MB"
device_up() {
  ovl_up "$bin" || exit 1
  ovl_wait_running 90 || exit 1
  pid=${OVL_PID[a]}
  uid=$(ovl_uid a)
  cache=$OVL_DIR/a/qvl/profiles/default/m2_cache
  start=
}

one=${LIVE_ONE_DEVICE:-}
[ -z "$one" ] || device_up
for c in $cases; do
  kind=${c%%:*} shape=${c#*:}
  [ -n "$one" ] || device_up
  channel=$(channel_of "$kind")
  mb=$list_mb
  [ "$shape" = string ] && mb=$string_mb
  bytes=$((mb * 1048576))
  channel_data "$kind" "small-$shape" 0 >"$OVL_DIR/small.json"
  channel_data "$kind" "$shape" "$bytes" >"$OVL_DIR/large.json"
  size=$(stat -c %s "$OVL_DIR/large.json")
  send_update "$channel" "$OVL_DIR/small.json" || { echo "the manager refused the small update" >&2; exit 1; }
  wait_cache "<" 1048576 || exit 1
  settle
  level=$(status_kb VmRSS)
  start=${start:-$level}
  echo 5 >"/proc/$pid/clear_refs"
  send_update "$channel" "$OVL_DIR/large.json" || { echo "the manager refused the large update" >&2; exit 1; }
  wait_cache ">" $((size * 9 / 10)) || exit 1
  settle
  hwm=$(status_kb VmHWM)
  send_update "$channel" "$OVL_DIR/small.json" || exit 1
  wait_cache "<" 1048576 || exit 1
  settle
  after=$(status_kb VmRSS)
  awk -v c="$kind" -v s="$shape" -v b="$size" -v h="$hwm" -v l="$level" -v a="$after" -v f="$start" 'BEGIN {
    printf "%-8s %-7s %10.1f %8.2f %10.1f %9.1f\n", c, s, b / 1048576, (h - l) * 1024 / b, l / 1024, (a - f) / 1024 }'
  [ -n "$one" ] || ovl_down >/dev/null 2>&1
done
