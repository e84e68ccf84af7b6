/*
 * Finds by linear search whether a device map entry names a given port group.
 */
#include "map2/platform/DeviceMappingInfo.h"

#include <algorithm>

bool DeviceMappingInfo::matchesLink(int linkId) const {
  return std::find(port_groups.begin(), port_groups.end(), linkId) != port_groups.end();
}
