// Splits outside text as a channel name: what parses joins back to the name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/conn/M2Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string name(reinterpret_cast<const char*>(data), size);
  std::string type, id, attribute;
  if (M2Utils::parseChannel(name, type, id, attribute)) {
    // Rejoining must be exact: "peer:1:attributes" split into "peer", "1" and "attributes" has to
    // give the same bytes back.
    if (M2Utils::makeChannel(type, id, attribute) != name) std::abort();
    if (M2Utils::getChannelID(name) != id) std::abort();
    // The id is passed empty, yet the name must match whatever id it holds.
    if (!M2Utils::match_channel_name(name, type, "", attribute)) std::abort();
  }
  // The numeric-id overload also runs on names rejected above; its result goes unchecked, and it
  // may overwrite type and attribute because the comparisons are done.
  long numeric = 0;
  M2Utils::parseChannel(name, type, numeric, attribute);
  (void)M2Utils::parseID(name);
  (void)M2Utils::match_channel_name(name, name.substr(0, size / 3), name.substr(size / 3, size / 3), "");
  return 0;
}
