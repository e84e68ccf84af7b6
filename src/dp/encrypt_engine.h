// The encryption engine: frames for peers to ESP in UDP for the underlay,
// and engine messages to the protocol thread.
#pragma once

#include <cstdio>

#include "dp/dp_ops.h"

struct encrypt_engine;

encrypt_engine* init_encrypt_engine(dp_alloc_op allocate, dp_release_op release, dp_copy_op copy,
                                    dp_ring_op send_underlay, dp_ring_op to_protocol, dp_ring_op to_policy,
                                    int worker_index, int worker_value);
int encrypt_engine_rx_pkts(encrypt_engine* engine, const dp_context* context, pktbuf_ring* ring);
// 1 when the sweep ran short of free buffers for a keep-alive.
int encrypt_engine_tick(encrypt_engine* engine, const dp_context* context);
void encrypt_engine_externalize(const encrypt_engine* engine, FILE* file);
void shutdown_encrypt_engine(encrypt_engine* engine, const dp_context* context);
