// The agent's main thread as the daemon starts it.
#pragma once

// Reads signal numbers from the daemon's signal pipe; ends on SIGHUP or
// SIGTERM, or once the run state is final.
void* z2u_app_thread(void* argument);
