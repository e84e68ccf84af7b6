#pragma once

#include <csignal>

// Set to 1 by the shell's SIGINT handler; long-running commands poll it and
// set it back to 0.
extern volatile sig_atomic_t g_interrupt_flag;

// Runs the interactive shell with the full argument list; returns 0 after
// an interactive session or a one-shot command that succeeded, -1 after the
// usage or a failed one-shot command.
int velsh_main(int argc, char** argv);

void velsh_sig_handler(int signal);
