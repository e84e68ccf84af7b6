// Asks every question of an HTTP head parser over one buffer, checks that a
// complete head lies inside it, and that a serialised head parses back to
// the same head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "vantor-common/qvl-basic/net/http/HTTPParser.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HTTPParser p(text);
  // Lazy parsing: a header asked for first must not change the later answers.
  std::string host = p.getHeader("host");
  bool request = p.isRequest();
  bool response = p.isResponse();
  size_t head = p.headersLength();
  require(head <= size);
  require(!(request && response));
  if (head == 0) {
    std::ostringstream none;
    require(!p.serialize(none) && none.str().empty());
    return 0;
  }
  require(p.getHeader("HOST") == host);

  std::ostringstream out;
  require(p.serialize(out));
  const std::string first = out.str();
  HTTPParser again(first);
  require(again.headersLength() == first.size());
  require(again.isRequest() == p.isRequest() && again.isResponse() == p.isResponse());
  require(again.getMethod() == p.getMethod() && again.getURI() == p.getURI());
  require(again.getStatusCode() == p.getStatusCode());
  require(again.getHeader("host") == host);
  std::ostringstream out2;
  require(again.serialize(out2));
  require(out2.str() == first);
  return 0;
}
