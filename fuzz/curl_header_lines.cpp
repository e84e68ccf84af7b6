// Feeds response header lines, as libcurl hands them over one at a time,
// to a request object's header callback: every line is taken whole, no
// status is negative, and stored names and values hold no blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "map2/Curler.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Curler curler;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    require(Curler::header_callb(line.data(), 1, line.size(), &curler) == line.size());
    pos = end;
  }
  const int status = curler.getHttpStatus();
  require(status >= 0);
  for (const auto& [name, value] : curler.getResponseHeaders()) {
    require(name.find(' ') == std::string::npos);
    require(value.find(' ') == std::string::npos);
  }
  return 0;
}
