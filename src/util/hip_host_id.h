// The daemon's local host identities as start-up takes them from the
// configuration plug-in. The full identity list replaces this when it lands.
#pragma once

#include "util/cfg-qvl/hipcfg.h"

void hip_local_host_ids_clear();
// Takes ownership.
void hip_local_host_id_append(hipcfg_host_id* id);
// The preferred local identity (the first), or null.
const hipcfg_host_id* hip_local_host_id_preferred();
