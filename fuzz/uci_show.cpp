// Reads outside text as "uci show" output, prints it and reads the print
// again: nothing may crash, and a package read whole prints the same twice.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/platform/UCI.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

std::string printed(const UCI& uci) {
  std::ostringstream out;
  uci.show(out);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  UCI uci("network");
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  uci.parseKV(in);
  for (const UCISection& s : uci.getSections()) {
    JsonHash json;
    s.toJson(json);
    (void)json.toString();
  }
  const std::string first = printed(uci);
  if (!uci.isValid()) {
    if (!first.empty()) std::abort();
    return 0;
  }
  // An anonymous section's printed name is built from its type, so a type
  // with a "." or "=" cannot be told apart from the key's parts.
  // Two named sections of one name in a row print as one section.
  const auto& sections = uci.getSections();
  for (size_t i = 0; i < sections.size(); ++i) {
    const UCISection& s = sections[i];
    if (s.getName().empty() && s.getType().find_first_of(".=") != std::string::npos) return 0;
    if (i > 0 && !s.getName().empty() && s.getName() == sections[i - 1].getName()) return 0;
    // An empty option name prints as a key that ends in ".".
    if (s.getOptions().count("") != 0) return 0;
  }
  UCI again("network");
  std::istringstream back(first);
  again.parseKV(back);
  if (!again.isValid() || printed(again) != first) std::abort();
  return 0;
}
