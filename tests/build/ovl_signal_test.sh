#!/usr/bin/env bash
# The overlay scripts' stored pids are tested and signalled only while they
# still name a process the script started: bash reaps a background job as
# soon as it ends, after which the kernel may hand its number to anyone.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/overlay-ns.sh
source "$here/../../tools/overlay-ns.sh"

failed=0
check() {  # what, then the command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
not() { ! "$@"; }

# A job of this shell, stopped and running.
sleep 30 &
job=$!
check "a running job is this shell's child" ovl_child "$job"
ovl_signal STOP "$job"
check "a stopped job still is" ovl_child "$job"
check "it takes a signal" ovl_signal KILL "$job"
wait "$job" 2>/dev/null
check "once reaped it is not" not ovl_child "$job"
check "and takes no signal" not ovl_signal KILL "$job"

# Someone else's process: started by another shell that has ended, as a
# reused number would be.
other=$(bash -c 'sleep 30 >/dev/null 2>&1 & echo $!')
check "another shell's process is not this shell's child" not ovl_child "$other"
check "it is not signalled" not ovl_signal KILL "$other"
check "and still runs" kill -0 "$other"
# A device whose daemon ended and whose number went to that process: not
# alive, and taking the set-up down leaves the process alone.
# shellcheck disable=SC2034,SC2154 # the array of tools/overlay-ns.sh
OVL_PID[a]=$other
check "the device is not alive" not ovl_alive a
ovl_down
check "the teardown left the other process running" kill -0 "$other"
kill -KILL "$other" 2>/dev/null

check "no pid names no child" not ovl_child ""
check "pid 1 is not this shell's child" not ovl_child 1

exit $failed
