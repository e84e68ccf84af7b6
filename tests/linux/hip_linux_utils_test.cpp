// TAP devices and packet sockets made for real, inside namespaces the tests
// make: queues, MTU, MAC address, bridge membership, device addresses, and
// what a restart or a failing step logs.
#include "linux/hip_linux_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Netns.h"
#include "Root.h"
#include "io/sockets-select/pkt_path.h"
#include "util/cfg-qvl/overlay_port_info.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::TestNetns;

// Channel records that close their descriptors and free their names at the
// end, also when an assertion ended the test; a TAP device goes with its
// last queue.
struct Channels {
  explicit Channels(int n) : recs(static_cast<size_t>(n)) {}
  ~Channels() {
    for (io_chan& c : recs) {
      if (c.kind != IO_CHAN_NONE && c.fd >= 0) ::close(c.fd);
      std::free(c.name);
    }
  }
  io_chan* data() { return recs.data(); }
  std::vector<io_chan> recs;
};

overlay_port_info overlayIn(const TestNetns& ns, uint32_t linkId, const std::string& tap,
                            const std::string& bridge = "", bool l3Only = false) {
  overlay_port_info o{};
  o.link_id = linkId;
  std::strncpy(o.netns, ns.name().c_str(), sizeof o.netns - 1);
  std::strncpy(o.tap, tap.c_str(), sizeof o.tap - 1);
  std::strncpy(o.bridge, bridge.c_str(), sizeof o.bridge - 1);
  o.l3_only = l3Only ? 1 : 0;
  return o;
}

Netlink::LinkInfo linkIn(const TestNetns& ns, const std::string& name) {
  LXNS::ScopedNamespace in(ns.name(), "test");
  Netlink nl;
  Netlink::LinkInfo info;
  EXPECT_TRUE(nl.getLinkInfo(name, info)) << name;
  return info;
}

std::vector<std::string> addrsIn(const TestNetns& ns, const std::string& name) {
  LXNS::ScopedNamespace in(ns.name(), "test");
  Netlink nl;
  std::vector<IPCidr> addrs;
  EXPECT_TRUE(nl.readAddrs(name, addrs, 0));
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::ostringstream os;
    os << a;
    out.push_back(os.str());
  }
  return out;
}

short tunFlags(int fd) {
  ifreq ifr{};
  EXPECT_EQ(::ioctl(fd, TUNGETIFF, &ifr), 0);
  return ifr.ifr_flags;
}

std::string allOf(const std::vector<CapturedLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.content + "\n";
  return out;
}

bool loggedHipLinuxUtils(const std::vector<CapturedLine>& lines, qvl_loglevel level,
                         const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return l.level == level && l.content.find(text) != std::string::npos;
  });
}

// The local identity every TAP test uses: LSI 1.2.3.4 and a HIT in the
// overlay's prefix; the TAP MAC follows from the LSI.
class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hip_conf_set_defaults();
    in_addr lsi{};
    in6_addr hit{};
    inet_pton(AF_INET, "1.2.3.4", &lsi);
    inet_pton(AF_INET6, "2001:10::1234", &hit);
    set_lsi_globals(&lsi, &hit);
  }
  // Makes the plain device inside `ns`, as the daemon does in its own.
  int plainIn(const TestNetns& ns, Channels& chans, int queues) {
    LXNS::ScopedNamespace in(ns.name(), "test");
    return init_mq_taps(nullptr, chans.data(), queues);
  }
};

struct MtuCase {
  const char* name;
  bool overlay;
  const char* bridge;
  bool l3Only;
  uint32_t setting;
  uint32_t mtu;
};

std::ostream& operator<<(std::ostream& os, const MtuCase& c) {
  return os << c.name;
}

class TapMtu : public ::testing::TestWithParam<MtuCase> {};

TEST_P(TapMtu, FollowsTheSettingAndTheKindOfDevice) {
  const MtuCase& c = GetParam();
  overlay_port_info o{};
  std::strncpy(o.bridge, c.bridge, sizeof o.bridge - 1);
  o.l3_only = c.l3Only;
  EXPECT_EQ(tap_device_mtu(c.overlay ? &o : nullptr, c.setting), c.mtu);
}

INSTANTIATE_TEST_SUITE_P(Rules, TapMtu,
                         ::testing::Values(MtuCase{"plain_unset", false, "", false, 65535, 1400},
                                           MtuCase{"plain_1300", false, "", false, 1300, 1300},
                                           MtuCase{"plain_lowest", false, "", false, 1280, 1280},
                                           MtuCase{"plain_below_range", false, "", false, 1279, 1400},
                                           MtuCase{"plain_highest", false, "", false, 65534, 65534},
                                           MtuCase{"overlay_1300", true, "", false, 1300, 1300},
                                           MtuCase{"bridged", true, "br0", false, 1300, 9064},
                                           MtuCase{"l3_only_unset", true, "", true, 65535, 9064},
                                           MtuCase{"l3_only_1280", true, "", true, 1280, 1500},
                                           MtuCase{"l3_only_1281", true, "", true, 1281, 9064},
                                           MtuCase{"l3_only_beats_bridge", true, "br0", true, 1280, 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TapTest, PlainDeviceHasTwoQueuesTheTapMacAndTheLocalAddresses) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("t");
  Channels chans(2);
  ASSERT_EQ(plainIn(ns, chans, 2), 2);

  for (int i = 0; i < 2; ++i) {
    const io_chan& c = chans.recs[static_cast<size_t>(i)];
    EXPECT_EQ(c.kind, IO_CHAN_TAP);
    EXPECT_EQ(c.queue_index, i);
    EXPECT_STREQ(c.name, "hip0");
    EXPECT_EQ(c.u.tap.link_id, 0u);
    EXPECT_EQ(c.stats, nullptr);
    ASSERT_GE(c.fd, 0);
    EXPECT_TRUE(::fcntl(c.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(tunFlags(c.fd) & (IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE),
              IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE);
  }
  EXPECT_NE(chans.recs[0].fd, chans.recs[1].fd);

  const Netlink::LinkInfo link = linkIn(ns, "hip0");
  EXPECT_EQ(link.mtu, 1400u);
  EXPECT_EQ(link.mac, MACAddress(get_tap_mac()));
  EXPECT_TRUE(link.up);
  const auto addrs = addrsIn(ns, "hip0");
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "1.2.3.4/8"), addrs.end());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "2001:10::1234/28"), addrs.end());
}

TEST_F(TapTest, QueuesCarryOffloadHeadersOrPlainFramesWhenTheKernelRefusesOffloads) {
  VELOMAR_REQUIRE_ROOT();
  {
    TestNetns ns("t");
    GlobalCapture capture;
    Channels chans(2);
    ASSERT_EQ(plainIn(ns, chans, 2), 2);
    for (const io_chan& c : chans.recs) {
      EXPECT_EQ(c.u.tap.vnet, 1);
      EXPECT_EQ(tunFlags(c.fd) & IFF_VNET_HDR, IFF_VNET_HDR);
    }
    EXPECT_FALSE(loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_INFO,
                                     "TAP device offloads refused, using plain frames"));
  }
  TestNetns ns("t");
  GlobalCapture capture;
  const auto saved = g_tap_offload_ioctl;
  g_tap_offload_ioctl = [](int, unsigned long, void*) {
    errno = EINVAL;
    return -1;
  };
  Channels chans(2);
  const int made = plainIn(ns, chans, 2);
  g_tap_offload_ioctl = saved;
  ASSERT_EQ(made, 2);
  for (const io_chan& c : chans.recs) {
    EXPECT_EQ(c.u.tap.vnet, 0);
    EXPECT_EQ(tunFlags(c.fd) & (IFF_VNET_HDR | IFF_MULTI_QUEUE), IFF_MULTI_QUEUE);
  }
  EXPECT_EQ(std::count_if(capture.lines.begin(), capture.lines.end(),
                          [](const CapturedLine& l) {
                            return l.level == QVL_LOGLEVEL_INFO &&
                                   l.content.find("TAP device offloads refused, using plain frames") !=
                                       std::string::npos;
                          }),
            1);
  EXPECT_TRUE(linkIn(ns, "hip0").up);
}

TEST_F(TapTest, SingleQueueDeviceIsNotMultiQueue) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("t");
  Channels chans(1);
  ASSERT_EQ(plainIn(ns, chans, 1), 1);
  EXPECT_EQ(tunFlags(chans.recs[0].fd) & IFF_MULTI_QUEUE, 0);
}

// A second daemon attaches to the device the first still holds: the device
// addresses are there already, which is not an error.
TEST_F(TapTest, RestartWhileTheDeviceCarriesItsAddressesWarnsAndSucceeds) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("t");
  Channels first(2);
  ASSERT_EQ(plainIn(ns, first, 2), 2);

  GlobalCapture capture;
  Channels second(2);
  EXPECT_EQ(plainIn(ns, second, 2), 2);
  EXPECT_TRUE(loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_WARN,
                                  "LSI address assigned to TAP device already exists, continuing."));
  EXPECT_TRUE(loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_WARN,
                                  "HIT address assigned to TAP device already exists, continuing."));
  EXPECT_FALSE(loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_ERROR, ""));
}

TEST_F(TapTest, WithoutIpv6TheHitIsSkippedWithAWarning) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("t");
  ns.exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
  ns.exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
  GlobalCapture capture;
  Channels chans(1);
  EXPECT_EQ(plainIn(ns, chans, 1), 1);
  EXPECT_TRUE(
      loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_WARN,
                          "HIT address assigned to TAP device requires IPv6 to be enabled, continuing."));
  const auto addrs = addrsIn(ns, "hip0");
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "1.2.3.4/8"), addrs.end());
}

TEST_F(TapTest, PortGroupWithoutBridgeGetsAPredictableMacInItsNamespace) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("t");
  HCNF.overlay_mtu = 1300;
  const overlay_port_info o = overlayIn(ns, 66051, "pg7");  // link id bytes 01 02 03
  Channels chans(2);
  ASSERT_EQ(init_mq_taps(&o, chans.data(), 2), 2);

  uint8_t expected[6];
  std::memcpy(expected, get_tap_mac(), 6);
  expected[3] ^= 0x01;
  expected[4] ^= 0x02;
  expected[5] ^= 0x03;
  for (const io_chan& c : chans.recs) {
    EXPECT_EQ(c.u.tap.link_id, 66051u);
    EXPECT_EQ(std::memcmp(c.u.tap.mac, expected, 6), 0);
    EXPECT_STREQ(c.name, "pg7");
  }
  const Netlink::LinkInfo link = linkIn(ns, "pg7");
  EXPECT_EQ(link.mac, MACAddress(expected));
  EXPECT_EQ(link.mtu, 1300u);
  EXPECT_TRUE(link.up);
  // Only the plain device carries the local addresses.
  const auto addrs = addrsIn(ns, "pg7");
  EXPECT_EQ(std::find(addrs.begin(), addrs.end(), "1.2.3.4/8"), addrs.end());
  // The caller's namespace is left as it was: no such device here.
  EXPECT_EQ(::if_nametoindex("pg7"), 0u);
}

TEST_F(TapTest, PortGroupWithBridgeJoinsItAndTakesItsMac) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("t");
  velomar::test::makeBridge(ns, "br7", {});
  const overlay_port_info o = overlayIn(ns, 9, "pg7", "br7");
  Channels chans(1);
  ASSERT_EQ(init_mq_taps(&o, chans.data(), 1), 1);

  // A bridge's address follows its ports: the one it has with the TAP in it.
  EXPECT_EQ(MACAddress(chans.recs[0].u.tap.mac), linkIn(ns, "br7").mac);
  const Netlink::LinkInfo link = linkIn(ns, "pg7");
  EXPECT_EQ(link.master_ifname, "br7");
  EXPECT_EQ(link.mtu, 9064u);
  EXPECT_TRUE(link.up);
}

struct FailureCase {
  const char* name;
  const char* bridge;  // for the port group
  bool busyFirst;      // a single-queue device of that name is held already
  bool missingNamespace;
  const char* message;
  const char* tap = "pg5";  // 16 characters fill the field with no NUL
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
  return os << c.name;
}

class TapFailure : public TapTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TapFailure, FailsWithItsErrorLine) {
  VELOMAR_REQUIRE_ROOT();
  const FailureCase& c = GetParam();
  TestNetns ns("t");
  overlay_port_info o = overlayIn(ns, 5, "", c.bridge);
  std::memcpy(o.tap, c.tap, std::min(std::strlen(c.tap), sizeof o.tap));
  if (c.missingNamespace) std::strncpy(o.netns, "vt-none-here", sizeof o.netns - 1);
  Channels held(1);
  if (c.busyFirst) {
    ASSERT_EQ(init_mq_taps(&o, held.data(), 1), 1);
  }

  GlobalCapture capture;
  Channels chans(1);
  EXPECT_EQ(init_mq_taps(&o, chans.data(), 1), -1);
  EXPECT_TRUE(loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_ERROR, c.message)) << c.message << "\n"
                                                                                 << allOf(capture.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TapFailure,
    ::testing::Values(
        FailureCase{"missing_bridge", "nobr", false, false, "Failed to join TAP device"},
        FailureCase{"device_busy", "", true, false, "Error creating TAP device"},
        FailureCase{"missing_namespace", "", false, true, "Failed to reach the TAP device's namespace"},
        FailureCase{"empty_name", "", false, false, "Invalid TAP device name", ""},
        FailureCase{"name_without_end", "", false, false, "Invalid TAP device name", "pg5-0123456789ab"}),
    [](const auto& info) { return std::string(info.param.name); });

int fanoutOf(int fd) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &value, &len), 0);
  return value;
}

TEST(PacketSockets, SeveralShareAFanoutGroupOneJoinsNone) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("p");
  velomar::test::VethPair veth(&ns, "ovs0", &ns, "ovs1");
  LXNS::ScopedNamespace in(ns.name(), "test");

  Channels many(2);
  ASSERT_EQ(init_packet_sockets("ovs0", many.data(), 2), 2);
  for (int i = 0; i < 2; ++i) {
    const io_chan& c = many.recs[static_cast<size_t>(i)];
    EXPECT_EQ(c.kind, IO_CHAN_PACKET);
    EXPECT_EQ(c.queue_index, i);
    EXPECT_STREQ(c.name, "ovs0");
    // Group id and hash mode, in the low and high halves.
    EXPECT_EQ(fanoutOf(c.fd), (::getpid() & 0xffff) | (PACKET_FANOUT_HASH << 16));
  }

  Channels one(1);
  ASSERT_EQ(init_packet_sockets("ovs1", one.data(), 1), 1);
  EXPECT_EQ(fanoutOf(one.recs[0].fd), 0);

  EXPECT_EQ(init_packet_sockets("ovs1", one.data(), 0), 0);
}

// Names no device can have are refused at once, not waited for.
TEST(PacketSockets, RefusesNamesNoDeviceCanHave) {
  Channels one(1);
  for (const char* name : {static_cast<const char*>(nullptr), "", "ovs-0123456789ab"}) {
    GlobalCapture capture;
    EXPECT_EQ(init_packet_sockets(name, one.data(), 1), -1) << (name ? name : "null");
    EXPECT_TRUE(loggedHipLinuxUtils(capture.lines, QVL_LOGLEVEL_ERROR, "invalid interface name"))
        << allOf(capture.lines);
  }
}

}  // namespace
