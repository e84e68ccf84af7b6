// The link manager's short form of a link ("dev/addr/len addr/len ...") as
// the status summary reads it, over arbitrary values, for both families.
//
// Checked: every address taken is of the family asked for and reads back as
// itself; no more addresses than blank-separated tokens.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "velsh/VelShellStatusCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string value(reinterpret_cast<const char*>(data), size);
  size_t tokens = 1;
  for (char c : value) tokens += c == ' ' ? 1 : 0;
  for (bool ipv6 : {false, true}) {
    std::vector<std::string> out;
    parse_lm_state_ips(value, out, ipv6);
    if (out.size() > tokens) std::abort();
    for (const auto& text : out) {
      const IPAddress address(text);
      if (address.addressFamily() != (ipv6 ? AF_INET6 : AF_INET)) std::abort();
      if (address.toString() != text) std::abort();
    }
  }
  return 0;
}
