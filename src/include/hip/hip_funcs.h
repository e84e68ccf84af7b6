// Flat functions of the HIP daemon shared between its units.
#pragma once

// Process entry: picks the shell or the daemon and screens the daemon's
// command line. Returns the process's exit status.
int hip_main(int argc, char** argv);

// Prints the daemon's usage text on standard output.
void print_usage();

// The single-instance lock on "/var/run/hip.pid": 1 taken, 4 held by
// another instance, 3 any other failure.
int hip_acquirelock();
// Removes the lock file; returns 2.
int hip_releaselock();
// Writes this process's id into the held lock file again (after detaching).
void hip_lock_update_pid();
// Final clean-up at the end of shutdown.
void hip_finalize();
