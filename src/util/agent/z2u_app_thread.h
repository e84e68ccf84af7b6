// The agent's main thread ("mapclient"): brings the agent up, then reads the
// daemon's signal pipe until SIGHUP, SIGTERM or exit_z2u_app ends it, and
// takes the agent down again.
#pragma once

// The start routine for pthread_create; the argument is not used. Returns
// null after the agent's shutdown; a failed start-up ends the process.
void* z2u_app_thread(void* argument);

extern "C" {
// The manager connection is dropped and made again within one pass (10 s).
void restart_z2u_app();
// The thread leaves its loop at once and shuts the agent down.
void exit_z2u_app();
}
