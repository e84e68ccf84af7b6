// The daemon's local host identities, as start-up takes them from the
// configuration plug-in, kept as nodes of the protocol engine's list
// `my_hi_head`.
#pragma once

struct _hi_node;

// Empties the list. Only while no daemon thread runs.
void hip_local_host_ids_clear();
// Appends a copy of the plug-in's identity (with a key reference of its
// own): the plug-in keeps its node, and may replace it on a later load. False
// (logged) for no identity, no key or a key that is neither RSA nor DSA.
bool hip_local_host_id_append(const _hi_node* identity);
// The preferred local identity (the first), or null.
const _hi_node* hip_local_host_id_preferred();
