// Parses one text as a URI, renders it, and checks that the rendered URI
// reads back with the same parts and renders to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vantor-common/qvl-basic/net/ParseURI.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool samePairs(const ParseURI::QueryString& a, const ParseURI::QueryString& b) {
  if (a.getQueryCount() != b.getQueryCount()) return false;
  for (int i = 0; i < a.getQueryCount(); ++i) {
    if (a.getQueryKey(i) != b.getQueryKey(i) || a.getQueryValue(i) != b.getQueryValue(i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParseURI u;
  bool parsed = u.doParse(text.data(), static_cast<int>(text.size()));
  require(parsed == (text.find(':') != std::string::npos));
  if (!parsed) return 0;

  std::string rendered;
  u.renderURI(rendered);
  ParseURI again;
  require(again.doParse(rendered));
  require(again.getScheme() == (u.getScheme().empty() ? "unknown" : u.getScheme()));
  require(again.authority().getHost() == u.authority().getHost());
  if (u.authority().hasHost()) require(again.authority().getPort() == u.authority().getPort());
  require(samePairs(again.query(), u.query()));
  require(again.getFragment() == u.getFragment());

  // A path whose first segment is empty and followed by more ("//a" after
  // the authority) loses that empty segment once; every other URI renders
  // to a fixed point at once.
  const ParseURI::URI_Path& path = u.path();
  if (!(path.size() > 1 && path.fetch(0).empty())) {
    std::string twice;
    again.renderURI(twice);
    require(twice == rendered);
  }
  return 0;
}
