// Feeds one text to every address parser and checks that what they accept
// prints back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  IPAddress a(text);
  if (a.isValid())
    require(IPAddress(a.toString()) == a);
  else
    require(a.toString() == "invalid");

  // Either of these exceptions counts as a refusal of the text; any other type escapes and ends
  // the run.
  try {
    IPCidr c(text);
    if (c.isValid()) {
      require(IPCidr(c.toString()) == c);
      require(c.includes(c.networkAddress()) && c.includes(c.broadcastAddress()));
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }

  SockAddr s(text);
  // No text may be refused here, not even an empty one.
  require(s.isValid());
  require(s.getSAlen() <= sizeof(sockaddr_storage));
  if (s.addressFamily() != AF_UNIX) {
    SockAddr again(s.toString());
    // Equality is tested through operator< alone: neither value may order before the other.
    require(!(s < again) && !(again < s));
  }

  MACAddress m(text);
  if (m.isValid()) require(MACAddress(m.toString()) == m);
  // c_str() stops at the first zero byte, so the C parser would judge a shorter text than
  // MACAddress got.
  if (text.find('\0') == std::string::npos) {
    unsigned char raw[6];
    int parsed = iputils_str_to_mac(raw, text.c_str());
    // Zero means refusal, and raw is then left unread.
    require(parsed == 0 ? !m.isValid() : MACAddress(raw) == m);
  }
  return 0;
}
