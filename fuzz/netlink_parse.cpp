// Feeds outside bytes to the netlink message parsers the way a receive loop
// does: every message that lies within the buffer goes
// to the error callback or to a parser with every handler set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/linux/NetlinkParse.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InterfaceCache* cache = [] {
    quietLogging();
    return new InterfaceCache;
  }();
  static RTCache rtcache;
  cache->clear();  // indexes of one input must not pile up across inputs

  // A copy of exactly the input's size (heap blocks are aligned, as a receive
  // buffer is), so a read past the received bytes shows under ASan.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  RTParse parse(*cache, rtcache);
  size_t seen = 0;
  parse.linkHandler([&](const Netlink::LinkInfo& l, bool) { seen += l.ifname.size(); })
      .addressHandler([&](const Netlink::LinkInfo&, const IPCidr& a, bool) { seen += a.prefix_length(); })
      .routeHandler([&](const Netlink::Route& r, bool) { seen += r.getTargetStr().size(); })
      .neighborHandler([&](const Neighbor& n, bool) { seen += n.getLLaddr().size(); });

  const char* p = buf.get();
  size_t left = size;
  for (;;) {
    const auto* n = reinterpret_cast<const nlmsghdr*>(p);
    if (!nl_msg_ok(n, left)) break;
    if (n->nlmsg_type == NLMSG_ERROR)
      cb_error(n, nullptr);
    else
      parse(n);
    size_t step = MNL_ALIGN(n->nlmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return seen == SIZE_MAX;
}
