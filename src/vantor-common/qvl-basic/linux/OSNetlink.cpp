// The OSUtils services that read and change addresses and routes, control
// the host, and tell LSIs and HITs from other addresses.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

// Prefix and mask are in host byte order and together cover the top 28 bits, 2001:10::/28. An
// address starting 2001:1f gives 0x2001001F, masked to 0x20010010, and matches; one starting
// 2001:20 keeps 0x20010020 and does not.
constexpr uint32_t kHitPrefix = 0x20010010;
constexpr uint32_t kHitMask = 0xFFFFFFF0;

// Filled once a conversion succeeded; until then every call tries again.
std::atomic<bool> lsiPrefixReady{false};
// Held while the prefix is converted, so that one thread at a time writes lsiPrefixAddr.
qvl::Mutex lsiPrefixMutex;
// Stays zeroed, with family 0, until a conversion succeeds; it is not written again after
// lsiPrefixReady is set.
sockaddr_storage lsiPrefixAddr{};

}  // namespace

void OSUtils::getAddrs(const std::string& ifname, std::vector<IPCidr>& addrs, int family) {
  Netlink nl;
  nl.readAddrs(ifname, addrs, static_cast<uint16_t>(family));
}

void OSUtils::addAddr(const std::string& ifname, const IPCidr& addr, bool) {
  Netlink nl;
  nl.addAddr(ifname, addr);
}

void OSUtils::removeAddr(const std::string& ifname, const IPCidr& addr) {
  Netlink nl;
  nl.delAddr(ifname, addr);
}

void OSUtils::getRoutes(const std::string& ifname, std::map<std::string, Route>& routes, int family,
                        const std::string& table, uint16_t proto) {
  Netlink nl;
  // Family 0 takes both branches and merges both families into the same map.
  if (family == AF_INET || family == 0) nl.readRoutes(routes, AF_INET, ifname, table, proto);
  if (family == AF_INET6 || family == 0) nl.readRoutes(routes, AF_INET6, ifname, table, proto);
}

bool OSUtils::addRoute(const std::string& ifname, const Route& route) {
  Netlink nl;
  return nl.addRoute(route, ifname, false);
}

void OSUtils::removeRoute(const std::string& ifname, const Route& route) {
  // The route to the LSI prefix is kept: a request to remove it, or an invalid route, returns
  // before any netlink work.
  if (!route.isValid() || route.getTargetIPStr() == DeviceUtils::getLSIPrefix()) return;
  Netlink nl;
  nl.delRoute(route, ifname);
}

bool OSUtils::getDefaultGateway(const std::string& ifname, int family, IPAddress& gateway,
                                const std::string& table) {
  std::map<std::string, Route> routes;
  getRoutes(ifname, routes, family, table, 0);
  // The default route is found by its text key. On a miss, gateway keeps the caller's value.
  auto it = routes.find(family == AF_INET ? "0.0.0.0/0" : "::/0");
  if (it == routes.end()) return false;
  gateway = it->second.getNextHop();
  return true;
}

void OSUtils::rebootHost() {
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the reboot command starts.
  std::ofstream(DeviceUtils::getConfigPath("lastboot")) << "reboot=reboot_host\n";
  DeviceUtils::execCmd(scriptPath("/usr/sbin/reboot"), {}, true, 0);
}

void OSUtils::restartControlProcess() {
  std::ofstream(DeviceUtils::getStatePath("reload_m2_cache")) << "\n";
  restartDaemon();
}

const sockaddr_storage& OSUtils::lsiPrefix() {
  if (lsiPrefixReady.load(std::memory_order_acquire)) return lsiPrefixAddr;
  qvl::ScopedLock lock(lsiPrefixMutex);
  // Another thread may have finished the conversion while this one waited for the lock. Relaxed
  // order is enough here because the mutex already orders the accesses.
  if (!lsiPrefixReady.load(std::memory_order_relaxed)) {
    const std::string prefix = DeviceUtils::getLSIPrefix();
    // Converting into a local keeps a failed attempt from leaving partial data in the shared
    // address.
    sockaddr_storage converted{};
    if (ptonAgnostic(prefix, reinterpret_cast<sockaddr*>(&converted))) {
      lsiPrefixAddr = converted;
      lsiPrefixReady.store(true, std::memory_order_release);
    } else {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LSI prefix address conversion failed")
          .add("prefix", prefix);
    }
  }
  return lsiPrefixAddr;
}

bool OSUtils::isLsi(uint8_t family, const void* address) {
  if (family != AF_INET || !address) return false;
  const sockaddr_storage& prefix = lsiPrefix();
  if (prefix.ss_family != AF_INET) return false;
  in_addr a;
  std::memcpy(&a, address, sizeof a);
  a.s_addr &= htonl(0xFF000000);
  return a.s_addr == reinterpret_cast<const sockaddr_in&>(prefix).sin_addr.s_addr;
}

bool OSUtils::isLsi(const IPAddress& address) {
  return isLsi(static_cast<uint8_t>(address.addressFamily()), address.bytes());
}

bool OSUtils::isHit(uint8_t family, const void* address) {
  if (family != AF_INET6 || !address) return false;
  uint32_t first;
  // Copied rather than cast, since the caller's bytes need not be aligned for a 32-bit read.
  std::memcpy(&first, address, sizeof first);
  return (ntohl(first) & kHitMask) == kHitPrefix;
}

bool OSUtils::isHit(const IPAddress& address) {
  return isHit(static_cast<uint8_t>(address.addressFamily()), address.bytes());
}
