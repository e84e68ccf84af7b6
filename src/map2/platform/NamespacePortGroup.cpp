/*
 * Runs a port group inside a network namespace of its own. The configure method enters or creates
 * that namespace, moves the member interfaces in, and then prepares it from the inside; teardown
 * empties it again. Work inside goes through inNamespace, which switches the calling thread and
 * logs any runtime error before passing it on. Firewall text is built from the snapshot that
 * ruleContext takes and is fed to the restore tools through runWithInput. The group's mutex guards
 * the members and settings, and it is taken again by nested calls on the same thread, so it has to
 * allow re-entry.
 */
#include "map2/platform/NamespacePortGroup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/AgileDevicesFeature.h"
#include "map2/feature/interfaces/M2OverHipFeature.h"
#include "map2/platform/InterfaceName.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/ARPing.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/time/Clock.h"

extern char** environ;

namespace {

constexpr const char* kRtTables = "/etc/iproute2/rt_tables";

// `ip` knows the "tproxy" table only by a line of the routing-table names:
// one is added (on the first free number from 99) where it is missing.
// False when the name is not there and cannot be added.
bool tproxyTableNamed() {
  std::ifstream in(kRtTables);
  std::set<int> used;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, name;
    // Blank lines, comment lines and lines without a name are skipped. A missing file simply
    // yields no lines, so the search below starts with nothing in use.
    if (!(fields >> number >> name) || number.empty() || number[0] == '#') continue;
    if (name == "tproxy") return true;
    used.insert(std::atoi(number.c_str()));
  }
  // With 99 and 100 taken the new line gets 101. The search stops at 252, which keeps it off 253
  // to 255, the numbers Linux reserves for default, main and local.
  int number = 99;
  while (used.count(number) != 0 && number < 252) ++number;
  std::ofstream out(kRtTables, std::ios::app);
  out << number << "\ttproxy\n";
  // The flush forces the write now, so a read-only file or a failed open shows in the result
  // instead of being lost when the stream closes.
  return static_cast<bool>(out.flush());
}

const char* kNetnsDir = "/var/run/netns/";

// Owns one descriptor and closes it at the end of the scope, with -1 meaning none. Do not copy it:
// both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool debugEnabled() {
  return portgroup_detail::logsrc()->would_send(QVL_LOGLEVEL_DEBUG, __FILE__, __LINE__);
}
bool traceEnabled() {
  return portgroup_detail::logsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__);
}

// With DEBUG the last text of each tool stays readable in the run folder.
// The file is made new and never through a link, so nobody can point the
// root-owned write elsewhere.
void keepCopy(const char* tool, const std::string& nsName, const std::string& text) {
  std::string prefix(tool);
  // For "iptables-restore" and the namespace "ovl3" the file name becomes "iptables-ovl3.rules".
  prefix = prefix.substr(0, prefix.find("-restore"));
  const std::string path = DeviceUtils::getRunPath((prefix + "-" + nsName + ".rules").c_str());
  ::unlink(path.c_str());
  Fd out;
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out.fd >= 0;
  // write() may take only part of the text, so the loop goes on from the byte it reached. An
  // interrupted call is repeated; any other error ends it.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The copy is only a debugging aid, so a failure is logged and the rules are still loaded.
  if (!ok)
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "NamespacePortGroup unable to keep rule text")
        .add("file", path)
        .addErrno();
}

}  // namespace

// Starts a tool, feeds it `input`, collects its standard output and error together, and waits for
// it to end. The result is the raw wait status, not the exit code: a tool that exits with 2 gives
// 512. A result of -1 means that it could not be started or waited for.
int runWithInput(const std::vector<std::string>& argv, const std::string& input, std::string& output) {
  int sv[2];
  // A socket, not a pipe, on the input side: a tool that ends early makes
  // send() fail with EPIPE instead of raising SIGPIPE in the whole process.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // The descriptors get an owner right after each pair is made, so every early return below closes
  // them.
  Fd in, inChild, outRead, outWrite;
  in.fd = sv[0];
  inChild.fd = sv[1];
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  outRead.fd = pfd[0];
  outWrite.fd = pfd[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0, 1 and 2 lose the close-on-exec flag while the originals keep it, so the
  // tool does not inherit the parent's ends and can see the end of its input.
  posix_spawn_file_actions_adddup2(&actions, inChild.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 2);
  // posix_spawnp wants writable, null-terminated arguments. The pointers in `args` point into
  // `copies`, which must stay unchanged until the spawn is done.
  std::vector<std::string> copies = argv;
  std::vector<char*> args;
  for (std::string& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error number rather than setting errno, so it is stored here to
    // make this failure look like the others.
    errno = rc;
    return -1;
  }
  // The parent has to drop the child's ends. While it held outWrite, the read loop would never see
  // the end of the output; while it held inChild, a tool that ended early would not show up as a
  // send error.
  inChild.reset();
  outWrite.reset();

  for (size_t done = 0; done < input.size();) {
    ssize_t n = ::send(in.fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool stopped reading; its status tells why
    done += static_cast<size_t>(n);
  }
  // Closing this end is what tells the tool that its input is complete. It must come before the
  // read loop, or a tool that reads to the end of its input would wait forever.
  in.reset();
  char buf[512];
  for (;;) {
    ssize_t n = ::read(outRead.fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // At most 4096 bytes are kept: with 4000 already held, a read of 512 adds 96. The rest is
    // still read and dropped, so the tool does not block on a full pipe.
    if (output.size() < 4096)
      output.append(buf, std::min<size_t>(static_cast<size_t>(n), 4096 - output.size()));
  }
  int status = 0;
  // Waiting also reaps the child, which would otherwise remain as a zombie. A signal that
  // interrupts the wait only repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Index 3 gives the namespace "ovl3" and the folder "ns/ovl3" below the state path. nsRoot is
// built from nsName, so nsName must stay declared before it: members are initialized in
// declaration order, not in the order of this list.
NamespacePortGroup::NamespacePortGroup(const std::string& groupName, int groupId)
    : PortGroupImpl(groupName, groupId),
      nsName("ovl" + std::to_string(index)),
      nsRoot(DeviceUtils::getStatePath("ns") + "/" + nsName) {}

// Registers the name once more with an empty container, where configure passes the group's own.
// The namespace is not emptied here; that takes a call of teardown.
NamespacePortGroup::~NamespacePortGroup() {
  PluggableFeature<AgileDevicesFeatureInterface>::getWrapper (
      &AgileDevicesFeatureInterface::registerNetworkNamespace)(nsName, std::string());
}

// Only records the name, and the link itself is moved by the next configure. An invalid name
// leaves the list unchanged and gives false; a name that is already listed is added again.
bool NamespacePortGroup::appendInterface(const std::string& ifname) {
  // Member names come from platform.json and end up in rule lines and
  // sysctl paths.
  if (!isValidInterfaceName(ifname)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "NamespacePortGroup::addInterface invalid interface name")
        .add("pgid", id)
        .add("ifname", ifname);
    return false;
  }
  qvl::ScopedLock lock(mutex);
  interfaces.push_back(ifname);
  return true;
}

// Removes every entry of that name, and an unknown name changes nothing. The link stays where it
// is: teardown moves back only names that are still listed.
void NamespacePortGroup::delInterface(const std::string& ifname) {
  qvl::ScopedLock lock(mutex);
  interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), ifname), interfaces.end());
}

// The tap device counts as a member here, although getInterfaces does not list it.
bool NamespacePortGroup::hasInterface(const std::string& ifname) const {
  return ifname == tapName || std::find(interfaces.begin(), interfaces.end(), ifname) != interfaces.end();
}

std::vector<std::string> NamespacePortGroup::getInterfaces() const {
  qvl::ScopedLock lock(mutex);
  return interfaces;
}

int NamespacePortGroup::getAddressAssignType(const std::string& ifname) const {
  return PortGroupImpl::getAddressAssignType(nsRoot, ifname);
}

// Runs `fn` on the calling thread while it is inside the group's namespace. Name and index are
// copied first, so this method holds no lock of its own while `fn` runs; a lock the caller took
// stays held.
void NamespacePortGroup::inNamespace(const std::function<void()>& fn) {
  std::string ns;
  int idx;
  {
    qvl::ScopedLock lock(mutex);
    ns = nsName;
    idx = index;
  }
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin NamespacePortGroup::inNamespace")
      .add("pg_index", idx);
  try {
    LXNS::ScopedNamespace inside(ns, "inNamespace");
    fn();
  } catch (const unprovisioned_exception& e) {
    // This type is logged at DEBUG, other runtime errors at ERROR. Both are rethrown unchanged, so
    // the caller still has to handle them.
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "NamespacePortGroup::inNamespace exception")
        .add("namespace", ns)
        .add("pg_index", idx)
        .add("exception", std::string(e.what()));
    throw;
  } catch (const std::runtime_error& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "NamespacePortGroup::inNamespace exception")
        .add("namespace", ns)
        .add("pg_index", idx)
        .add("exception", std::string(e.what()));
    throw;
  }
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "End NamespacePortGroup::inNamespace")
      .add("pg_index", idx);
}

// Hands `fn` a copy of the primary interface taken under the lock before entering, so a later
// change to the group does not reach it.
void NamespacePortGroup::inNamespace(const std::function<void(const InterfaceInfo&)>& fn) {
  InterfaceInfo primary;
  {
    qvl::ScopedLock lock(mutex);
    primary = getPrimaryInterface();
  }
  inNamespace([&] { fn(primary); });
}

namespace {
// The namespace's sysfs goes below the state folder's "ns", a container's
// as well as a plain one's; only the last level is made by the namespace code.
void makeNamespaceFolder() {
  // With the error code given, a failure does not throw here. The creation of the namespace that
  // follows reports its own result.
  std::error_code ec;
  std::filesystem::create_directories(DeviceUtils::getStatePath("ns"), ec);
}
}  // namespace

// Can be run again on a live group: an existing namespace is kept and only the members not yet
// inside are moved. It throws when the namespace cannot be made or prepared, but a member that
// cannot be moved only costs a warning. The lock is held from start to end.
void NamespacePortGroup::configure() {
  const int64_t start = qvl::currentClock().monotonicTicks();
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin NamespacePortGroup::configure")
      .add("pgid", id);
  qvl::ScopedLock lock(mutex);

  // A file a crashed run left is no namespace to enter: the group is built anew.
  LXNS::removeStaleNamespace(nsName);
  std::vector<std::string> registered;
  LXNS::getNamespaces(registered);
  std::vector<std::string> inside;
  if (std::find(registered.begin(), registered.end(), nsName) != registered.end()) {
    PluggableFeature<AgileDevicesFeatureInterface>::getWrapper (
        &AgileDevicesFeatureInterface::registerNetworkNamespace)(nsName, dockerContainer);
    inNamespace([&] {
      // A netlink socket belongs to the namespace it was opened in, so this one must be created
      // inside to see which members are already there.
      Netlink netlink;
      Netlink::LinkInfo info;
      for (const std::string& ifname : interfaces)
        if (netlink.getLinkInfo(ifname, info)) inside.push_back(ifname);
    });
  } else if (dockerContainer.empty()) {
    makeNamespaceFolder();
    if (!LXNS::createNamespace(nsName, nsRoot))
      throw std::runtime_error("Failed to create namespace " + nsName);
  } else {
    makeNamespaceFolder();
    bool made = PluggableFeature<AgileDevicesFeatureInterface>::getWrapper(
        &AgileDevicesFeatureInterface::createNetworkNamespace)(dockerContainer, nsName, nsRoot);
    if (!made) throw std::runtime_error("Failed to create namespace using Docker " + nsName);
  }

  {
    // Opened here, outside: it moves the members from the caller's namespace.
    Netlink netlink;
    for (const std::string& ifname : interfaces) {
      // A member that is already inside is no longer visible from out here, so trying to move it
      // again would only fail and log a warning.
      if (std::find(inside.begin(), inside.end(), ifname) != inside.end()) continue;
      if (!netlink.setLinkNS(ifname, nsName)) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "Failed to move interface into namespace")
            .add("interface", ifname)
            .add("namespace", nsName)
            .addErrno();
      }
    }
  }

  // The lambda runs on this thread, inside configure's lock.
  inNamespace([&]() REQUIRES(mutex) {
    Netlink netlink;
    // The common part goes first, so that loopback is up and the proxy routing has been dealt with
    // when inNsConfigure runs.
    prepareNamespace(netlink);
    inNsConfigure(netlink);
  });

  // The factor below treats ticks as microseconds: 750000 ticks are logged as 0.75 and, being over
  // half a second, at NOTICE instead of TRACE.
  const int64_t elapsed = qvl::currentClock().monotonicTicks() - start;
  QVL_LOG(portgroup_detail::logsrc(), elapsed > 500000 ? QVL_LOGLEVEL_NOTICE : QVL_LOGLEVEL_TRACE,
          "End NamespacePortGroup::configure")
      .add("pgid", id)
      .add("ovl_ns", nsName)
      .add("elapsed_time", static_cast<double>(elapsed) * 1e-6);
}

// Must run inside the group's namespace, because the sysctls, links and routes it touches are
// those of the calling thread's namespace. Only a loopback that cannot be brought up is fatal;
// without transparent proxy support the work ends there.
void NamespacePortGroup::prepareNamespace(Netlink& netlink) {
  setSysctl("/proc/sys/net/netfilter/nf_conntrack_acct", 1);
  // "default" is what interfaces that appear later start with, while "all" covers those already
  // present, so both are set.
  setSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", 0);
  setSysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", 0);
  if (!netlink.setLinkUpDown("lo", true)) throw std::runtime_error("Failed to bring up lo in " + nsName);
  if (!netCaps.ipv4_transparent && !netCaps.ipv6_transparent) return;

  // Transparently proxied connections (mark 1) are delivered locally
  // through the "tproxy" table; add its route and rule only when missing.
  if (!tproxyTableNamed()) {
    static std::atomic<bool> said{false};
    // exchange() returns the previous value, so just one caller in the process logs this, even
    // when several groups are configured at once.
    if (!said.exchange(true))
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "No transparent proxy routes: the \"tproxy\" table cannot be named")
          .add("file", kRtTables);
    return;
  }
  // An empty table makes ip complain on standard error, which is the
  // process's own: only the listing is wanted.
  std::string routes;
  if (!DeviceUtils::runCmdOutput("ip route list table tproxy 2>/dev/null", routes, true)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
            "NamespacePortGroup::configure unable to execute ip route list")
        .addErrno();
  } else if (routes.empty()) {
    if (netCaps.ipv4_transparent)
      DeviceUtils::runCmd("ip route add local 0.0.0.0/0 dev lo table tproxy", true, {});
    if (netCaps.ipv6_transparent)
      DeviceUtils::runCmd("ip route add local ::/0 dev lo table tproxy", true, {});
  } else {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "NamespacePortGroup::configure tproxy route")
        .add("pgid", id)
        .add("ovl_ns", nsName)
        .add("ip_output", routes);
  }
  std::string rules;
  if (!DeviceUtils::runCmdOutput("ip rule list from all fwmark 0x1 2>/dev/null", rules, true)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
            "NamespacePortGroup::configure unable to execute ip rule list")
        .addErrno();
  } else if (rules.empty()) {
    // The route alone has no effect: without this rule, packets with mark 1 would never be looked
    // up in the "tproxy" table.
    DeviceUtils::runCmd("ip rule add from all fwmark 0x1 table tproxy", true, {});
  } else {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "NamespacePortGroup::configure tproxy rule")
        .add("pgid", id)
        .add("ovl_ns", nsName)
        .add("ip_output", rules);
  }
}

// The namespace is emptied first, and then the processes still in it are asked to end. The signal
// is not waited for, so they may outlive this call. An exception from the cleaning skips the
// signals.
void NamespacePortGroup::teardown() {
  qvl::ScopedLock lock(mutex);
  inNamespace([&] { cleanNamespace(); });
  for (int pid : LXNS::namespacePids(nsName)) ::kill(pid, SIGTERM);
}

// Expects the thread to be inside the namespace and the caller to hold the mutex. A link that
// cannot be shut down or moved is logged and the loop goes on, so one bad interface does not keep
// the others from being returned.
void NamespacePortGroup::cleanNamespace() {
  Netlink netlink;
  inNsTeardown(netlink);
  std::vector<Netlink::LinkInfo> links;
  netlink.readLinks(links);
  for (const Netlink::LinkInfo& link : links) {
    if (link.up) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "NamespacePortGroup::teardown shutting down")
          .add("iface", link.ifname);
      if (!netlink.setLinkUpDown(link.ifname, false))
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
                "NamespacePortGroup::teardown unable to shutdown")
            .add("iface", link.ifname)
            .addErrno();
    }
    // Only the listed members go back; other links, such as loopback, are shut down and stay.
    if (std::find(interfaces.begin(), interfaces.end(), link.ifname) != interfaces.end()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "NamespacePortGroup::teardown moving interface back to default namespace")
          .add("iface", link.ifname);
      if (!netlink.setLinkNS(link.ifname, "default"))
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
                "NamespacePortGroup::teardown unable to move back to defualt namespace")
            .add("iface", link.ifname)
            .addErrno();
    }
  }
  applyRuleFile("iptables-restore", pgrules::kResetIptables, "NamespacePortGroup::teardown failed");
  applyRuleFile("ip6tables-restore", pgrules::kResetIptables, "NamespacePortGroup::teardown failed");
}

// Puts each member on `bridge` and brings it up, touching only what is not yet so. The result is
// true when at least one member had to change its bridge; merely bringing one up does not count. A
// missing member is skipped with a warning, while a refused change throws.
bool NamespacePortGroup::attachMembers(Netlink& netlink, const std::string& bridge, const std::string& who) {
  bool attached = false;
  for (const std::string& ifname : interfaces) {
    Netlink::LinkInfo link;
    if (!netlink.getLinkInfo(ifname, link)) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, (who + " interface not found").c_str())
          .add("pgid", id)
          .add("interface", ifname);
      continue;
    }
    if (link.master_ifname != bridge) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, (who + " attaching").c_str())
          .add("iface", ifname);
      attached = true;
      if (!netlink.setLinkMaster(ifname, bridge))
        throw std::runtime_error("Failed to attach " + ifname + " to " + bridge);
    }
    if (!link.up) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, (who + " bringing up").c_str())
          .add("iface", ifname);
      if (!netlink.setLinkUpDown(ifname, true))
        throw std::runtime_error("Failed to bring interface " + ifname + " up");
    }
  }
  return attached;
}

// Needs a socket opened inside the namespace. The move comes last because the link is out of this
// socket's reach afterwards. The first failure throws and leaves the remaining members as they
// are.
void NamespacePortGroup::detachMembers(Netlink& netlink) {
  for (const std::string& ifname : interfaces) {
    Netlink::LinkInfo link;
    if (!netlink.getLinkInfo(ifname, link)) continue;
    if (!netlink.setLinkUpDown(ifname, false))
      throw std::runtime_error("Failed to bring interface " + ifname + " down");
    if (!netlink.setLinkMaster(ifname, ""))
      throw std::runtime_error("Failed to detach " + ifname + " from " + link.master_ifname);
    if (!netlink.setLinkNS(ifname, "default"))
      throw std::runtime_error("Failed to move " + ifname + " to default namespace");
  }
}

// Writes the tail of a JSON object: it starts with a comma and closes the brace, so the caller
// must have opened the object and written a field. Without members the list comes out as an empty
// array.
void NamespacePortGroup::serializeMembers(std::ostream& out) const {
  if (snat) out << ",\"snat\":true";
  out << ",\"device_ifs\":[";
  for (size_t i = 0; i < interfaces.size(); ++i) {
    if (i) out << ',';
    JsonUtil::encodeString(interfaces[i], out, true);
  }
  out << "]}";
}

// Runs the tool in whatever namespace the thread is in, so the caller must have entered the right
// one. A tool that cannot be run throws; one that refuses the text is logged and its raw wait
// status returned.
int NamespacePortGroup::applyRuleFile(const char* tool, const std::string& text,
                                      const char* failMessage) const {
  if (debugEnabled()) keepCopy(tool, nsName, text);
  std::string output;
  int status = runWithInput({tool}, text, output);
  if (status == -1) {
    // ip6tables-restore is reported under the iptables-restore name too.
    throw std::runtime_error(std::string("Failed to execute ") + (std::strcmp(tool, "ebtables-restore") == 0
                                                                      ? "ebtables-restore"
                                                                      : "iptables-restore"));
  }
  if (status != 0) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, failMessage)
        .add("pgid", id)
        .add("result", status)
        .add("cmd", std::string(tool))
        .add("output", output);
  }
  return status;
}

int NamespacePortGroup::applyFilterRules(const pgrules::RuleContext& c,
                                         const std::function<std::string(const pgrules::RuleContext&)>& build,
                                         const char* failMessage) const {
  int status = applyRuleFile("iptables-restore", build(c), failMessage);
  // A second try makes sense only when lines from the overlay firewall file were part of the text;
  // otherwise it would be the same text again.
  if (status == 0 || !c.overlayFwRead || c.overlayFwLines.empty()) return status;
  // The restore tool commits a table as a whole, so one refused line keeps the group's own rules
  // out as well. The copy drops just the file's lines and still says that the file was read.
  pgrules::RuleContext closed = c;
  closed.overlayFwLines.clear();
  status = applyRuleFile("iptables-restore", build(closed), failMessage);
  // This logs the status of the second try; the first refusal was already logged by applyRuleFile.
  // The error and the event are raised even if the second try succeeds, since the file's rules are
  // not in force.
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "Overlay firewall rules refused by iptables: inbound overlay traffic is dropped")
      .add("pgid", id)
      .add("ovl_ns", nsName)
      .add("file", std::string("/etc/firewall.overlay"))
      .add("result", status);
  PBEventBuilder(VelomarEvent_Type_security, "overlay_firewall", VelomarEvent_Severity_error,
                 static_cast<long>(qvl::currentClock().wallTicks()))
      .set(VLEvent::misc, "status=refused");
  return status;
}

// Copies everything the rule builders need under one lock, so they work on a consistent state. The
// files in /etc are looked at anew on each call, so an edit takes effect the next time rules are
// built.
pgrules::RuleContext NamespacePortGroup::ruleContext() const {
  qvl::ScopedLock lock(mutex);
  pgrules::RuleContext c;
  c.nsName = nsName;
  c.tapName = tapName;
  c.standby = haMode == HA_STANDBY;
  c.ipv4Transparent = netCaps.ipv4_transparent;
  c.ipv6Transparent = netCaps.ipv6_transparent;
  c.ipv6Nat = netCaps.ipv6_nat_masqurade;
  c.trace = traceEnabled();
  c.firewallTest = FileUtils::fileExists("/etc/firewall.test");
  // Existence and readability are kept apart, so a builder can tell an absent file from one that
  // could not be read.
  c.overlayFwExists = FileUtils::fileExists("/etc/firewall.overlay");
  std::vector<std::string> lines;
  c.overlayFwRead = FileUtils::readTextFile(lines, "/etc/firewall.overlay").is_success();
  if (c.overlayFwRead) {
    c.overlayFwLines = pgrules::overlayFirewallRules(lines, [&](const std::string& line) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "NamespacePortGroup skipping line of /etc/firewall.overlay")
          .add("pgid", id)
          .add("line", line);
    });
  }
  c.docker = !dockerContainer.empty();
  std::list<SockAddr> managers;
  PluggableFeature<M2OverHipFeatureInterface>::getWrapper (&M2OverHipFeatureInterface::getDirigonInfo)(
      managers);
  c.managers.assign(managers.begin(), managers.end());
  c.ipSets = ipSets;
  c.mappings = localDeviceFeatures;
  c.forwards = portForwards;
  c.rules4 = iptablesRules4;
  c.rules6 = iptablesRules6;
  c.snatExclude4 = snatExclude4;
  c.snatExclude6 = snatExclude6;
  c.snatSources4 = getSnatSourcePrefixes(AF_INET);
  if (netCaps.ipv6_nat_masqurade) c.snatSources6 = getSnatSourcePrefixes(AF_INET6);
  return c;
}

// With `snat` set every source of the family matches. Otherwise the first "_lsi" entry of the
// family decides: IPv6 yields that entry's own prefix, IPv4 the remote hosts selected below.
// Without such an entry the list is empty.
std::vector<IPCidr> NamespacePortGroup::getSnatSourcePrefixes(uint16_t family) const {
  if (snat) return {family == AF_INET ? IPCidr::zero4 : IPCidr::zero6};
  const IPCidr* lsi = nullptr;
  auto set = ipSets.find("_lsi");
  if (set != ipSets.end()) {
    for (const IPCidr& e : set->second) {
      if (e.addressFamily() == family) {
        lsi = &e;
        break;
      }
    }
  }
  if (lsi == nullptr) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "NamespacePortGroup::getSnatSourcePrefixes unable to fetch LSI");
    return {};
  }
  if (family != AF_INET) return {lsi->normalized()};
  // For an LSI that starts with 1 this is the /8 of 1. A remote /32 target starting with 1 is
  // listed if its route has a source other than the LSI; a /24, or a target starting with 10, is
  // not.
  const IPCidr lsiNet = IPCidr(lsi->address(), 8).normalized();
  std::vector<IPCidr> out;
  auto remote = routeSets.find("remote");
  if (remote == routeSets.end()) return out;
  for (const Route& r : remote->second) {
    const IPCidr& target = r.getTarget();
    if (target.prefix_length() == 32 && r.getSrcIP() != lsi->address() && lsiNet.includes(target))
      out.push_back(target);
  }
  return out;
}

// Acts on the change from the old mode: entering standby adds the drop rules, leaving it removes
// them and announces the addresses, and a change between two other modes only announces. Staying
// in the same mode does nothing.
void NamespacePortGroup::changeHaMode(HAMode mode, bool warnMissing) {
  qvl::ScopedLock lock(mutex);
  const std::string nsFile = kNetnsDir + nsName;
  if (FileUtils::fileExists(nsFile)) {
    try {
      if (haMode == HA_STANDBY && mode != HA_STANDBY) addRemoveHaFencingBridgeRules(false);
      if (haMode != HA_STANDBY && mode == HA_STANDBY) addRemoveHaFencingBridgeRules(true);
      // Comes after the fencing is lifted, so traffic attracted by the announcements does not meet
      // the drop rules.
      if (mode != haMode && mode != HA_STANDBY) sendOverlayGARPs();
    } catch (const std::runtime_error& e) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, "Unable to update HA state")
          .add("error", std::string(e.what()));
    }
  } else if (warnMissing) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "setHaMode() namespace file doesn't exist")
        .add("dir", nsFile);
  }
  // Set last because the comparisons above need the old mode. It is set even when the namespace is
  // missing or the update failed, so that the next ruleContext carries the new state.
  haMode = mode;
}

// The "ha_fencing" chains must already exist in the namespace. -D removes one matching rule, so
// each insertion needs exactly one removal; changeHaMode pairs them by acting only on transitions.
// The semicolons let each tool run even if the one before it failed.
void NamespacePortGroup::addRemoveHaFencingBridgeRules(bool add) {
  const std::string opt = add ? "-I" : "-D";
  const std::string cmd = "iptables " + opt + " ha_fencing -j DROP; ip6tables " + opt +
                          " ha_fencing -j DROP; ebtables " + opt + " ha_fencing -j DROP";
  inNamespace([&] { DeviceUtils::runCmd(cmd, true, {}); });
}

// Gratuitous ARP makes neighbours refresh the hardware address they hold for an IP. The sender is
// created inside the namespace, where the overlay device lives, and the "_lsi" set is left out.
void NamespacePortGroup::sendOverlayGARPs() {
  inNamespace([&]() REQUIRES(mutex) {
    ARPing arping(overlay_device(), false);
    for (const auto& [tag, set] : ipSets) {
      if (tag == "_lsi") continue;
      for (const IPCidr& e : set) arping.garp(e.address(), false);
    }
  });
}
