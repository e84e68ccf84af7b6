// The decryption engine: ESP in UDP from the underlay to cleartext frames
// for the policy engine, and HIP control packets to the protocol thread.
#pragma once

#include <cstdio>

#include "dp/dp_ops.h"

struct decrypt_engine;

decrypt_engine* init_decrypt_engine(dp_alloc_op allocate, dp_release_op release, dp_ring_op to_policy,
                                    dp_ring_op to_protocol, dp_ring_op send_underlay, int worker_index,
                                    int worker_value);
int decrypt_engine_rx_pkts(decrypt_engine* engine, const dp_context* context, pktbuf_ring* ring);
// 1 when the sweep ran short of free buffers for a keep-alive.
int decrypt_engine_tick(decrypt_engine* engine, const dp_context* context);
void decrypt_engine_externalize(const decrypt_engine* engine, FILE* file);
void shutdown_decrypt_engine(decrypt_engine* engine, const dp_context* context);
