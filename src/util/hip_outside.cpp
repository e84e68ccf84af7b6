#include "hip/hip_outside.h"

hip_settings_view& hip_settings() {
  static hip_settings_view settings;
  return settings;
}

hip_outside_calls& hip_outside() {
  static hip_outside_calls calls;
  return calls;
}
