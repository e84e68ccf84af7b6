// Small operating-system services the rest of the system calls instead of
// the system interfaces directly. All members are static.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/net/Route.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class NetInterface;
struct InterfaceDNSSettings;

class OSUtils {
 public:
  // Argument: what to wait for. Result: what is ready, or kPollTimeout; 0
  // after a failed wait or when no try was allowed.
  using PollState = int;
  static constexpr PollState kPollRead = 1;
  static constexpr PollState kPollWrite = 2;
  static constexpr PollState kPollTimeout = 4;

  struct NicInfo {
    std::string hwaddr;
    int32_t mtu = 0;
  };

  // Address text.
  static bool ptonAgnostic(const std::string& text, sockaddr* out);
  static std::string ntopAgnostic(const sockaddr_in* addr);
  static std::string MACAddrToString(const unsigned char* bytes);
  static bool getNicInfo(const std::string& ifname, NicInfo& info);

  // Sockets, time and text.
  static int closesocket(int fd);
  static int setSocketNonblocking(int fd);
  // Waits up to one second per try (fd -1: a plain wait), checking shutdown
  // before each.
  static PollState pollSocketIO(int fd, PollState what, int tries, bool (*shutdown)());
  static int getLastError();
  static unsigned ifNameToIndex(const std::string& name);
  static unsigned qvlSleep(unsigned seconds);
  static int qvluSleep(unsigned microseconds);
  static struct tm* qvlGmtime_r(const time_t* t, struct tm* out);
  static const char* lineSeparator();
  static char pathSeparator();

  // Process control and other services.
  // Ends the process with status 0, leaving the restart to the service manager.
  [[noreturn]] static void restartDaemon();
  [[noreturn]] static void emergencyRestartDaemon();
  [[noreturn]] static void reboot(const std::string& reason);
  static bool setRunningAsService(bool flag);
  static bool isRunningAsService();
  static long lastRebootTime();
  static uint32_t getSeedValue();
  static std::string makeTempFile(const std::string& name);
  static bool privateKeyFilePostProcess(const std::string& path);

  // Interface addresses and routes, each through a Netlink object of the
  // calling thread's namespace made for the call. Families: 2, 10, 0 both.
  static void getAddrs(const std::string& ifname, std::vector<IPCidr>& addrs, int family);
  static void addAddr(const std::string& ifname, const IPCidr& addr, bool unused);
  static void removeAddr(const std::string& ifname, const IPCidr& addr);
  // Keyed by target text; the map is not cleared first.
  static void getRoutes(const std::string& ifname, std::map<std::string, Route>& routes, int family,
                        const std::string& table, uint16_t proto);
  static bool addRoute(const std::string& ifname, const Route& route);
  static void removeRoute(const std::string& ifname, const Route& route);
  // Forms taking an interface of the common models (defined with it). The
  // (address, netmask) texts of its IPv4 addresses are appended.
  static void getIPv4Addrs(const NetInterface& iface,
                           std::vector<std::pair<std::string, std::string>>& addrs);
  static void addIPv4Addr(const NetInterface& iface, const std::string& address, const std::string& netmask,
                          bool unused);
  static void removeIPv4Addr(const NetInterface& iface, const std::string& address,
                             const std::string& netmask);
  static void getIPv4Routes(const NetInterface& iface, std::map<std::string, Route>& routes,
                            const std::string& table, uint16_t proto);
  // Refuses targets 0.0.0.0 and LSIs: those routes belong to the daemon.
  static bool addIPv4Route(const NetInterface& iface, const Route& route);
  static void removeIPv4Route(const NetInterface& iface, const Route& route);
  // The next hop of the interface's default route in that table.
  static bool getDefaultGateway(const std::string& ifname, int family, IPAddress& gateway,
                                const std::string& table);

  // Per-link DNS of systemd-resolved. The settings always go to "hip1", the
  // overlay's cleartext interface; empty settings only revert the link.
  // Servers must be IPv4 addresses and the domain a DNS name: anything
  // else is refused before any command runs.
  static NetInterface determineCleartextInterface();
  static bool setInterfaceDNSSettings(const NetInterface& iface, const InterfaceDNSSettings& settings);

  // The product's scripts and commands, run from their installed paths;
  // a root set here (tests: a folder of stubs) is put before each path.
  static void setScriptRoot(const std::string& root);
  static std::string scriptPath(const std::string& installed);
  // The first executable of that name in a folder of PATH; empty when none.
  static std::string findOnPath(const std::string& name);

  // Leaves "reboot=reboot_host" in the configuration folder's "lastboot"
  // and runs "/usr/sbin/reboot" (below the script root).
  static void rebootHost();
  // Marks the management cache for a fresh start, then ends the process.
  [[noreturn]] static void restartControlProcess();

  // The LSI prefix address, converted once it could be.
  static const sockaddr_storage& lsiPrefix();
  static bool isLsi(uint8_t family, const void* address);
  static bool isLsi(const IPAddress& address);
  // Within 2001:10::/28.
  static bool isHit(uint8_t family, const void* address);
  static bool isHit(const IPAddress& address);
};

extern "C" int setRunningAsService(int flag);

// systemd-resolved's link methods, called through `busctl` without a shell.
// Each gives 0, busctl's exit status, or -1 when there was nothing valid to
// set or busctl could not be run. servers: for each server "2 4 a b c d "
// (family, length and the four address bytes in decimal).
int dbus_systemd_resolve1_set_link_dns(int ifindex, int count, const char* servers);
int dbus_systemd_resolve1_set_link_domains(int ifindex, const char* domain);
int dbus_systemd_resolve1_revert_link(int ifindex);
