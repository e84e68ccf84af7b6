// Flat functions of the HIP daemon shared between its units.
#pragma once

// Process entry: picks the shell or the daemon and screens the daemon's
// command line. Returns the process's exit status.
int hip_main(int argc, char** argv);

// Prints the daemon's usage text on standard output.
void print_usage();
