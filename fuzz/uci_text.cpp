// Reads outside text as a UCI file, writes the sections as the commit
// writes them and reads that again: nothing may crash, and every section
// comes back with its type, name, options and values.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/platform/UCI.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  UCI uci;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  uci.parseUci(in);
  if (!uci.isValid()) std::abort();
  std::ostringstream shown;
  uci.show(shown);
  std::ostringstream written;
  written << "package network\n";
  for (const UCISection& s : uci.getSections()) {
    JsonHash json;
    s.toJson(json);
    (void)json.toString();
    UCI::writeSection(written, s);
  }
  UCI again;
  std::istringstream back(written.str());
  again.parseUci(back);
  const auto& a = uci.getSections();
  const auto& b = again.getSections();
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].getType() != b[i].getType() || a[i].getName() != b[i].getName()) std::abort();
    if (a[i].getOptions() != b[i].getOptions()) std::abort();
  }
  return 0;
}
