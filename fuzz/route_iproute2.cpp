// Lines of `ip route` output from outside: only the two named exceptions for
// a malformed prefix length, and a route read from a line prints as a line
// that reads back as the same route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/net/Route.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check(const std::string& line, unsigned short family) {
  Route r;
  try {
    r = Route::fromIproute2(line, family);
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  }
  if (!r.getTarget().isValid()) return;
  Route again = Route::fromIproute2(r.toString(), family);
  require(again == r);
  require(again.getInterface() == r.getInterface());
  require(again.getProto() == (r.getProto() == Route::PROTO_HIP ? Route::PROTO_HIP : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : split_string(text, '\n')) {
    check(line, AF_INET);
    check(line, AF_INET6);
  }
  return 0;
}
