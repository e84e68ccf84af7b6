// The OSUtils forms that take an interface of the common models.
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

// The numeric text of an interface list address; false after logging.
bool numericHost(const sockaddr* sa, std::string& out, const char* failure) {
  char host[NI_MAXHOST];
  // The fixed sockaddr_in length makes this fit for IPv4 only. A null address becomes EAI_FAMILY,
  // so it is logged and refused like a failed conversion.
  const int rc =
      sa ? ::getnameinfo(sa, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) : EAI_FAMILY;
  if (rc != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, failure).add("err", gai_strerror(rc));
    return false;
  }
  out = host;
  return true;
}

}  // namespace

// Appends an address and netmask pair for each IPv4 entry of the interface, keeping what addrs
// already holds. A failing getifaddrs ends the process, whereas a single entry that does not
// convert is logged and skipped.
void OSUtils::getIPv4Addrs(const NetInterface& iface,
                           std::vector<std::pair<std::string, std::string>>& addrs) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getIPv4Addrs(): getifaddrs failed").addErrno();
    exit_process(EXIT_PROCESS_ERROR);
  }
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name || iface.getName() != it->ifa_name ||
        it->ifa_addr->sa_family != AF_INET)
      continue;
    std::string host, mask;
    if (!numericHost(it->ifa_addr, host, "getIPv4Addrs(): getnameinfo() for address failed")) continue;
    // getnameinfo goes by the family field, so a netmask marked with another family would be
    // refused or misread; it is an IPv4 mask because its address is IPv4. The write touches only
    // the list, which is freed below.
    if (it->ifa_netmask && it->ifa_netmask->sa_family != it->ifa_addr->sa_family)
      it->ifa_netmask->sa_family = it->ifa_addr->sa_family;
    // An entry without a netmask is skipped as one whose netmask does not convert.
    if (!numericHost(it->ifa_netmask, mask, "getIPv4Addrs(): getnameinfo() for netmask failed")) continue;
    addrs.emplace_back(host, mask);
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_TRACE, "getIPv4Addrs(): added ").add("host", host);
  }
  ::freeifaddrs(list);
}

void OSUtils::addIPv4Addr(const NetInterface& iface, const std::string& address, const std::string& netmask,
                          bool flag) {
  addAddr(iface.getName(), IPCidr(address, netmask), flag);
}

void OSUtils::removeIPv4Addr(const NetInterface& iface, const std::string& address,
                             const std::string& netmask) {
  removeAddr(iface.getName(), IPCidr(address, netmask));
}

void OSUtils::getIPv4Routes(const NetInterface& iface, std::map<std::string, Route>& routes,
                            const std::string& table, uint16_t proto) {
  getRoutes(iface.getName(), routes, AF_INET, table, proto);
}

bool OSUtils::addIPv4Route(const NetInterface& iface, const Route& route) {
  const std::string target = route.getTargetIPStr();
  if (!route.getTarget().isValid() || target == "0.0.0.0" || DeviceUtils::isLsi(target)) return false;
  return addRoute(iface.getName(), route);
}

void OSUtils::removeIPv4Route(const NetInterface& iface, const Route& route) {
  if (!route.isValid() || DeviceUtils::isLsi(route.getTargetIPStr())) return;
  removeRoute(iface.getName(), route);
}
