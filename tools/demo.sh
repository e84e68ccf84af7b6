#!/usr/bin/env bash
# The main job: installs the dependencies, builds the product and runs it:
# the version, then two managed devices (the executable), each in a network
# and mount namespace of its own, their underlays joined by a bridge where a
# test manager serves both over TLS; a ping and a short iperf3 run between
# the hosts behind them through the overlay; the manager withdraws one
# device's policy (traffic stops) and restores it (traffic resumes); then
# SIGTERM ends both;
# everything is removed again at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh" release
"$root/build/release/src/hip" -V

set +e
# shellcheck source=overlay-ns.sh
source "$root/tools/overlay-ns.sh"
trap ovl_down EXIT
trap "exit 1" INT TERM
status=0
step() { echo; echo "== $*"; }

step "the test manager and two managed devices, each in its own network and mount namespace"
ovl_up "$root/build/release/src/hip" "$root/build/release/tools/testmgr/velomar-testmgr" || exit 1
echo "manager: $OVL_UL_M, serving both devices over TLS"
echo "device a: $(ovl_uid a), HIT $(ovl_hit a), underlay $OVL_UL_A, host $OVL_HOST_A"
echo "device b: $(ovl_uid b), HIT $(ovl_hit b), underlay $OVL_UL_B, host $OVL_HOST_B"
step "both devices provisioned and running, each host on its device's port group"
ovl_wait_running 120 || { ovl_tail_logs 30; exit 1; }

step "ping from host a to host b through the overlay"
ovl_reach 30
ovl_host a ping -c 5 -i 0.2 -W 2 "$OVL_HOST_B" || status=1

if [ $status -eq 0 ]; then
  step "iperf3 (TCP, 3 s) from host a to host b through the overlay"
  ip netns exec "$(ovl_ns h b)" iperf3 -s -1 -B "$OVL_HOST_B" >/dev/null 2>&1 &
  server=$!
  sleep 0.5
  ovl_host a timeout 30 iperf3 -c "$OVL_HOST_B" -t 3 || status=1
  ovl_signal TERM "$server"
  wait "$server" 2>/dev/null
fi

if [ $status -eq 0 ]; then
  policy="vantor:$(ovl_uid a):policy"
  step "the manager withdraws device a's policy: host a no longer reaches host b"
  ovl_mgr update "$policy" '{"p1":{"unset":true}}' >/dev/null || status=1
  blocked=no
  for _ in $(seq 1 30); do
    ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 || { blocked=yes; break; }
    sleep 1
  done
  echo "traffic blocked: $blocked"
  [ $blocked = yes ] || status=1

  step "the manager restores the policy: traffic resumes"
  ovl_mgr update "$policy" '{"p1":{"device_groups":[1,2],"overlay":1}}' >/dev/null || status=1
  ovl_reach 30 && ovl_host a ping -c 3 -i 0.2 -W 2 "$OVL_HOST_B" || status=1
fi

step "SIGTERM to both devices"
ovl_stop || status=1
[ $status -eq 0 ] && echo "both devices ended cleanly"
exit $status
