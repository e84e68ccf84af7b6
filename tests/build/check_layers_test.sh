#!/usr/bin/env bash
# tools/check_layers.sh over layering/, a small source tree that breaks each
# of its rules once beside includes that keep them (downward, within a
# folder by a bare name, listed): it must fail with each refusal below, once,
# and report nothing else.
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/expect_refusals.sh" check_layers "$here/../../tools/check_layers.sh" "$here/layering" \
  "$here/layering-exceptions.txt" <<'CASES'
# against the base library's folder order
vantor-common/qvl-basic/core/Upward.h includes vantor-common/qvl-basic/rpc/JsonRpc.h: 'rpc' comes after 'core'
# into a higher layer, found through the src/include root
vantor-common/qvl-basic/core/ReachesDaemon.h includes include/hip/hip_funcs.h: layer 'daemon.include' is above 'base'
# a common model including the agent
vantor-common/overlay/Model.h includes map2/Agent.h: layer 'agent' is above 'common'
# the daemon including the shell
util/Entry.cpp includes velsh/Shell.h: layer 'shell' is above 'daemon.util'
# one of the daemon's folders including a folder above it
util/ReachesEngine.cpp includes dp/Engine.h: layer 'daemon.dp' is above 'daemon.util'
# a file on no layer, a base library folder out of the order, a stale exception
scratch/Loose.cpp is on no layer
folder 'vantor-common/qvl-basic/extra' is not in the order
listed exception 'map2/Gone.cpp velsh/Shell.h' is gone
FAILED
CASES
