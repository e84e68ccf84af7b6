/*
 * Builds the shared name list on first use, whatever the initialisers' order.
 */
#include "registry.h"

std::vector<std::string>& probeRegistry() {
  static std::vector<std::string> names;
  return names;
}
