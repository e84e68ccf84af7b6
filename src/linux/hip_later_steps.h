// Start-up steps whose subsystems are not built yet. Each does the least that
// start-up needs of it and is replaced when its subsystem lands.
#pragma once

#include <cstdint>

#include "hip/io_chan.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"

// The daemon's statistics context: 0 when its tables exist.
int hip_daemon_tables_create();
void hip_daemon_tables_release();

// The LSI globals from the configured preferred identity, which the TAP
// device's MAC and addresses need before the run state is running (the
// engine's own look-up, init_lsi_globals, only answers once it is).
void init_lsi_globals_pending();
