// The daemon's run state as the base library sees it: the watchdog counts
// its checks only in the running states 2, 3 and 4.
#pragma once

extern "C" {
// Stores the state and returns it.
int vn_set_g_state(int state);
// 1 while the last state set is 2, 3 or 4; 0 before any is set.
int vn_is_solvix_running();
// 1 once the last state set is a final one (5 or 6): the process is ending.
int vn_is_g_state_exiting();
}
