/*
 * Keeps one hip_outside_calls record for the process, built on first use.
 */
#include "hip/hip_outside.h"

hip_outside_calls& hip_outside() {
  static hip_outside_calls calls;
  return calls;
}
