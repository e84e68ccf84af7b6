#pragma once

// Runs the interactive shell with the full argument list; returns its exit status.
int velsh_main(int argc, char** argv);
