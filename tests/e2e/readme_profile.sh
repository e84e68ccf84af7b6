#!/usr/bin/env bash
# The README's minimal profile: its block, run exactly as it stands in a
# private mount namespace (its /opt a folder of the test's own), makes a
# profile that `hip` starts a device from. The device's underlay reaches a
# name server (named by the namespace's /etc/resolv.conf) that knows no
# "manager.example.net".
# Shows: the daemon comes to "running" with no "Device ID not populated";
# the agent warns that the manager's host was not found, naming the host,
# the name server asked and the outcome; a second daemon on the same
# profile folder (a /run of its own, as in a container) is refused with one
# line and leaves the first one's socket and state; the device stops on
# SIGTERM.
# Usage: readme_profile.sh <hip> <velomar-dnsserver>
# Exits 77 (skipped) without root or openssl.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <hip> <velomar-dnsserver>" >&2; exit 2; }
hip=$(readlink -f "$1")
dns_bin=$(readlink -f "$2")
readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md
# shellcheck source=../../tools/overlay-ns.sh
source "$(dirname "$readme")/tools/overlay-ns.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
command -v openssl >/dev/null || { echo "needs openssl: skipped"; exit 77; }

tag=rp$$
ns=$tag-d
hub=$tag-h
dir=$(mktemp -d "/tmp/readme-profile.XXXXXX")
pid=
dns_pid=
cleanup() {
  [ -z "$pid" ] || ovl_signal KILL "$pid"
  [ -z "$dns_pid" ] || ovl_signal TERM "$dns_pid"
  wait 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  ip netns del "$hub" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- hip.log"
  tail -n 60 "$dir/qvl/profiles/site1/hip.log" 2>/dev/null
  echo "--- daemon output"
  tail -n 30 "$dir/daemon.log"
  exit 1
}

# The block after the README's marker naming this script.
awk '/tests\/e2e\/readme_profile.sh/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$dir/profile.sh"
[ -s "$dir/profile.sh" ] || fail "no profile block after the marker in README.md"

ip netns add "$ns" && ip netns add "$hub" || fail "namespaces"
ip -n "$ns" link set lo up
ip -n "$hub" link set lo up
ip link add ul0 netns "$ns" type veth peer name hub0 netns "$hub" || fail "veth"
ip -n "$hub" addr add 172.31.250.53/24 dev hub0
ip -n "$hub" link set hub0 up
# The address the profile's "platform.json" gives the link, on its
# interface, as a site's host has it.
ip -n "$ns" addr add 172.31.250.1/24 dev ul0
ip -n "$ns" link set ul0 up
# It knows one other name only.
"$dns_bin" "$hub" 172.31.250.53 other.example.net=172.31.250.9 >"$dir/dns.log" 2>&1 &
dns_pid=$!
for _ in $(seq 50); do
  grep -q '^ready' "$dir/dns.log" && break
  sleep 0.1
done
grep -q '^ready' "$dir/dns.log" || fail "the name server did not start"

mkdir -p "$dir/qvl" "$dir/run" "$dir/iproute2"
cp -r /etc/iproute2/. "$dir/iproute2/"
echo "nameserver 172.31.250.53" >"$dir/resolv.conf"
cat >"$dir/start.sh" <<EOF
set -e
mkdir -p "$dir/run/lock"
mount --bind "$dir/run" /run
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /opt/qvl
mount --bind "$dir/qvl" /opt/qvl
mount --bind "$dir/iproute2" /etc/iproute2
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mkdir -p /tmp/lock
mount -t tmpfs -o mode=0755 tmpfs /tmp/lock
bash -e "$dir/profile.sh"
cd /
exec "$hip"
EOF
ip netns exec "$ns" unshare --mount --propagation private sh "$dir/start.sh" >"$dir/daemon.log" 2>&1 &
pid=$!

profile=$dir/qvl/profiles/site1
state() {
  sed -n 's/^hipd_state=//p' "$profile/state/hipvars.txt" "$profile/hipvars.txt" 2>/dev/null | head -n 1
}
for _ in $(seq 600); do
  [ "$(state)" = running ] && break
  ovl_child "$pid" || fail "the daemon ended"
  sleep 0.1
done
[ "$(state)" = running ] || fail "the daemon is not running after 60 s (state: $(state))"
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
if grep -q 'Device ID not populated' "$profile/hip.log" "$dir/daemon.log"; then
  fail "the device ID was not found"
fi

# A second daemon on the same profile folder, with a /run of its own (as
# in a container): refused with one line, and the first one's socket and
# state stay.
mkdir -p "$dir/run2"
sed -e "s|$dir/run|$dir/run2|g" -e '/profile.sh/d' "$dir/start.sh" >"$dir/start2.sh"
ip netns exec "$ns" unshare --mount --propagation private sh "$dir/start2.sh" >"$dir/second.log" 2>&1 &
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
[ "$(state)" = running ] || fail "the first daemon's state is $(state) after the second one ended"

ovl_signal TERM "$pid"
for _ in $(seq 150); do
  ovl_child "$pid" || break
  sleep 0.1
done
if ovl_child "$pid"; then fail "the daemon did not stop within 15 s of SIGTERM"; fi
wait "$pid"
pid=
echo "PASSED"
