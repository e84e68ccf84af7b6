/*
 * Answers wireless queries by talking to the kernel's nl80211 family over generic netlink. Each
 * query opens its own socket through Nl80211, which looks up the family id and multicast groups
 * before anything else can be asked. Requests then go through run(), whose handler parses each
 * reply and hands the resulting object to a callback that stores it for the caller. A scan takes
 * more steps: join the scan group, trigger, wait for the end event, then dump the results. The
 * socket closes when the query returns.
 */
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"
#include "vantor-common/qvl-basic/linux/NetlinkWifi.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// Every receive is bounded, so a kernel that never answers cannot hold the
// caller for ever; a scan gets longer, as radios take seconds per band.
constexpr int kReplyLimitSec = 5;
constexpr long kScanLimitUsec = 30L * 1000000;

using Callback = std::function<void(std::unique_ptr<JsonHash>&)>;

// Adds the generic header's command and version; type is the family id, not the command.
struct genl_req : nl_req<genlmsghdr> {
  genl_req(uint16_t type, uint16_t flags, uint8_t cmd, uint8_t version) : nl_req(type, flags) {
    hdr()->cmd = cmd;
    hdr()->version = version;
  }
};

// An open, bound generic netlink socket with the nl80211 family resolved.
class Nl80211 {
 public:
  // Failure is shown by ok(), not by an exception: a socket that cannot be opened or bound leaves
  // nl null, and a failed lookup leaves family at 0.
  Nl80211() : nl(mnl_socket_open(NETLINK_GENERIC), mnl_socket_close) {
    if (!nl) {
      std::fprintf(stderr, "mnl_socket_open() failed: %s\n", std::strerror(errno));
      return;
    }
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      std::fprintf(stderr, "mnl_socket_bind() failed %s\n", std::strerror(errno));
      nl.reset();
      return;
    }
    timeval limit{kReplyLimitSec, 0};
    // Set before the first request, so the family lookup is bounded too. On expiry the receive
    // fails, and do_request_response returns false.
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The controller's id is fixed, whereas the id of nl80211 is assigned at run time and has to
    // be asked for by name.
    genl_req req(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 1);
    req.putStr(CTRL_ATTR_FAMILY_NAME, "nl80211");
    do_request_response(nl.get(), req.nlh(), [this](const nlmsghdr* m) {
      nl80211::parseFamily(m, family, groups);
      return MNL_CB_OK;
    });
    if (family == 0)
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Netlink nl80211 not available").addErrno();
  }
  bool ok() const { return nl && family != 0; }

  bool run(const genl_req& req, const nl_handler& handler) {
    // An overflowed record lacks attributes and would ask for something else, so it is refused
    // before sending.
    if (!req.fits()) {
      errno = EMSGSIZE;
      return false;
    }
    return do_request_response(nl.get(), req.nlh(), handler);
  }

  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl;
  uint16_t family = 0;
  std::map<std::string, uint32_t> groups;
};

// Returns 0, which is no valid index, after logging the given message. An empty name is not looked
// up, so errno is set here for the log.
uint32_t ifindexOf(const std::string& ifname, const char* message) {
  uint32_t index = ifname.empty() ? 0 : if_nametoindex(ifname.c_str());
  if (index == 0) {
    if (ifname.empty()) errno = ENODEV;
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, message).add("ifname", ifname).addErrno();
  }
  return index;
}

// An empty ifname asks for all interfaces. Messages that parseInterface turns down are skipped
// without failing the query.
bool read_wifi_interfaces(const Callback& callback, const std::string& ifname) {
  Nl80211 s;
  if (!s.ok()) return false;
  genl_req req(s.family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 0);
  if (!ifname.empty()) {
    uint32_t index = ifindexOf(ifname, "Netlink read_wifi_interfaces unknown interface");
    if (!index) return false;
    req.putU32(NL80211_ATTR_IFINDEX, index);
  }
  return s.run(req, [&](const nlmsghdr* m) {
    if (auto obj = nl80211::parseInterface(m)) callback(obj);
    return MNL_CB_OK;
  });
}

// Waits for the end of a scan: true when it finished, false when it was
// aborted, failed or ran past the limit.
bool wait_for_scan(mnl_socket* nl) {
  // A fixed end point, so that interrupts and unrelated messages do not extend the wait.
  const long deadline = get_monotonic_time() + kScanLimitUsec;
  std::vector<char> buf(std::min<long>(sysconf(_SC_PAGESIZE), 8192));
  const int fd = mnl_socket_get_fd(nl);
  for (;;) {
    const long left = deadline - get_monotonic_time();
    pollfd p{fd, POLLIN, 0};
    // Once the time is used up the wait is skipped and 0 stands for a timeout, even if a message
    // is already queued.
    int rc = left > 0 ? qvl::waitReadable({&p, 1}, deadline) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      errno = ETIMEDOUT;
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Netlink nl80211 scan timed out").addErrno();
      return false;
    }
    ssize_t n = rc < 0 ? -1 : mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to receive netlink message").addErrno();
      return false;
    }
    // A malformed datagram is passed over here, while do_request_response fails on one; the wait
    // goes on until the deadline.
    if (!nl_datagram_ok(buf.data(), static_cast<size_t>(n))) continue;
    nl80211::ScanEvent event = nl80211::ScanEvent::Other;
    nl_handler handler = [&](const nlmsghdr* m) {
      event = nl80211::scanEvent(m);
      return event == nl80211::ScanEvent::Other ? MNL_CB_OK : MNL_CB_STOP;
    };
    // Notifications are not replies to a request of this socket, so zeros switch off the sequence
    // and port id checks.
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, cb_data, &handler);
    if (ret == MNL_CB_OK) continue;
    if (ret == MNL_CB_ERROR) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Netlink nl80211 error waiting for scan")
          .addErrno();
      return false;
    }
    if (event == nl80211::ScanEvent::Aborted) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "Netlink nl80211 scan aborted");
      return false;
    }
    return true;
  }
}

bool scan_wifi_interface(const Callback& callback, const std::string& ifname) {
  Nl80211 s;
  if (!s.ok()) return false;
  auto group = s.groups.find("scan");
  if (group == s.groups.end()) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Netlink nl80211 scan not supported");
    return false;
  }
  uint32_t id = group->second;
  // Joined before the trigger: a scan that ended between triggering and joining would go
  // unnoticed, and the wait would run to its limit.
  if (mnl_socket_setsockopt(s.nl.get(), NETLINK_ADD_MEMBERSHIP, &id, sizeof id) < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Netlink nl80211 unable to join scan group")
        .addErrno();
    return false;
  }
  uint32_t index = ifindexOf(ifname, "Netlink read_wifi_interfaces unknown interface");
  if (!index) return false;
  genl_req trigger(s.family, NLM_F_REQUEST | NLM_F_ACK, NL80211_CMD_TRIGGER_SCAN, 0);
  trigger.putU32(NL80211_ATTR_IFINDEX, index);
  nlattr* ssids = trigger.nestStart(NL80211_ATTR_SCAN_SSIDS);
  // One entry of length 0 is the wildcard SSID, which makes the radio probe for any network; with
  // no SSID listed the scan would be passive.
  trigger.put(1, 0, "");
  trigger.nestEnd(ssids);
  if (!s.run(trigger, cb_ok)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Netlink nl80211 unable to trigger scan").addErrno();
    return false;
  }
  // An aborted or timed out scan ends here, so the callback never runs on leftover results.
  if (!wait_for_scan(s.nl.get())) return false;
  genl_req dump(s.family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0);
  dump.putU32(NL80211_ATTR_IFINDEX, index);
  return s.run(dump, [&](const nlmsghdr* m) {
    if (auto obj = nl80211::parseBss(m, get_monotonic_time())) callback(obj);
    return MNL_CB_OK;
  });
}

// An empty array of the caller is reused; a filled one is released and replaced, so old entries do
// not mix with new ones.
void freshArray(std::unique_ptr<JsonArray>& out) {
  if (!out || out->size() != 0) out = std::make_unique<JsonArray>();
}

}  // namespace

// Each object replaces the one before, so the last one stays. With none, info is unchanged and the
// result can still be true.
bool Netlink::getWirelessInterfaceInfo(const std::string& ifname, std::unique_ptr<JsonHash>& info) {
  return read_wifi_interfaces([&](std::unique_ptr<JsonHash>& obj) { info = std::move(obj); }, ifname);
}

bool Netlink::getWirelessInterfaceInfo(std::unique_ptr<JsonArray>& infos) {
  freshArray(infos);
  return read_wifi_interfaces([&](std::unique_ptr<JsonHash>& obj) { infos->push_back(obj); }, "");
}

bool Netlink::getCurrentWirelessInterfaceName(std::string& ifname) {
  ifname.clear();
  // Takes the first interface reported and lets the dump run to its end. The exchange's own result
  // is ignored: a name found before an error still counts.
  read_wifi_interfaces(
      [&](std::unique_ptr<JsonHash>& obj) {
        if (ifname.empty()) ifname = obj->getStringValue("ifname");
      },
      "");
  return !ifname.empty();
}

bool Netlink::scanWireless(const std::string& ifname, std::unique_ptr<JsonArray>& bsses) {
  freshArray(bsses);
  return scan_wifi_interface([&](std::unique_ptr<JsonHash>& obj) { bsses->push_back(obj); }, ifname);
}

bool Netlink::getWirelessStationInfo(const std::string& ifname, const std::string& bssid,
                                     std::unique_ptr<JsonHash>& station) {
  // The caller provides the object; keys are added to it, and those already there are not cleared
  // first.
  if (!station) return false;
  Nl80211 s;
  if (!s.ok()) return false;
  uint32_t index = ifindexOf(ifname, "Netlink getWirelessStationInfo unknown interface");
  if (!index) return false;
  MACAddress mac(bssid);
  if (!mac.isValid()) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Neltink getWirelessStationInfo no bssid")
        .add("ifname", ifname)
        .add("bssid_str", bssid)
        .add("json", station->toString());
    return false;
  }
  genl_req req(s.family, NLM_F_REQUEST | NLM_F_ACK, NL80211_CMD_GET_STATION, 0);
  req.putU32(NL80211_ATTR_IFINDEX, index);
  req.put(NL80211_ATTR_MAC, 6, mac.bytes());
  // The result tells whether the exchange worked, not whether parseStation found anything. This is
  // no dump, so the acknowledgement ends it.
  return s.run(req, [&](const nlmsghdr* m) {
    nl80211::parseStation(m, *station);
    return MNL_CB_OK;
  });
}
