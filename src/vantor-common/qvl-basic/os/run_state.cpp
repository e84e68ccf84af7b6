/*
 * Keeps the last state set in one atomic integer, from which both queries derive their answers;
 * relaxed order suffices because no other data is published through it.
 */
#include "vantor-common/qvl-basic/os/run_state.h"

#include <atomic>

namespace {
std::atomic<int> mirroredState{0};
}

int vn_set_g_state(int state) {
  mirroredState.store(state, std::memory_order_relaxed);
  return state;
}

int vn_is_solvix_running() {
  const int s = mirroredState.load(std::memory_order_relaxed);
  return s >= 2 && s <= 4 ? 1 : 0;
}

int vn_is_g_state_exiting() {
  const int s = mirroredState.load(std::memory_order_relaxed);
  return s == 5 || s == 6 ? 1 : 0;
}
