#!/usr/bin/env bash
# tools/check_layers.sh over layering/, a small source tree that breaks each
# of its rules once beside includes that keep them: it must fail with each
# refusal below and report nothing else.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$("$here/../../tools/check_layers.sh" "$here/layering" "$here/layering-exceptions.txt" 2>&1)
rc=$?
fail=0
if ((rc != 1)); then
  echo "exit status $rc, wanted 1"
  fail=1
fi
wanted=0
while IFS= read -r want; do
  [[ -z "$want" || "$want" == \#* ]] && continue
  wanted=$((wanted + 1))
  if [[ "$out" != *"check_layers: $want"* ]]; then
    echo "not reported: $want"
    fail=1
  fi
done <<'CASES'
# against the base library's folder order
vantor-common/qvl-basic/core/Upward.h includes vantor-common/qvl-basic/rpc/JsonRpc.h: 'rpc' comes after 'core'
# into a higher layer, found through the src/include root
vantor-common/qvl-basic/core/ReachesDaemon.h includes include/hip/hip_funcs.h: layer 'daemon' is above 'base'
# a common model including the agent
vantor-common/overlay/Model.h includes map2/Agent.h: layer 'agent' is above 'common'
# the daemon including the shell
util/Entry.cpp includes velsh/Shell.h: layer 'shell' is above 'daemon'
# a file on no layer, a base library folder out of the order, a stale exception
scratch/Loose.cpp is on no layer
folder 'vantor-common/qvl-basic/extra' is not in the order
listed exception 'map2/Gone.cpp velsh/Shell.h' is gone
FAILED
CASES
# Each refusal once; the includes that keep the order (downward, within a
# folder by a bare name, listed) are not among them.
reported=$(grep -c '^check_layers: ' <<<"$out")
if ((reported != wanted)); then
  echo "$reported lines reported, wanted $wanted"
  fail=1
fi
if ((fail)); then
  printf 'the check said:\n%s\n' "$out"
  exit 1
fi
echo "the layering check refuses each case"
