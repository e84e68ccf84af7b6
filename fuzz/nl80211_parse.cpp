// Feeds outside bytes to the nl80211 reply parsers the way a receive loop
// does: every message that lies within the buffer goes to each parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"
#include "vantor-common/qvl-basic/linux/NetlinkWifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  // A copy of exactly the input's size (heap blocks are aligned, as a receive
  // buffer is), so a read past the received bytes shows under ASan.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  const char* p = buf.get();
  size_t left = size;
  while (left > 0 && nl_msg_ok(reinterpret_cast<const nlmsghdr*>(p), left)) {
    auto m = reinterpret_cast<const nlmsghdr*>(p);
    uint16_t id = 0;
    std::map<std::string, uint32_t> groups;
    nl80211::parseFamily(m, id, groups);
    nl80211::parseInterface(m);
    nl80211::parseBss(m, 1000000);
    JsonHash station;
    nl80211::parseStation(m, station);
    nl80211::scanEvent(m);
    size_t step = NLMSG_ALIGN(m->nlmsg_len);
    if (step == 0 || step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}
