#include "util/hip_host_id.h"

#include <vector>

namespace {
// Written on the main thread before any daemon thread starts.
std::vector<hipcfg_host_id*>& identities() {
  static std::vector<hipcfg_host_id*> list;
  return list;
}
}  // namespace

void hip_local_host_ids_clear() {
  for (auto* id : identities()) hipcfg_freeHostId(id);
  identities().clear();
}

void hip_local_host_id_append(hipcfg_host_id* id) {
  if (id != nullptr) identities().push_back(id);
}

const hipcfg_host_id* hip_local_host_id_preferred() {
  return identities().empty() ? nullptr : identities().front();
}
