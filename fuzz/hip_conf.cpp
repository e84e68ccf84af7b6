// Reads outside text as "hip.conf" and applies it to the daemon's settings:
// whatever it holds, every range the checks promise must hold afterwards.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConfigUtils::Values values;
  std::istringstream in(text);
  if (!ConfigUtils::getConfig(in, values, '=')) std::abort();

  hip_conf_set_defaults();
  hip_conf_apply(values);
  hip_conf_check_transforms();

  if (HCNF.dh_group < 3 || HCNF.dh_group > 6) std::abort();
  if (HCNF.relay_probe_interval >= 1 && HCNF.relay_probe_interval <= 5) std::abort();
  if (HCNF.relay_handoff_interval != 0 && HCNF.relay_handoff_interval <= HCNF.relay_probe_interval)
    std::abort();
  if (HCNF.peer_autoconnect_interval >= 1 && HCNF.peer_autoconnect_interval <= 5) std::abort();
  if (HCNF.policy_drops_hashsz > 32) std::abort();
  if (HCNF.policy_cache_sweep_interval < 60 || HCNF.policy_cache_sweep_interval > 14400) std::abort();
  if (HCNF.send_hi_name > 1 || HCNF.enable_xdp > 1 || HCNF.disable_notify > 1) std::abort();
  if (values.count("num_cores") == 0 && HCNF.num_cores != -1) std::abort();
  return 0;
}
