// Checks shared by the configuration cache's fuzz targets.
#pragma once

#include <cstdlib>
#include <string>

#include "map2/cache/M2MetadataStore.h"

// No stored member may be a value that deletes members.
inline void m2CheckNoUnsetMembers(const M2::M2MetadataStore& store) {
  for (const auto& [name, channel] : store) {
    if (name.empty()) std::abort();
    for (const auto& [key, node] : *channel) {
      if (M2::isUnsetValue(*node)) std::abort();
    }
  }
}

// What the store saves, a second store loads back unchanged.
inline void m2CheckSavedRoundTrip(M2::M2MetadataStore& store, const std::string& path) {
  // Something to save: the id changes and changes back.
  const std::string id = store.getInstanceId();
  store.setInstanceId(id + "#");
  store.setInstanceId(id);
  store.save();
  if (store.needSave()) std::abort();
  M2::M2MetadataStore again(path);
  if (!again.load()) std::abort();
  if (again.getInstanceId() != store.getInstanceId()) std::abort();
  if (again.toString(nullptr) != store.toString(nullptr)) std::abort();
  if (again.size() != store.size()) std::abort();
  for (const auto& [name, channel] : store) {
    if (again.getMarker(name) != channel->getMarker()) std::abort();
  }
}
