// Small pieces the data-plane engines share.
#pragma once

#include <cstdint>

#include "util/hip_conf.h"

namespace dp {

constexpr int64_t kSecond = 1'000'000;  // the engines' clock counts microseconds

// How long an expired SA is kept so in-flight packets still find it: one
// keep-alive interval (3 s when none is set).
inline int64_t grace_after_expiry() {
  return static_cast<int64_t>(HCNF.keep_alive_interval ? HCNF.keep_alive_interval : 3) * kSecond;
}

}  // namespace dp
