// The receive path of a netlink datagram as the event monitor and requests
// run it: the datagram check, then libmnl's walk with the message parsers as
// its callback. The datagram is a heap copy of exactly its size, so a read
// past the received bytes (an unpadded last message, say) shows under ASan.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/linux/NetlinkParse.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InterfaceCache* cache = [] {
    quietLogging();
    return new InterfaceCache;
  }();
  static RTCache rtcache;
  cache->clear();
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  if (!nl_datagram_ok(buf.get(), size)) return 0;

  size_t seen = 0;
  RTParse parse(*cache, rtcache);
  parse.linkHandler([&](const Netlink::LinkInfo& l, bool) { seen += l.ifname.size(); })
      .addressHandler([&](const Netlink::LinkInfo&, const IPCidr& a, bool) { seen += a.prefix_length(); })
      .routeHandler([&](const Netlink::Route& r, bool) { seen += r.getTargetStr().size(); })
      .neighborHandler([&](const Neighbor& n, bool) { seen += n.getLLaddr().size(); });
  const nl_handler handler = [&parse](const nlmsghdr* m) { return parse(m); };
  mnl_cb_run(buf.get(), size, 0, 0, cb_data, const_cast<nl_handler*>(&handler));
  return seen == SIZE_MAX;
}
