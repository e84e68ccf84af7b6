// The daemon's life: start-up in a fixed order, the wait while it runs, and
// shutdown. Every step that cannot be completed ends the process.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "util/cfg-qvl/overlay_port_info.h"

// Returns at shutdown; exits the process on any start-up failure.
void init_hip(int argc, char** argv);

// Tells the agent to end and waits up to `seconds` for its thread; false
// when it did not end.
bool hip_end_agent(pthread_t agent, int seconds);
// Ends the process with `status`: through exit() normally; once the agent
// was left running, without exit handlers and static destructors, which
// would wait for its threads (or tear down what they still use).
[[noreturn]] void hip_exit_after_stop(int status);
// True once an agent's thread did not end in time.
bool hip_agent_left_running();

// 0 when the kernel release could be parsed, else non-zero.
int get_linux_kernel_version();
// The same for a given release text.
int get_linux_kernel_version_of(const char* release);
// Ends the process (status 1) unless `result` is 0.
void require_linux_kernel_version(int result);

int getDeviceIp();
// Non-zero when the working folder is the current profile's folder.
int set_current_profile();
// The profile found (".current" written where needed) and made the working
// folder, before any of its paths is resolved; false, said on standard
// error, when there is none.
bool hip_enter_profile();

// The number of port groups (at least 1); exits when none arrive in 60 s,
// -1 when a signal stopped the daemon meanwhile. Port groups whose names
// the daemon cannot use are left out.
int fetch_overlay_config(overlay_port_info** port_groups);
// The names come from the agent and become paths ("/var/run/netns/<ns>")
// and devices: a namespace and a TAP device, each one plain path level; the
// bridge may be empty.
bool hip_port_group_usable(const overlay_port_info& group);
// False when a signal stopped the daemon while it waited.
bool wait_for_overlays(const overlay_port_info* port_groups, int count);

// The first pass over the command line.
struct hip_startup_opts {
  bool daemon;
  int32_t num_workers;
  int32_t mt_count;
  uint16_t port;
};
void hip_startup_parse_options(int argc, char** argv, hip_startup_opts* opts);

// Channel records for Q queues and N port groups: Q x (N + 2), or Q x 3
// without port groups.
int hip_io_channel_count(uint32_t queues, int port_groups);
