// The daemon's local host identities as start-up takes them from the
// configuration plug-in, each also published as a node of the protocol
// engine's list `my_hi_head`.
#pragma once

#include "util/cfg-qvl/hipcfg.h"

// Empties both lists. Only while no daemon thread runs.
void hip_local_host_ids_clear();
// Takes ownership and appends a node for it to `my_hi_head`. False (logged,
// the record freed) for a key that is neither RSA nor DSA.
bool hip_local_host_id_append(hipcfg_host_id* id);
// The preferred local identity (the first), or null.
const hipcfg_host_id* hip_local_host_id_preferred();
