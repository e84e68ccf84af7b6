// The daemon's run state as the base library sees it: the watchdog counts
// its checks only in the running states 2, 3 and 4.
#pragma once

extern "C" {
void vn_set_g_state(int state);
// 1 while the last state set is 2, 3 or 4; 0 before any is set.
int vn_is_solvix_running();
}
