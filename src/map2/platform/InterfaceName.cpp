/*
 * Accepts a name by its length and by each byte; the bytes are read as unsigned, so those from
 * 0x80 up are not mistaken for control characters.
 */
#include "map2/platform/InterfaceName.h"

bool isValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == ' ' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}
