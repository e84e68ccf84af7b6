/*
 * Opens the descriptors that carry frames for the daemon: the queues of a TAP device, and raw
 * packet sockets on an existing interface. init_mq_taps enters the overlay's namespace if there is
 * one, attaches queues through tap_open_queue, configures the device over netlink and brings the
 * link up last. init_packet_sockets waits for its interface, then opens one bound socket per
 * channel and undoes them through closePacketSockets on failure. Both fill the caller's io_chan
 * array and return the count or -1. TAP MACs and addresses come from g_lsi, which must be set
 * beforehand.
 */
#include "linux/hip_linux_utils.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/sockets-select/pkt_path.h"
#include "util/cfg-qvl/overlay_port_info.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

constexpr const char* kLinuxUtilsFile = "linux/hip_linux_utils";
constexpr uint32_t kDefaultTapMtu = 1400;
constexpr uint32_t kJumboTapMtu = 9064;
constexpr uint32_t kL3OnlySmallMtu = 1500;

// The source is made on first use and owned by the function's static, so callers must not free the
// pointer.
BasicLog::Source* linuxUtilsLog() {
  static auto src = BasicLog::make_logsource_instance("hipd");
  return src.get();
}

// The error text of errno as it was when the step failed: building the log
// line may change errno.
void logError(const char* text, const std::string& ifname, int err, const char* key = nullptr,
              const std::string& value = {}) {
  const std::string errmsg = std::strerror(err);
  if (key != nullptr)
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_ERROR, text)
        .add("ifname", ifname)
        .add(key, value)
        .addInt("errno", err)
        .add("errmsg", errmsg);
  else
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_ERROR, text)
        .add("ifname", ifname)
        .addInt("errno", err)
        .add("errmsg", errmsg);
}

std::string macText(const uint8_t* mac) {
  return MACAddress(mac).toString();
}

// Adds one address of the plain TAP; false when the failure is not one the
// daemon carries on after.
bool addTapAddress(Netlink& nl, const std::string& ifname, const IPCidr& addr, bool isHit) {
  if (nl.addAddr(ifname, addr)) return true;
  const int err = errno;
  if (err == EEXIST) {
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_WARN,
            isHit ? "HIT address assigned to TAP device already exists, continuing."
                  : "LSI address assigned to TAP device already exists, continuing.")
        .add("ifname", ifname);
    return true;
  }
  // The kernel refuses IPv6 addresses on a link where IPv6 is disabled.
  if (isHit && (err == EACCES || err == EPERM)) {
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_WARN,
            "HIT address assigned to TAP device requires IPv6 to be enabled, continuing.")
        .add("ifname", ifname);
    return true;
  }
  logError("Failed to assign TAP device LSI address.", ifname, err);
  return false;
}

// Undoes the first `opened` channels, the failing one included, which is why callers pass i + 1.
// It returns -1 so that a caller can clean up and fail in one statement.
int closePacketSockets(io_chan* channels, int opened) {
  for (int i = 0; i < opened; ++i) {
    if (channels[i].fd >= 0) {
      // Recorded before the close: once closed, the number may be handed out again for another
      // descriptor.
      tmstat_record_fd_close(channels[i].fd);
      ::close(channels[i].fd);
    }
    std::free(channels[i].name);
    channels[i] = io_chan{};
  }
  return -1;
}

// IFNAMSIZ (16) counts the terminating NUL, so a name of 15 characters passes and one of 16 does
// not.
bool usableIfName(std::string_view name) {
  return !name.empty() && name.size() < IFNAMSIZ;
}

}  // namespace

// Attaches one queue and returns its descriptor, or one of two negative codes with errno set. The
// codes let init_mq_taps retry a refused attachment without offloads, but not a missing
// /dev/net/tun.
int tap_open_queue(const ifreq& request, bool offloads) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kTapOpenFailed;
  // Works on a copy, so a second call with the same request does not inherit IFF_VNET_HDR.
  ifreq ifr = request;
  // With this flag each frame is preceded by a virtio-net header, in which checksum and
  // segmentation offloads are described. Readers and writers must know of it; init_mq_taps notes
  // it in u.tap.vnet.
  if (offloads) ifr.ifr_flags |= IFF_VNET_HDR;
  const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETIFF, &ifr) == 0 &&
      (!offloads ||
       g_tap_offload_ioctl(fd, TUNSETOFFLOAD, reinterpret_cast<void*>(uintptr_t{features})) == 0))
    return fd;
  // close() may overwrite errno, and the caller logs the reason for the refusal.
  const int err = errno;
  ::close(fd);
  errno = err;
  return kTapAttachFailed;
}

// Called through a pointer, so the offload request can be replaced without touching the attachment
// itself. TUNSETOFFLOAD takes the feature bits as the argument's value, not as an address to read
// from.
int (*g_tap_offload_ioctl)(int, unsigned long, void*) = [](int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg);
};

const uint8_t* get_tap_mac() {
  return g_lsi.tap_mac;
}

// The configured MTU counts directly only for a TAP with neither l3_only nor a bridge: 1300 gives
// 1300, while 0 or 70000 falls back to 1400. An l3_only overlay uses it just to choose a size:
// 1280 gives 1500, 1400 gives 9064. l3_only is tested before the bridge, so it wins when both are
// set.
uint32_t tap_device_mtu(const overlay_port_info* overlay, uint32_t overlay_mtu) {
  uint32_t mtu = kDefaultTapMtu;
  if (overlay_mtu >= 1280 && overlay_mtu <= 65534) mtu = overlay_mtu;
  if (overlay == nullptr) return mtu;
  if (overlay->l3_only) return overlay_mtu <= 1280 ? kL3OnlySmallMtu : kJumboTapMtu;
  if (overlay->bridge[0] != '\0') return kJumboTapMtu;
  return mtu;
}

// Attaches queue_count queues to one TAP device and configures it, as "hip0" without an overlay.
// channels must have room for queue_count records, which are overwritten without freeing earlier
// contents.
int init_mq_taps(const overlay_port_info* overlay, io_chan* channels, int queue_count) {
  // The agent's names are NUL-padded, not always terminated.
  const std::string ifname =
      overlay ? std::string(overlay->tap, strnlen(overlay->tap, sizeof overlay->tap)) : "hip0";
  const std::string bridge =
      overlay ? std::string(overlay->bridge, strnlen(overlay->bridge, sizeof overlay->bridge)) : "";
  // An empty name would let the kernel pick one, a longer one be cut to
  // another device's name.
  if (!usableIfName(ifname)) {
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_ERROR, "Invalid TAP device name").add("ifname", ifname);
    return -1;
  }

  // The namespace is entered before the Netlink object is made, because a netlink socket belongs
  // to the network namespace it was opened in. Being declared first, it is also destroyed after
  // the Netlink object.
  std::optional<LXNS::ScopedNamespace> inOverlay;
  std::unique_ptr<Netlink> nl;
  try {
    if (overlay)
      inOverlay.emplace(std::string(overlay->netns, strnlen(overlay->netns, sizeof overlay->netns)),
                        "init_mq_taps");
    nl = std::make_unique<Netlink>();
  } catch (const std::exception& e) {
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_ERROR, "Failed to reach the TAP device's namespace")
        .add("ifname", ifname)
        .add("error", e.what());
    return -1;
  }

  ifreq ifr{};
  // The structure was zeroed, so copying at most 15 bytes leaves the name terminated.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  // IFF_NO_PI drops the four-byte packet information the kernel would otherwise put before each
  // frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // Without this flag the kernel refuses a second attachment to the same device.
  if (queue_count >= 2) ifr.ifr_flags |= IFF_MULTI_QUEUE;
  bool offloads = true;

  for (int i = 0; i < queue_count; ++i) {
    io_chan& chan = channels[i];
    chan = io_chan{};
    chan.kind = IO_CHAN_TAP;
    chan.queue_index = i;
    // Set before the first step that can fail, so a record without a queue does not appear to hold
    // descriptor 0.
    chan.fd = -1;
    chan.name = ::strndup(ifname.c_str(), IFNAMSIZ);
    if (chan.name == nullptr) {
      QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_ERROR, "Failed to allocate memory for TAP device name.")
          .add("ifname", ifname);
      return -1;
    }
    if (overlay) chan.u.tap.link_id = overlay->link_id;

    // The first attachment creates the device, the others add queues; all
    // queues of a device share its flags, so the first decides on offloads.
    chan.fd = tap_open_queue(ifr, offloads);
    // Only the first queue may fall back. Closing the refused descriptor removes the device if
    // this attachment created it, so the retry can create it afresh without the header flag. Later
    // queues must match the first, so for them a refusal is an error.
    if (chan.fd < 0 && chan.fd != kTapOpenFailed && i == 0 && offloads) {
      const int err = errno;
      QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_INFO, "TAP device offloads refused, using plain frames")
          .add("ifname", ifname)
          .addInt("errno", err)
          .add("errmsg", std::string(std::strerror(err)));
      offloads = false;
      chan.fd = tap_open_queue(ifr, offloads);
    }
    if (chan.fd < 0) {
      logError(chan.fd == kTapOpenFailed
                   ? "Opening TAP device failed: Do you have the correct module loaded (modprobe tun)?"
                   : "Error creating TAP device",
               ifname, errno);
      // The two failure codes have served their purpose in the message; the record keeps the plain
      // "no descriptor" value.
      chan.fd = -1;
      return -1;
    }
    chan.u.tap.vnet = offloads ? 1 : 0;
    tmstat_record_fd(chan.fd, chan.name);
  }

  const uint32_t mtu = tap_device_mtu(overlay, HCNF.overlay_mtu);
  if (!nl->setLinkMTU(ifname, mtu)) {
    logError("Failed to set TAP device MTU", ifname, errno, "tap_mtu", std::to_string(mtu));
    return -1;
  }

  // The plain TAP takes its MAC and both addresses from g_lsi. The prefix lengths, 8 for the LSI
  // and 28 for the HIT, make the kernel route those whole ranges to this device.
  if (overlay == nullptr) {
    if (!nl->setLinkMAC(ifname, MACAddress(get_tap_mac()))) {
      logError("Error setting MAC address for TAP", ifname, errno);
      return -1;
    }
    in_addr lsi = g_lsi.lsi;
    in6_addr hit = g_lsi.hit;
    if (!addTapAddress(*nl, ifname, IPCidr(IPAddress(lsi), 8), false)) return -1;
    if (!addTapAddress(*nl, ifname, IPCidr(IPAddress(hit), 28), true)) return -1;
  } else if (bridge.empty()) {
    // Mixes the low 24 bits of link_id into the last three bytes, so the MAC stays the same across
    // restarts as long as the base MAC and link_id do. For link_id 0x010203, byte 3 is XORed with
    // 0x01, byte 4 with 0x02 and byte 5 with 0x03; the first three bytes stay as they were.
    uint8_t mac[6];
    std::memcpy(mac, get_tap_mac(), sizeof mac);
    mac[3] ^= static_cast<uint8_t>(overlay->link_id >> 16);
    mac[4] ^= static_cast<uint8_t>(overlay->link_id >> 8);
    mac[5] ^= static_cast<uint8_t>(overlay->link_id);
    if (!nl->setLinkMAC(ifname, MACAddress(mac))) {
      logError("Error setting MAC address for TAP", ifname, errno);
      return -1;
    }
    for (int i = 0; i < queue_count; ++i) std::memcpy(channels[i].u.tap.mac, mac, sizeof mac);
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_DEBUG, "init_mq_taps: io_channel TAP using predictable MAC")
        .add("ifname", ifname)
        .add("tap_mac", macText(mac));
  } else {
    // Netlink takes an unknown master as "no master": a missing bridge
    // would pass the join unnoticed.
    if (::if_nametoindex(bridge.c_str()) == 0 || !nl->setLinkMaster(ifname, bridge)) {
      logError("Failed to join TAP device", ifname, errno, "bridge", bridge);
      return -1;
    }
    Netlink::LinkInfo info;
    if (!nl->getLinkInfo(bridge, info)) {
      const int err = errno;
      QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_ERROR, "Error fetching MAC address from bridge")
          .add("bridge", bridge)
          .addInt("errno", err)
          .add("errmsg", std::string(std::strerror(err)));
      return -1;
    }
    // Here the channels hold the bridge's MAC, not that of the TAP device itself.
    for (int i = 0; i < queue_count; ++i) std::memcpy(channels[i].u.tap.mac, info.mac.bytes(), 6);
    QVL_LOG(linuxUtilsLog(), QVL_LOGLEVEL_DEBUG, "init_mq_taps: io_channel TAP attached bridge")
        .add("ifname", ifname)
        .add("bridge", bridge)
        .add("bridge_mac", info.mac.toString());
  }

  // Comes last, so no traffic flows before the MTU, MAC and addresses or bridge are in place.
  if (!nl->setLinkUpDown(ifname, true)) {
    logError("Failed to set TAP device link up.", ifname, errno);
    return -1;
  }
  return queue_count;
}

// Opens `count` promiscuous packet sockets on one interface. It blocks until the interface exists,
// with no time limit; a null name is treated as empty and refused.
int init_packet_sockets(const char* ifname, io_chan* channels, int count) {
  const char* name = ifname ? ifname : "";
  // Such a name never appears: waiting for it would never end.
  if (!usableIfName(name)) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUtilsFile, "%s: invalid interface name '%s'", "init_packet_sockets",
             name);
    return -1;
  }
  for (int waits = 0; ::if_nametoindex(name) == 0; ++waits) {
    // With one check a second, this logs at once and then about every 30 seconds.
    if (waits % 30 == 0)
      QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUtilsFile, "%s: waiting on vswitchd to create %s interface",
               "init_packet_sockets", name);
    qvl::currentClock().sleepMicros(1'000'000);
  }
  // A count of 0 or less still waits for the interface, but opens nothing and is returned
  // unchanged.
  if (count <= 0) return count;

  const int ifindex = static_cast<int>(::if_nametoindex(name));
  for (int i = 0; i < count; ++i) {
    io_chan& chan = channels[i];
    chan = io_chan{};
    chan.fd = -1;
    chan.kind = IO_CHAN_PACKET;
    chan.queue_index = i;
    chan.name = ::strdup(name);
    if (chan.name == nullptr) return closePacketSockets(channels, i + 1);

    chan.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (chan.fd < 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUtilsFile, "%s: Failed to create PF_PACKET socket: %s",
               "init_packet_sockets", std::strerror(errno));
      return closePacketSockets(channels, i + 1);
    }
    tmstat_record_fd(chan.fd, chan.name);

    // Until it is bound, an ETH_P_ALL socket receives frames from all interfaces in the namespace;
    // binding narrows it to this one. It must precede the fanout step, as the kernel refuses to
    // rebind a socket that is in a fanout group.
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = ifindex;
    if (::bind(chan.fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUtilsFile, "Failed to bind to %s ifindex %d: %s", name, ifindex,
               std::strerror(errno));
      return closePacketSockets(channels, i + 1);
    }
    // Several sockets on one interface would each get a copy of every frame; a fanout group shares
    // the frames out by flow hash instead. The low 16 bits are the group id and the mode sits
    // above them: process 70000 gives id 4464. All sockets of this call compute the same id and so
    // join one group.
    if (count != 1) {
      const int fanout = (::getpid() & 0xffff) | (PACKET_FANOUT_HASH << 16);
      if (::setsockopt(chan.fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUtilsFile, "Failed to create/join PACKET_FANOUT group: %s",
                 std::strerror(errno));
        return closePacketSockets(channels, i + 1);
      }
    }
    // Makes recvmsg deliver auxiliary data with each frame, including a VLAN tag the kernel has
    // taken out of the frame.
    const int one = 1;
    if (::setsockopt(chan.fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUtilsFile, "Failed to enabled PACKET_AUXDATA: %s",
               std::strerror(errno));
      return closePacketSockets(channels, i + 1);
    }
    // Promiscuous mode is requested as a membership of the socket, so the kernel drops it when the
    // socket closes and closePacketSockets need not undo it.
    packet_mreq mreq{};
    mreq.mr_ifindex = ifindex;
    mreq.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(chan.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUtilsFile, "Failed to set socket in promiscuous mode: %s",
               std::strerror(errno));
      return closePacketSockets(channels, i + 1);
    }
  }
  return count;
}
