// The daemon's run state, its data-plane and sleep flags, and bringing the
// daemon's threads up and down.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "hip/io_chan.h"

struct protocol_thread_ops;

class threadmon;

// Run states: 2, 3 and 4 are running (3 while waiting for enrolment, 4 from
// start-up on); 5 (SIGINT, SIGTERM, shutdown) and 6 (SIGHUP) are final.
enum hip_run_state : uint32_t {
  HIP_STATE_NONE = 0,
  HIP_STATE_RUNNING = 2,
  HIP_STATE_ENROLLING = 3,
  HIP_STATE_STARTED = 4,
  HIP_STATE_STOPPING = 5,
  HIP_STATE_HANGUP = 6,
};

int set_g_state(uint32_t state);
uint32_t get_g_state();
int is_g_state_running();
bool is_g_state_exiting();

void dataplane_on();
void dataplane_off();
bool is_dataplane_running();
// Whether the data-plane threads go on: while the daemon runs, and at
// shutdown until the protocol thread's last packets were handed to them.
bool dataplane_keeps_running();
void sleep_mode_on();
void sleep_mode_off();
int am_i_sleeping();

// Built by start-up and handed to the data-plane start-up.
struct hip_thread_opts {
  int32_t num_workers;  // -1: one per processor
  uint32_t num_io_queues;
  int32_t mt_count;     // "-mt"
  uint32_t reserved_a;  // 30000
  uint32_t reserved_b;  // 1
};

struct hip_threads_info {
  int32_t num_dp_threads;
  pthread_t** dp_threads;  // null where no thread was started
  pthread_t* hipd_thread;
  threadmon* monitor;
};

extern hip_threads_info* p_threads_info;

io_chan init_udp_bound_socket(int family, uint16_t port, const char* name);
// Never fails: every failure ends the process.
pthread_t* start_thread(uint64_t cpu_mask, const pthread_attr_t* attributes, void* (*entry)(void*),
                        void* argument);
// The protocol thread runs `protocol_ops` (io/ovs/protocol_thread.h).
int start_hip_threads(hip_thread_opts* opts, io_chan* channels, int channel_count,
                      const protocol_thread_ops& protocol_ops);
void stop_hip_threads();
void init_tmstat();
