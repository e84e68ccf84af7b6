// The daemon's signal handling: the handler only records; the protocol
// thread turns what was recorded into run-state changes after each pass.
#pragma once

#include <atomic>
#include <cstdint>

// Both ends non-blocking; the handler writes each signal number (32-bit,
// host order) into [1], the agent's main thread reads [0]. -1 until made.
extern std::atomic<int> pipe_fds[2];
// Bit n: signal n seen and not yet processed.
extern std::atomic<uint32_t> g_signals;
// Monotonic microseconds of the last state dump request, 0 until one.
extern std::atomic<uint64_t> state_dump_requested;

void hip_install_signals();
void sig_handler(int signal);
void hip_process_signals();
// Until the protocol thread runs, start-up may wait (for provisioning); the
// agent's thread then processes an ending signal itself when it reads it.
void hip_signals_before_protocol_thread(bool waiting);
// hip_process_signals when start-up is before the protocol thread.
void hip_process_signals_before_protocol_thread();
// Records `signal` as if it had arrived (below 32 only).
void hip_exit(int signal);
// Waits whole seconds.
void hip_sleep(int seconds);

// Waits up to `usec` for `fd` to become readable (-1: only waits). A signal
// does not end the wait early: it goes on for the time left. 1 readable,
// 0 timed out, -1 on an error other than an interruption.
int hip_wait_fd(int fd, long usec);
