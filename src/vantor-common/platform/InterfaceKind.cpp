/*
 * Finds out an interface's MTU and kind by asking the kernel, and stores both in the NetInterface.
 * setDriver tries wireless, then VLAN, then the ethtool driver name, and the first answer wins.
 * The wireless test is a replaceable function shared by all instances and guarded by queryMutex.
 */
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

qvl::Mutex queryMutex;

// An interface is wireless when nl80211 reports it.
bool nl80211Query(const std::string& ifname, std::unique_ptr<JsonHash>& info) {
  return Netlink::getWirelessInterfaceInfo(ifname, info);
}

NetInterface::WirelessQuery& wirelessQuery() {
  static NetInterface::WirelessQuery query = nl80211Query;
  return query;
}

bool isWireless(const std::string& ifname) {
  // The function is copied under the lock and called after it is released, so a slow query does
  // not hold up setWirelessQuery.
  NetInterface::WirelessQuery query;
  {
    qvl::ScopedLock lock(queryMutex);
    query = wirelessQuery();
  }
  std::unique_ptr<JsonHash> info;
  return query(ifname, info) && info != nullptr;
}

const char* kindOfDriver(const char* driver) {
  struct Kind {
    const char* driver;
    const char* kind;
  };
  static const Kind kinds[] = {{"bond", "bond"},     {"team", "team"},
                               {"bridge", "bridge"}, {"802.1Q VLAN Support", "vlan"},
                               {"tun", "taptun"},    {"veth", "veth"}};
  for (const Kind& k : kinds) {
    if (std::strcmp(driver, k.driver) == 0) return k.kind;
  }
  // Driver names are matched whole; a driver that is not in the table, such as e1000e, counts as
  // wired.
  return "wired";
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void NetInterface::setWirelessQuery(WirelessQuery query) {
  qvl::ScopedLock lock(queryMutex);
  // An empty function restores the nl80211 query, so the stored one stays callable.
  wirelessQuery() = query ? std::move(query) : WirelessQuery(nl80211Query);
}

// Returns 0 once the kind is known and -1 otherwise. An empty name changes nothing; the other
// failures leave "unknown" as the driver.
int NetInterface::setDriver(const std::string& ifname) {
  if (ifname.empty()) return -1;
  // A name the kernel cannot hold names no interface; cutting it short
  // would ask about another one.
  if (ifname.size() >= IFNAMSIZ) {
    mtu_ = 1500;
    driver_ = "unknown";
    return -1;
  }
  Socket sock;

  ifreq ifr{};
  // The length check above leaves room for the terminating zero that the zeroed struct supplies.
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  mtu_ = (sock.fd() >= 0 && ::ioctl(sock.fd(), SIOCGIFMTU, &ifr) == 0) ? ifr.ifr_mtu : 1500;

  if (isWireless(ifname)) {
    driver_ = "wifi";
    return 0;
  }

  vlan_ioctl_args vlan{};
  // Despite the name SIOCSIFVLAN, this command only reads the real device's name; it succeeds for
  // a VLAN interface alone.
  vlan.cmd = GET_VLAN_REALDEV_NAME_CMD;
  std::memcpy(vlan.device1, ifname.data(), ifname.size());
  if (sock.fd() >= 0 && ::ioctl(sock.fd(), SIOCSIFVLAN, &vlan) == 0) {
    driver_ = "vlan";
    return 0;
  }

  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq eth{};
  std::memcpy(eth.ifr_name, ifname.data(), ifname.size());
  eth.ifr_data = reinterpret_cast<char*>(&info);
  if (sock.fd() >= 0 && ::ioctl(sock.fd(), SIOCETHTOOL, &eth) == 0) {
    info.driver[sizeof(info.driver) - 1] = '\0';
    if (info.driver[0] != '\0') {
      driver_ = kindOfDriver(info.driver);
      return 0;
    }
  }
  driver_ = "unknown";
  return -1;
}
