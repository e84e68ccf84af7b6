// The data plane's thread layout from "dataplane.conf": separate readers,
// workers and writers, or I/O workers that each do all three for their own
// I/O queue; how many of each, and the CPUs they run on.
#pragma once

#include <cstdint>

class JsonHash;
struct hip_thread_opts;
struct hip_threads_info;
struct io_chan;
struct protocol_thread_ops;

struct dataplane_config {
  uint32_t reader_count;  // also the writer count; 0 selects I/O workers
  bool reader_pin_threads;
  uint64_t reader_cpu_mask;  // bit n: CPU n
  bool writer_pin_threads;
  uint64_t writer_cpu_mask;
  uint32_t worker_count;  // I/O workers in that layout
  bool worker_pin_threads;
  uint64_t worker_cpu_mask;
  uint32_t root_pool_size;
  int32_t local_pool_size;
  uint32_t worker_queue_size;
  uint32_t writer_queue_size;
};

// Loads over the defaults the caller put in `config`. True when the file is
// absent, not JSON, or valid; false (logged, `config` then unusable) on the
// first rule the file breaks.
bool load_dataplane_config(dataplane_config* config);

// "cpu_cores" and "pin_threads" of one role object; the mask and the flag
// are left alone when the role has no "cpu_cores" array.
bool parse_thread_pinning(const JsonHash* role, uint32_t thread_count, uint64_t* cpu_mask, bool* pin_threads);

// How many I/O queues start-up opens. A broken file ends the process.
int get_num_io_queues();

// The CPUs thread `index` of a role may run on: the role's mask, or with
// pinning the single CPU of the mask's index-th set bit (from bit 0).
uint64_t dataplane_thread_cpu_mask(uint64_t role_mask, bool pin, uint32_t index);

// Builds the running data plane once, after the channels of every I/O
// queue are open: the queues between the threads, the protocol thread, and
// readers, workers and writers or I/O workers, each pinned as the settings
// ask and watched by the watchdog. The handles go into `info` in start
// order. The protocol thread runs `protocol_ops`. Every failure ends the
// process.
void start_dataplane_threads(hip_thread_opts* opts, hip_threads_info* info, io_chan* channels,
                             int channel_count, const protocol_thread_ops& protocol_ops);
