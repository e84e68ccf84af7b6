/*
 * Tries out four networking features by setting them up for real. Each probe enters a new network
 * namespace, issues netlink calls and ip or iptables commands there, and reports support only if
 * its steps succeed. A failed step throws through check or run into failProbe, and probe turns the
 * exception into false while destructors undo the set-up. The probes send no test traffic: what
 * counts is whether the kernel and the tools accept the configuration.
 */
#include "vantor-common/qvl-basic/linux/LinuxNetCapabilities.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

BasicLog::Source* netCapabilitiesLog() {
  static auto source = BasicLog::make_logsource_instance("map2");
  return source.get();
}

// Reads errno when called, so nothing that may change errno can stand between the failed step and
// this call.
[[noreturn]] void failProbe(const char* label) {
  throw std::system_error(errno, std::generic_category(), label);
}

// A namespace the calling thread is inside while the object lives.
class TestNamespace {
 public:
  // Members are built in declaration order, so name must stay declared before scope: pick_name
  // creates the namespace that enter then joins.
  TestNamespace() : name(pick_name()), scope(enter(name)) {}
  // This body runs before scope is destroyed, so the name is deleted while the thread is still
  // inside; destroying scope then takes the thread out.
  ~TestNamespace() { LXNS::deleteNamespace(name, ""); }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  // A namespace that cannot be entered is not left behind.
  static LXNS::ScopedNamespace enter(const std::string& name) {
    // If this throws, the constructor has not finished and the destructor will not run, so the
    // deletion has to happen here.
    try {
      return LXNS::ScopedNamespace(name, "");
    } catch (...) {
      LXNS::deleteNamespace(name, "");
      throw;
    }
  }

  static std::string pick_name() {
    // An existing directory makes mkdir fail with EEXIST, which is no obstacle, so the result is
    // not looked at.
    mkdir("/var/run/netns", 0750);
    std::string name;
    struct stat st;
    // Draws again while a regular file of that name shows that it is taken.
    do name = "test_" + CryptoUtils::random_hex(8);
    while (stat(("/var/run/netns/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (!LXNS::createNamespace(name, "")) failProbe("creating netns");
    return name;
  }

  std::string name;
  LXNS::ScopedNamespace scope;
};

// A TAP interface that exists while its descriptor is open.
class TestInterface {
 public:
  TestInterface() : name("tap_" + CryptoUtils::random_hex(8)) {
    ifreq req{};
    // Copies at most 15 of the 16 bytes; req starts zeroed, so the name stays terminated.
    std::memcpy(req.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The device lands in the namespace the thread is in at this moment, so a TestInterface has to
    // be made after the TestNamespace.
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) failProbe("open /dev/net/tun");
    if (ioctl(fd, TUNSETIFF, &req) < 0) {
      // The throw below keeps the destructor from running, so the descriptor is closed by hand,
      // and errno is put back because close may change it.
      int err = errno;
      close(fd);
      fd = -1;
      errno = err;
      failProbe("create tap");
    }
  }
  ~TestInterface() {
    if (fd > 0) close(fd);
  }
  TestInterface(const TestInterface&) = delete;
  TestInterface& operator=(const TestInterface&) = delete;

  std::string name;
  int fd = -1;
};

class Socket {
 public:
  // Does not throw: a failed socket call leaves fd negative, and the user has to check it.
  Socket(int family) : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

void run(const std::string& cmd, const char* label) {
  if (!DeviceUtils::runCmd(cmd, true, nullptr)) failProbe(label);
}

void check(bool ok, const char* label) {
  if (!ok) failProbe(label);
}

// Binds to an address that the probe has given to no interface. Such a bind normally fails with
// EADDRNOTAVAIL; IP_TRANSPARENT lifts that limit.
void transparentBind(int family, const char* address) {
  Socket s(family);
  int on = 1;
  // A failed socket call skips setsockopt and is reported under this label with its own errno.
  check(s.fd >= 0 && setsockopt(s.fd, SOL_IP, 19 /* IP_TRANSPARENT */, &on, sizeof on) == 0,
        "setsockopt SOL_IP IP_TRANSPARENT");
  SockAddr sa{std::string(address)};
  check(bind(s.fd, sa.getSA(), sa.getSAlen()) == 0, "nonlocal bind");
}

// Runs one probe in a fresh namespace; any failure makes it false.
template <class Body>
bool probe(const char* name, Body body) {
  try {
    // Made inside the try, so a namespace that cannot be created also yields false. It outlives
    // everything the body creates.
    TestNamespace ns;
    body();
    return true;
  } catch (const std::exception& e) {
    std::cerr << name << " failed: " << e.what() << std::endl;
    return false;
  }
}

// Sets up the usual transparent proxy path: a TCP packet that matches a transparent socket jumps
// to DIVERT and gets mark 1, the rule sends mark 1 to table 99, and that table treats every
// address as local on lo.
bool detect_ipv4_transparent() {
  return probe("detect_ipv4_transparent", [] {
    Netlink nl;
    // A new namespace starts with lo down, and the kernel refuses a route over a device that is
    // down.
    check(nl.setLinkUpDown("lo", true), "set lo link up");
    run("ip route add local 0.0.0.0/0 dev lo table 99", "add tproxy route");
    run("ip rule add from all fwmark 0x1 table 99", "add tproxy rule");
    // The chain has to exist before rules can be added to it or jump to it.
    run("iptables -t mangle -N DIVERT", "create DIVERT chain");
    run("iptables -t mangle -A DIVERT -j MARK --set-mark 1", "add set-mark rule");
    run("iptables -t mangle -A DIVERT -j ACCEPT", "add accept rule");
    run("iptables -t mangle -A PREROUTING -p tcp -m socket --transparent -j DIVERT",
        "add match transparent socket rule");
    transparentBind(AF_INET, "192.0.2.10:8080");
  });
}

bool detect_ipv6_nat_masqurade() {
  return probe("detect_ipv6_nat_masqurade", [] {
    // Each interface gets a /64 of its own; the masquerade rule names only b as the way out.
    TestInterface a, b;
    Netlink nl;
    check(nl.setLinkUpDown("lo", true), "set lo link up");
    check(nl.addAddr(a.name, IPCidr("2001:db8:1::1/64")), "add ipv6 addr");
    check(nl.setLinkUpDown(a.name, true), "set iface link up");
    check(nl.addAddr(b.name, IPCidr("2001:db8:2::1/64")), "add ipv6 addr");
    check(nl.setLinkUpDown(b.name, true), "set iface link up");
    run("ip6tables -t nat -A POSTROUTING -o " + b.name + " -j MASQUERADE", "add ipv6 masquerade rule");
  });
}

// Checks that an IPv6 route can use an IPv4-mapped address as its next hop.
bool detect_ipv6_route() {
  return probe("detect_ipv6_route", [] {
    TestInterface t;
    Netlink nl;
    check(nl.setLinkUpDown("lo", true), "set lo link up");
    // With /128 the kernel adds no connected route for 2001:db8:1::/64, so that prefix is still
    // free for the route added last.
    check(nl.addAddr(t.name, IPCidr("2001:db8:1::1/128")), "add ipv6 addr");
    check(nl.setLinkUpDown(t.name, true), "set tap link up");
    Neighbor neighbor("12:34:56:78:9a:bc", "::ffff:127.1.1.1", Neighbor::STATE_PERMANENT, "");
    check(nl.addNeighbor(neighbor, t.name, true), "add static neighbor");
    // The next hop needs its own on-link route first, or the kernel cannot resolve the gateway of
    // the route that follows.
    check(nl.addRoute(Route(IPCidr("::ffff:127.1.1.1/128"), IPAddress(), IPAddress(), ""), t.name, false),
          "add ::ffff:127.1.1.1/128 route");
    check(nl.addRoute(Route(IPCidr("2001:db8:1::/64"), IPAddress("::ffff:127.1.1.1"), IPAddress(), ""),
                      t.name, false),
          "add 2001:db8:1::/64 via ::ffff:127.1.1.1");
  });
}

bool detect_ipv6_transparent() {
  return probe("detect_ipv6_transparent", [] {
    Netlink nl;
    check(nl.setLinkUpDown("lo", true), "set lo link up");
    run("ip route add local ::/0 dev lo table 99", "add tproxy route");
    // The callback only sets a flag; the throw waits until the read has returned, so it does not
    // cut through the dump.
    bool invalid = false;
    // An empty table name reads the main table. The route was added to table 99, so finding ::/0
    // on lo here means it did not stay in its own table.
    nl.readRoutes(
        [&invalid](const Route& route) {
          if (route.getTarget() == IPCidr::zero6 && route.getNextHop() == IPAddress::INVALID_ADDRESS &&
              route.getInterface() == "lo") {
            QVL_LOG(netCapabilitiesLog(), QVL_LOGLEVEL_ERROR, "Invalid route found").add("route:", route);
            invalid = true;
          }
        },
        AF_INET6, "", "", 0);
    if (invalid) throw std::runtime_error("invalid ::/0 route");
    run("ip rule add from all fwmark 0x1 table 99", "add tproxy rule");
    run("ip6tables -t mangle -N DIVERT", "create DIVERT chain");
    run("ip6tables -t mangle -A DIVERT -j MARK --set-mark 1", "add set-mark rule");
    run("ip6tables -t mangle -A DIVERT -j ACCEPT", "add accept rule");
    run("ip6tables -t mangle -A PREROUTING -p tcp -m socket --transparent -j DIVERT",
        "add match transparent socket rule");
    transparentBind(AF_INET6, "[2001:db8::10]:8080");
  });
}

}  // namespace

// The first caller runs the probes one after another on its own thread, and concurrent callers
// wait in call_once. A probe that failed stays false until the process ends.
extern "C" linux_net_capabilities detect_linux_net_capabilities() {
  static linux_net_capabilities caps{};
  static std::once_flag once;
  std::call_once(once, [] {
    caps.ipv4_transparent = detect_ipv4_transparent();
    caps.ipv6_nat_masqurade = detect_ipv6_nat_masqurade();
    caps.ipv6_route = detect_ipv6_route();
    caps.ipv6_transparent = detect_ipv6_transparent();
  });
  return caps;
}

std::ostream& operator<<(std::ostream& out, const linux_net_capabilities& caps) {
  auto yn = [](bool b) { return b ? "yes" : "no"; };
  return out << "ipv4_transparent " << yn(caps.ipv4_transparent) << ", ipv6_nat_masqurade "
             << yn(caps.ipv6_nat_masqurade) << ", ipv6_route " << yn(caps.ipv6_route) << ", ipv6_transparent "
             << yn(caps.ipv6_transparent);
}
