#!/usr/bin/env bash
# What a new user does with the README: its minimal profile, made by its
# block as it stands in a private mount namespace (its /opt a folder of the
# test's own), started as a host starts it (a /run of its own that starts
# empty: nothing registers the host's network namespace for the daemon).
# First one device alone, whose underlay reaches a name server (named by
# the namespace's /etc/resolv.conf) that knows no "manager.example.net".
# Then two devices of that profile, each with its own ID, key and address,
# made peers by the test manager as the operations guide's "Two devices of
# your own" says (its blocks run as they stand), a host behind each on the
# device's "lan0": device a's given to its port group in "platform.json"
# before the start, device b's put on the group's bridge while it runs,
# each by the guide's block for that way.
# Shows: the daemon comes to "running" with no "Device ID not populated";
# the agent warns that the manager's host was not found, naming the host,
# the name server asked and the outcome; a second daemon on the same
# profile folder (a /run of its own, as in a container) is refused with one
# line and leaves the first one's socket and state; the device stops on
# SIGTERM. With the manager: the hosts ping each other both ways through
# the tunnel, and `velsh status tunnels` shows it ESTABLISHED on both; the
# manager, stopped and started again by the guide's block in its folder,
# keeps its authority, and both running devices take their session up
# again; `velsh dirigon set` of the manager's address says OK on a profile
# with no "profile_name", the device staying connected. No device logs an
# ERROR line.
# Usage: readme_profile.sh <hip> <velomar-dnsserver> <velomar-testmgr>
# Exits 77 (skipped) without root or openssl.
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <hip> <velomar-dnsserver> <velomar-testmgr>" >&2; exit 2; }
hip=$(readlink -f "$1")
dns_bin=$(readlink -f "$2")
mgr_bin=$(readlink -f "$3")
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$repo/tools/overlay-ns.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
command -v openssl >/dev/null || { echo "needs openssl: skipped"; exit 77; }

tag=rp$$
hub=$tag-h
declare -A ns=([a]=$tag-a [b]=$tag-b) host=([a]=$tag-ha [b]=$tag-hb) pid=()
declare -A ul=([a]=172.31.250.1 [b]=172.31.250.2) host_ip=([a]=10.250.0.1 [b]=10.250.0.2)
dir=$(mktemp -d "/tmp/readme-profile.XXXXXX")
dns_pid=
mgr_pid=
profile_of() { echo "$dir/$1/qvl/profiles/site1"; }
cleanup() {
  local side
  for side in a b; do [ -z "${pid[$side]:-}" ] || ovl_signal KILL "${pid[$side]}"; done
  [ -z "$dns_pid" ] || ovl_signal TERM "$dns_pid"
  [ -z "$mgr_pid" ] || ovl_signal TERM "$mgr_pid"
  wait 2>/dev/null
  for side in a b; do
    ip netns del "${ns[$side]}" 2>/dev/null
    ip netns del "${host[$side]}" 2>/dev/null
  done
  ip netns del "$hub" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  local side
  echo "FAILED: $*"
  for side in a b; do
    [ -d "$dir/$side" ] || continue
    echo "--- $side: hip.log"
    tail -n 60 "$(profile_of "$side")/hip.log" 2>/dev/null
    echo "--- $side: daemon output"
    tail -n 30 "$dir/$side/daemon.log" 2>/dev/null
  done
  if [ -f "$dir/mgr/manager.log" ]; then
    echo "--- manager"
    tail -n 30 "$dir/mgr/manager.log"
  fi
  exit 1
}

# The first "sh" block after the line of a document that holds the marker.
block_after() {  # file marker
  awk -v marker="$2" 'index($0, marker) { marked = 1; next }
       marked && /^```sh$/ { inside = 1; next }
       inside && /^```$/ { exit }
       inside { print }' "$1"
}
block_after "$repo/README.md" "tests/e2e/readme_profile.sh runs it" >"$dir/profile.sh"
guide=$repo/docs/operations.md
block_after "$guide" "readme_profile.sh runs it on the second device" >"$dir/second.sh"
block_after "$guide" "readme_profile.sh runs it on each device" >"$dir/each.sh"
block_after "$guide" "readme_profile.sh runs it on device a" >"$dir/in-platform.sh"
block_after "$guide" "readme_profile.sh runs it on device b" >"$dir/on-bridge.sh"
block_after "$guide" "readme_profile.sh runs it on the manager's host" >"$dir/manager.sh"
# The last line of these two starts a program that runs until stopped:
# exec'd, so that the pid the test holds is the program's.
block_after "$guide" "readme_profile.sh starts each device with it" | sed 's/^hip$/exec hip/' >"$dir/start-block.sh"
sed -i 's/^velomar-testmgr /exec velomar-testmgr /' "$dir/manager.sh"
for part in profile second each in-platform on-bridge manager start-block; do
  [ -s "$dir/$part.sh" ] || fail "no $part block after its marker in the documentation"
done
grep -q '^exec hip$' "$dir/start-block.sh" || fail "the guide's start block does not end in hip"
grep -q '^exec velomar-testmgr ' "$dir/manager.sh" || fail "the guide's manager block does not start velomar-testmgr"

# The hub: a bridge the devices' underlays are ports of, with the name
# server's address and the manager's.
ip netns add "$hub" || fail "namespaces"
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge || fail "bridge"
ip -n "$hub" addr add 172.31.250.53/24 dev br0
ip -n "$hub" addr add 172.31.250.254/24 dev br0
ip -n "$hub" link set br0 up
# A device's namespace with "ul0" at the address its "platform.json" gives
# the link, as a site's host has it, the host behind it on the device's
# "lan0", and its folders.
device_up() {  # side
  local side=$1
  ip netns add "${ns[$side]}" && ip netns add "${host[$side]}" || return 1
  ip -n "${ns[$side]}" link set lo up
  ip -n "${host[$side]}" link set lo up
  ip link add ul0 netns "${ns[$side]}" type veth peer name "p$side" netns "$hub" || return 1
  ip -n "$hub" link set "p$side" master br0 up
  ip -n "${ns[$side]}" addr add "${ul[$side]}/24" dev ul0
  ip -n "${ns[$side]}" link set ul0 up
  ip link add lan0 netns "${ns[$side]}" type veth peer name eth0 netns "${host[$side]}" || return 1
  ip -n "${host[$side]}" addr add "${host_ip[$side]}/24" dev eth0
  ip -n "${host[$side]}" link set eth0 up
  mkdir -p "$dir/$side/qvl" "$dir/$side/iproute2"
  cp -r /etc/iproute2/. "$dir/$side/iproute2/"
}
device_up a || fail "device a's namespaces"
# It knows one other name only.
"$dns_bin" "$hub" 172.31.250.53 other.example.net=172.31.250.9 >"$dir/dns.log" 2>&1 &
dns_pid=$!
for _ in $(seq 50); do
  grep -q '^ready' "$dir/dns.log" && break
  sleep 0.1
done
grep -q '^ready' "$dir/dns.log" || fail "the name server did not start"
echo "nameserver 172.31.250.53" >"$dir/resolv.conf"

# A script that runs the given scripts in the device's own mounts: its /opt,
# and a /run that starts empty, as a host's does at boot. The last one is
# sourced, so that its exec makes the pid the daemon's.
device_script() {  # side run-folder script...
  local side=$1 run=$2
  shift 2
  cat <<EOF
set -e
rm -rf "$run"
mkdir -p "$run/lock"
mount --bind "$run" /run
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /opt/qvl
mount --bind "$dir/$side/qvl" /opt/qvl
mount --bind "$dir/$side/iproute2" /etc/iproute2
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mkdir -p /tmp/lock
mount -t tmpfs -o mode=0755 tmpfs /tmp/lock
export PATH="$(dirname "$hip"):$(dirname "$mgr_bin"):\$PATH"
EOF
  while [ $# -gt 1 ]; do
    echo "(cd / && bash -e '$1')"
    shift
  done
  echo "cd /"
  echo ". '$1'"
}
in_device() {  # side script...
  local side=$1
  shift
  device_script "$side" "$dir/$side/run" "$@" >"$dir/$side/step.sh"
  ip netns exec "${ns[$side]}" unshare --mount --propagation private bash "$dir/$side/step.sh"
}
start_device() {  # side script...
  local side=$1
  shift
  device_script "$side" "$dir/$side/run" "$@" >"$dir/$side/start.sh"
  ip netns exec "${ns[$side]}" unshare --mount --propagation private bash "$dir/$side/start.sh" \
    >>"$dir/$side/daemon.log" 2>&1 &
  pid[$side]=$!
}

state() {  # side
  local profile
  profile=$(profile_of "$1")
  sed -n 's/^hipd_state=//p' "$profile/state/hipvars.txt" "$profile/hipvars.txt" 2>/dev/null | head -n 1
}
wait_running() {  # side
  local _
  for _ in $(seq 1200); do
    [ "$(state "$1")" = running ] && return 0
    ovl_child "${pid[$1]}" || fail "daemon $1 ended"
    sleep 0.1
  done
  fail "daemon $1 is not running after 120 s (state: $(state "$1"))"
}
stop_device() {  # side
  local side=$1 rc
  ovl_signal TERM "${pid[$side]}"
  for _ in $(seq 150); do
    ovl_child "${pid[$side]}" || break
    sleep 0.1
  done
  if ovl_child "${pid[$side]}"; then fail "daemon $side did not stop within 15 s of SIGTERM"; fi
  wait "${pid[$side]}"
  rc=$?
  pid[$side]=
  [ "$rc" -eq 0 ] || fail "daemon $side ended with $rc after SIGTERM"
}

# --- One device, no manager to be found.
echo 'exec hip' >"$dir/hip.sh"
start_device a "$dir/profile.sh" "$dir/hip.sh"
profile=$(profile_of a)
wait_running a
echo "the daemon runs on the README's profile"
[ "$(stat -c %a "$profile/device.key")" = 600 ] || fail "device.key is not mode 0600"
[ "$(stat -c %a "$profile/keystore_passphrase")" = 600 ] || fail "keystore_passphrase is not mode 0600"

warning=
for _ in $(seq 600); do
  warning=$(grep -m1 'Manager host not found' "$profile/hip.log" 2>/dev/null)
  [ -n "$warning" ] && break
  sleep 0.1
done
[ -n "$warning" ] || fail "no warning that the manager's host was not found"
echo "$warning"
for part in WARN manager.example.net 172.31.250.53 'no such name'; do
  case "$warning" in
    *"$part"*) ;;
    *) fail "the warning does not say '$part'" ;;
  esac
done
if grep -q 'Device ID not populated' "$profile/hip.log" "$dir/a/daemon.log"; then
  fail "the device ID was not found"
fi

# A second daemon on the same profile folder, with a /run of its own (as
# in a container): refused with one line, and the first one's socket and
# state stay.
device_script a "$dir/a/run2" "$dir/hip.sh" >"$dir/a/start2.sh"
ip netns exec "${ns[a]}" unshare --mount --propagation private bash "$dir/a/start2.sh" >"$dir/second.log" 2>&1 &
second=$!
for _ in $(seq 300); do
  ovl_child "$second" || break
  sleep 0.1
done
if ovl_child "$second"; then
  ovl_signal KILL "$second"
  fail "a second daemon on the same profile still runs after 30 s"
fi
wait "$second"
rc=$?
echo "second daemon: exit $rc: $(cat "$dir/second.log")"
[ "$rc" -eq 1 ] || fail "the second daemon exited with $rc, not 1"
grep -q 'another daemon runs on the profile' "$dir/second.log" || fail "the second daemon did not say why it ended"
[ -S "$profile/velomar.sock" ] || fail "the first daemon's socket is gone"
[ "$(state a)" = running ] || fail "the first daemon's state is $(state a) after the second one ended"
stop_device a
echo "the device stopped on SIGTERM"

# --- Two devices of that profile and the test manager, as the operations
# guide says: a's profile is the one above, b's made the same way and then
# given its own ID and address.
device_up b || fail "device b's namespaces"
in_device b "$dir/profile.sh" "$dir/second.sh" || fail "device b's profile from the README and the guide"
for side in a b; do
  in_device "$side" "$dir/each.sh" || fail "the guide's block on device $side"
done
# Device a's host: its interface given to the port group in "platform.json".
in_device a "$dir/in-platform.sh" || fail "the guide's block for the host's interface in platform.json"
mkdir -p "$dir/mgr"
cp "$(profile_of a)/site1-0001.pub" "$(profile_of b)/site1-0002.pub" "$dir/mgr/" ||
  fail "each device's public key, named by its ID"
start_manager() {
  rm -f "$dir/mgr/ready.json"
  (cd "$dir/mgr" && PATH="$(dirname "$mgr_bin"):$PATH" exec ip netns exec "$hub" bash "$dir/manager.sh") \
    >>"$dir/mgr/manager.log" 2>&1 &
  mgr_pid=$!
  for _ in $(seq 1200); do
    [ -s "$dir/mgr/ready.json" ] && return 0
    ovl_child "$mgr_pid" || fail "the manager ended"
    sleep 0.1
  done
  fail "the manager is not ready after 120 s"
}
start_manager
for side in a b; do
  cp "$dir/mgr/manager-ca.pem" "$(profile_of "$side")/" || fail "the manager's authority"
  [ ! -e "$dir/$side/daemon.log" ] || mv "$dir/$side/daemon.log" "$dir/$side/daemon-alone.log"
  start_device "$side" "$dir/start-block.sh"
done
for side in a b; do
  wait_running "$side"
  # Nothing made the registration for it: the daemon did.
  [ -e "$dir/$side/run/netns/default" ] || fail "device $side registered no \"default\" namespace"
done
echo "both devices run"

# Device b's host: its interface put on the port group's bridge by the
# guide's block, in the device's own mounts (where the group's namespace is
# registered) once the agent says the group is ready.
ready=
for _ in $(seq 240); do
  if timeout 20 nsenter -t "${pid[b]}" -m -n "$mgr_bin" --ask /opt/qvl/profiles/site1/velomar.sock \
    get_port_groups 2>/dev/null | grep -q '"ready":true'; then
    ready=1
    break
  fi
  ovl_child "${pid[b]}" || fail "daemon b ended"
  sleep 0.5
done
[ -n "$ready" ] || fail "no port group ready on device b after 120 s"
out=$(nsenter -t "${pid[b]}" -m -n bash -e "$dir/on-bridge.sh" 2>&1) ||
  fail "the guide's block for the host's interface on the bridge: $out"
echo "a host on each device's port group"

reached=
for _ in $(seq 60); do
  ip netns exec "${host[a]}" ping -c 1 -W 1 "${host_ip[b]}" >/dev/null 2>&1 && { reached=1; break; }
done
[ -n "$reached" ] || fail "host a does not reach host b through the overlay"
out=$(ip netns exec "${host[a]}" ping -c 3 -i 0.2 -W 2 "${host_ip[b]}") || fail "ping a to b: $out"
out=$(ip netns exec "${host[b]}" ping -c 3 -i 0.2 -W 2 "${host_ip[a]}") || fail "ping b to a: $out"
echo "the hosts ping each other both ways through the tunnel"
for side in a b; do
  other=b
  [ "$side" = b ] && other=a
  other_hit=$(grep -o "\"$other\":{[^}]*}" "$dir/mgr/ready.json" | grep -o '"hit":"[^"]*"' | cut -d'"' -f4)
  [ -n "$other_hit" ] || fail "no HIT of device $other in the manager's ready file"
  out=$(nsenter -t "${pid[$side]}" -m -n "$hip" -s -c -- status tunnels 2>&1) ||
    fail "velsh status tunnels on device $side: $out"
  echo "$out" | grep -q "^$other_hit  *ESTABLISHED " ||
    fail "device $side shows no ESTABLISHED tunnel to $other ($other_hit): $out"
done
echo "velsh status tunnels: ESTABLISHED on both devices"

# The manager stopped and started again by the guide's block, in its folder:
# the devices, which read their authorities once, take their session up
# again, since it is the same authority.
sessions() {  # side
  grep -c 'New M2 session' "$(profile_of "$1")/hip.log"
}
declare -A before=()
for side in a b; do before[$side]=$(sessions "$side"); done
authority=$(cat "$dir/mgr/manager-ca.pem")
ovl_signal TERM "$mgr_pid"
wait "$mgr_pid"
mgr_pid=
start_manager
echo "the manager started again"
for side in a b; do
  for _ in $(seq 600); do
    [ "$(sessions "$side")" -gt "${before[$side]}" ] && break
    ovl_child "${pid[$side]}" || fail "daemon $side ended"
    sleep 0.1
  done
  [ "$(sessions "$side")" -gt "${before[$side]}" ] ||
    fail "device $side has no new session with the restarted manager after 60 s"
done
[ "$(cat "$dir/mgr/manager-ca.pem")" = "$authority" ] || fail "the restarted manager wrote another authority"
echo "both devices took their session up again with the restarted manager"

# The manager's address set again through the shell, on this profile with
# no "profile_name": written into it with "OK", and the device stays
# connected (the agent reads the file when it next connects).
profile=$(profile_of a)
[ ! -e "$profile/profile_name" ] || fail "the README's profile has a profile_name before dirigon set"
out=$(nsenter -t "${pid[a]}" -m -n "$hip" -s -c -- dirigon set 172.31.250.254:8096 2>&1) ||
  fail "velsh dirigon set on device a: $out"
echo "$out" | ovl_grep_q -x OK || fail "velsh dirigon set does not say OK: $out"
[ "$(cat "$profile/mapconfig.static")" = "map_uri=https://172.31.250.254:8096" ] ||
  fail "velsh dirigon set wrote: $(cat "$profile/mapconfig.static")"
out=$(nsenter -t "${pid[a]}" -m -n "$hip" -s -c -- dirigon status 2>&1) || fail "velsh dirigon status: $out"
echo "$out" | ovl_grep_q "^Connection status: Connected" || fail "device a is not connected after dirigon set: $out"
echo "velsh dirigon set on the README's profile: OK, and the device stays connected"
for side in a b; do stop_device "$side"; done
# The guide's way leaves nothing for a device to complain of.
for side in a b; do
  errors=$(grep -h -E '^\[(ERROR|FATAL) ' "$(profile_of "$side")/hip.log" "$dir/$side/"daemon*.log)
  [ -z "$errors" ] || fail "device $side logged errors: $errors"
done
echo "no ERROR line in either device's log"
echo "PASSED"
