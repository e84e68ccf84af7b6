// The host's interface enumeration: a DeviceUtils operation that lives with
// NetInterface, since the base library cannot depend on the models.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

std::string macText(const sockaddr_ll* ll) {
  std::string out;
  // The length comes from the kernel and can exceed the 8 bytes sll_addr holds, so it is capped;
  // six bytes give text like 02:00:00:00:00:01, zero bytes an empty string.
  const unsigned n = ll->sll_halen < sizeof(ll->sll_addr) ? ll->sll_halen : sizeof(ll->sll_addr);
  for (unsigned i = 0; i < n; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", ll->sll_addr[i]);
    out += byte;
    if (i < 5 && i + 1 < n) out += ':';
  }
  return out;
}

}  // namespace

// Appends to out without clearing it, and leaves it untouched if getifaddrs fails. With perAddress
// each IPv4 address becomes its own element; otherwise the packet entry supplies MAC and index,
// and IPv4 entries are merged into it by name.
void DeviceUtils::getInterfaces(std::vector<NetInterface>& out, bool perAddress) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_name == nullptr) continue;
    const std::string name = e->ifa_name;
    if (e->ifa_addr->sa_family == AF_INET) {
      char host[NI_MAXHOST];
      int rc = ::getnameinfo(e->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
      if (rc != 0) {
        QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getnameinfo() failed")
            .add("err", ::gai_strerror(rc));
        continue;
      }
      IPAddress netmask = e->ifa_netmask != nullptr ? IPAddress(e->ifa_netmask) : IPAddress();
      NetInterface* same = nullptr;
      if (!perAddress) {
        for (auto& i : out) {
          if (i.getName() == name) {
            same = &i;
            break;
          }
        }
      }
      // The merge finds only elements already in out, so the packet entry has to come first. A
      // further address of the same interface replaces the earlier one.
      if (same != nullptr) {
        // The address goes first, since setIpAddress replaces the whole prefix and would discard a
        // netmask set before it.
        same->setIpAddress(host);
        same->setNetmask(netmask);
        continue;
      }
      NetInterface iface(name);
      iface.setIpAddress(host);
      iface.setNetmask(netmask);
      iface.setFlags(e->ifa_flags);
      iface.setDriver(name);
      out.push_back(iface);
    } else if (e->ifa_addr->sa_family == AF_PACKET && !perAddress) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
      NetInterface iface(name);
      iface.setMacAddress(macText(ll));
      iface.setIndex(ll->sll_ifindex);
      iface.setFlags(e->ifa_flags);
      iface.setDriver(name);
      out.push_back(iface);
    }
  }
  ::freeifaddrs(list);
}
