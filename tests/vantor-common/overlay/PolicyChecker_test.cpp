// The policy checker over the three-site model seen from the branch gateway
// (peer 12): the HIT and LSI shortcuts, the bypass and local-device searches,
// device and peer look-ups, and the switching checks over platform links.
#include "vantor-common/overlay/PolicyChecker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayFixture.h"
#include "vantor-common/platform/PlatformConfig.h"

namespace {

using overlay_test::cidr;
using overlay_test::fixture;
using overlay_test::ip;
using overlay_test::kLocalUid;
using overlay_test::OverlayTest;
using overlay_test::parseObject;

// The ether types are kept in network byte order, as they stand in a frame. Passing plain 0x0800
// on a little-endian machine would be a different value and the IPv4 cases would no longer mean
// IPv4.
const unsigned short kIPv4 = htons(0x0800);
const unsigned short kArp = htons(0x0806);
// The uid inside this name must equal kLocalUid, or the edits would go to a channel that the
// loaded gateway does not read.
const char* kPolicyChannel = "vantor:QTF@61937#A1B2C3:policy";

// Adds (or replaces) one member of a channel; json is any JSON value.
void setMember(JsonHash& channels, const std::string& channel, const std::string& name,
               const std::string& json) {
  // The channel must already exist as an object. A failed assertion leaves this helper alone, so
  // the calling test runs on with the channel unedited.
  JsonHash* object = channels.getObjectValue(channel);
  ASSERT_NE(object, nullptr) << channel;
  // parseObject accepts only objects, so the value is wrapped under "v" and then taken out. Taking
  // it detaches it from the wrapper, which is destroyed at the end of the statement.
  object->add(name, parseObject("{\"v\":" + json + "}")->take("v"));
}

// Holds the channels, the configuration and the platform that a checker is built from. A test
// calls load first, may then set the platform, and asks for a checker last.
class PolicyCheckerTest : public OverlayTest {
 protected:
  // The "plugin" source is set to debug level so that the log level does not hide the checker's
  // lines. The test that expects no traces would otherwise pass for the wrong reason.
  PolicyCheckerTest() { BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_DEBUG); }

  // The three sites with encapsulation ids 7 (HQ), 9 (lab) and 11 (bypass
  // gateway), user authentication on this gateway and on HQ, and VLAN 10
  // allowed on the Corp overlay; `change` edits the channels further.
  void load(const std::function<void(JsonHash&)>& change = {}) {
    channels = fixture("three-sites.json");
    // Encapsulation ids are assigned by HIT and differ from the peer ids: peer 20 has 7, peer 30
    // has 9 and peer 40 has 11. The switching checks use these ids, the policy matches use peers.
    setMember(*channels, "local::attributes", "peer_encap_map",
              R"({"2001:10::20": 7, "2001:10::30": 9, "2001:10::40": 11})");
    setMember(*channels, "peer:12:attributes", "user_auth", R"({"enabled": true})");
    setMember(*channels, "peer:20:attributes", "user_auth", R"({"enabled": true})");
    setMember(*channels, "overlay:6:attributes", "vlan_policy",
              R"({"allow_untagged": true, "allow_tagged": true, "allowed_tags": "10"})");
    // The edits run after the common ones and before the load, so a test can override the settings
    // above and still have them take effect.
    if (change) change(*channels);
    cfg = std::make_shared<M2OverlayConfig>(kLocalUid);
    cfg->load(*channels);
    // These assertions return from load, not from the test that called it. The second one confirms
    // that the encapsulation map reached the peers, on which the switching tests rely.
    ASSERT_TRUE(cfg->isValid());
    ASSERT_EQ(peer(20)->encapId, 7u);
  }

  // Id 0 gives a null peer, which is how the case tables express a side without a peer.
  std::shared_ptr<M2Peer> peer(int64_t id) const { return id == 0 ? nullptr : cfg->lookupPeer(id); }

  // Each call builds a new checker from the current members. After replacing the platform or the
  // configuration a test must ask again, since an earlier checker was built from the former
  // pointers.
  PolicyChecker checker(bool debug = false) const { return PolicyChecker(platform, cfg, debug); }

  // The lines the checker logged.
  std::vector<std::string> traces() const {
    // Filters by source, because the capture also receives the model's own lines from loading.
    std::vector<std::string> out;
    for (const CapturedLine& l : capture.lines)
      if (l.source == "plugin") out.push_back(l.content);
    return out;
  }

  std::unique_ptr<JsonHash> channels;
  std::shared_ptr<M2OverlayConfig> cfg;
  // Stays null until a test sets it. The policy matches work without it, but the switching checks
  // then find no links.
  std::shared_ptr<PlatformConfig> platform;
};

// One question to findPolicyMatch with its expected result bits. The first peer and address are
// the near side of the question and the second ones the far side; exchanging them is a different
// question.
struct MatchCase {
  const char* what;
  int64_t first;  // peer ids; 0 for none
  const char* firstAddr;
  int64_t second;
  const char* secondAddr;
  unsigned short etherType;
  int vlan;  // -1 untagged
  unsigned short flags;
  int want;
};

// Takes the peer look-up as a function because the fixture's own is a protected member, which a
// free function cannot call.
void expectMatches(const PolicyChecker& checker, const std::function<std::shared_ptr<M2Peer>(int64_t)>& peer,
                   const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    // For an untagged case -1 becomes 65535 here, but that value is not used: the call passes a
    // null pointer when vlan is negative.
    const unsigned short vlan = static_cast<unsigned short>(c.vlan);
    EXPECT_EQ(checker.findPolicyMatch(peer(c.first), peer(c.second), c.etherType, ip(c.firstAddr),
                                      ip(c.secondAddr), c.vlan < 0 ? nullptr : &vlan, c.flags),
              c.want)
        << c.what;
  }
}

// A shortcut match gives 0x07, user authentication on the first side adds 0x10 and on the second
// side 0x20. Both sides together give 0x07 + 0x10 + 0x20 = 0x37, and peer 40 without it gives
// 0x17. Flag 0x02 selects block mode, in which the shortcuts do not apply.
TEST_F(PolicyCheckerTest, HitAndLsiShortcuts) {
  load();
  expectMatches(
      checker(), [this](int64_t id) { return peer(id); },
      {
          {"HIT to an allowed HIT, both with user auth", 12, "2001:10::12", 20, "2001:10::20", kIPv4, -1, 0,
           0x37},
          {"ARP never carries user auth", 12, "2001:10::12", 20, "2001:10::20", kArp, -1, 0, 0x07},
          {"only the first side with user auth", 12, "2001:10::12", 40, "2001:10::40", kIPv4, -1, 0, 0x17},
          {"LSI to an allowed LSI", 12, "1.0.0.12", 20, "1.0.0.20", kIPv4, -1, 0, 0x37},
          {"the LSI shortcut does not test the far address's kind", 12, "1.0.0.12", 20, "2001:10::20", kIPv4,
           -1, 0, 0x37},
          {"a peer with only blocking policies", 12, "2001:10::12", 30, "2001:10::30", kIPv4, -1, 0, 0},
          {"an unknown HIT", 12, "2001:10::12", 20, "2001:10::99", kIPv4, -1, 0, 0},
          {"HIT to an address that is no HIT", 12, "2001:10::12", 20, "10.20.0.7", kIPv4, -1, 0, 0},
          {"the first address is not the first peer's", 12, "2001:10::20", 20, "2001:10::20", kIPv4, -1, 0,
           0},
          {"block mode skips the shortcuts", 12, "2001:10::12", 20, "2001:10::20", kIPv4, -1, 0x02, 0},
      });
}

// A device match gives 0x01, plus the 0x10 and 0x20 for user authentication, so camera to HQ is
// 0x31. Flag 0x08 asks for a mark of the search that matched, 0x40 for local devices, which makes
// it 0x71. ARP and block mode leave the authentication bits out, hence 0x41 with the mark and 0x01
// without.
TEST_F(PolicyCheckerTest, LocalDeviceSearch) {
  load();
  expectMatches(
      checker(), [this](int64_t id) { return peer(id); },
      {
          {"camera to HQ servers", 12, "10.12.1.10", 20, "10.20.0.7", kIPv4, -1, 0, 0x31},
          {"flag 0x08 marks the local-device search", 12, "10.12.1.10", 20, "10.20.0.7", kIPv4, -1, 0x08,
           0x71},
          {"ARP stops at the match", 12, "10.12.1.10", 20, "10.20.0.7", kArp, -1, 0x08, 0x41},
          {"an agile device is searched as local", 12, "10.12.9.7", 20, "10.20.5.5", kIPv4, -1, 0x08, 0x71},
          {"far side without user auth", 12, "10.12.1.10", 40, "203.0.113.9", kIPv4, -1, 0x08, 0x51},
          {"the far device belongs to another peer", 12, "10.12.1.10", 30, "10.20.0.7", kIPv4, -1, 0, 0},
          {"no far peer", 12, "10.12.1.10", 0, "10.20.0.7", kIPv4, -1, 0, 0},
          {"far address outside the remote group", 12, "10.12.1.10", 20, "10.20.1.1", kIPv4, -1, 0, 0},
          {"policy of a disabled overlay", 12, "10.12.1.10", 20, "10.20.9.5", kIPv4, -1, 0, 0},
          {"first address of no local device", 12, "10.12.5.5", 20, "10.20.0.7", kIPv4, -1, 0, 0},
          {"allowed VLAN", 12, "10.12.1.10", 20, "10.20.0.7", kIPv4, 10, 0, 0x31},
          {"VLAN refused by the overlay", 12, "10.12.1.10", 20, "10.20.0.7", kIPv4, 20, 0, 0},
          {"blocking policy outside block mode", 12, "10.12.1.10", 30, "10.30.1.1", kIPv4, -1, 0, 0},
          {"block mode: a blocking policy, 0x01 alone", 12, "10.12.1.10", 30, "10.30.1.1", kIPv4, -1, 0x02,
           0x01},
          {"block mode with flag 0x08", 12, "10.12.1.10", 30, "10.30.1.1", kIPv4, -1, 0x0a, 0x41},
          {"block mode ignores VLANs", 12, "10.12.1.10", 30, "10.30.1.1", kIPv4, 20, 0x02, 0x01},
          {"block mode passes allowing policies over", 12, "10.12.1.10", 20, "10.20.0.7", kIPv4, -1, 0x02, 0},
      });
}

// The two /32 cases differ in their last digits: HQ has user authentication and gives 0x71, the
// lab has none and gives 0x51.
TEST_F(PolicyCheckerTest, LongerPrefixWinsAndShorterIsAskedOnlyAfterIt) {
  // A device group covering the camera's /24, allowed to the lab: the
  // camera's own /32 answers for HQ, the /24 for the lab only when the /32
  // matched nothing.
  load([](JsonHash& ch) {
    setMember(ch, "vantor:QTF@61937#A1B2C3:devices", "9",
              R"({"name": "cam-net", "ip": "10.12.1.0/24", "dg": [700]})");
    // The camera's /32 is also under a blocking policy towards the lab. Outside block mode that
    // counts as no match, not as a refusal, so the search goes on to the /24 and this policy
    // allows it.
    setMember(ch, kPolicyChannel, "cams-net-to-lab", R"({"device_groups": [700, 400], "overlay": 5})");
  });
  expectMatches(
      checker(), [this](int64_t id) { return peer(id); },
      {
          {"the /32 answers", 12, "10.12.1.10", 20, "10.20.0.7", kIPv4, -1, 0x08, 0x71},
          {"the /32 answers nothing, the /24 does", 12, "10.12.1.10", 30, "10.30.1.1", kIPv4, -1, 0x08, 0x51},
          {"the /24 alone", 12, "10.12.1.99", 30, "10.30.1.1", kIPv4, -1, 0x08, 0x51},
      });
}

// The bypass search marks its match with 0x80, as the local-device search does with 0x40. A bypass
// match between two sides with user authentication is 0x01 + 0x30 + 0x80 = 0xb1.
TEST_F(PolicyCheckerTest, BypassSearchesOnlyForTheBypassPeer) {
  // The gateway is its own bypass: the bypass group is a local side, and one
  // bypass prefix covers the camera, so a question can hit both searches.
  load([](JsonHash& ch) {
    setMember(ch, "local::attributes", "local_bypass", "true");
    setMember(ch, "device_group:300:attributes", "33", R"({"ip": "10.12.1.0/24", "name": "cam-lan"})");
  });
  // The later cases depend on this: the bypass search runs when the first peer is the bypass peer,
  // and the setting above makes that peer 12 itself.
  ASSERT_EQ(cfg->lookupBypassPeer(), cfg->localPeer);
  // A bypass host is configured by name, so an address has to be registered for it before a
  // question with that address can match.
  ASSERT_TRUE(cfg->addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), true));
  // The combined case joins the bits of both searches: 0xb1 from the bypass and 0x71 from the
  // local device give 0xf1. With peer 20 first, neither search matches and the result is 0.
  expectMatches(
      checker(), [this](int64_t id) { return peer(id); },
      {
          {"bypass IP to a local device", 12, "203.0.113.9", 12, "10.12.1.20", kIPv4, -1, 0x08, 0xb1},
          {"without flag 0x08 no mark", 12, "203.0.113.9", 12, "10.12.1.20", kIPv4, -1, 0, 0x31},
          {"bypass host by a resolved address", 12, "198.51.100.80", 12, "10.12.1.20", kIPv4, -1, 0x08, 0xb1},
          {"bypass and local-device matches add up", 12, "10.12.1.10", 12, "10.12.1.20", kIPv4, -1, 0x08,
           0xf1},
          {"another first peer: no bypass search", 20, "203.0.113.9", 12, "10.12.1.20", kIPv4, -1, 0x08, 0},
      });
}

// Flag 0x04 keeps the search going after a match to learn what kinds of far device match, adding
// 0x40 for a local device and 0x80 for a bypass one. Starting from 0x31, both kinds give 0xf1.
// Without the flag the first match ends the search and no kind is added.
TEST_F(PolicyCheckerTest, MatchLocalDeviceClassifiesWithFlag4) {
  // The bypass prefix covers a local device, so the camera's far side holds
  // a local device (by branch-lan) and a bypass IP (by internet) both
  // matching the same address.
  load([](JsonHash& ch) {
    setMember(ch, "local::attributes", "local_bypass", "true");
    setMember(ch, "device_group:300:attributes", "33", R"({"ip": "10.12.1.0/24", "name": "cam-lan"})");
  });
  const std::shared_ptr<M2Device> cam = cfg->localDevicesByKey.at(1);
  const std::shared_ptr<M2Device> nvr = cfg->localDevicesByKey.at(2);
  const std::shared_ptr<M2Peer> local = cfg->localPeer;
  const PolicyChecker pc = checker();
  const unsigned short vlan10 = 10;
  struct Case {
    const char* what;
    std::shared_ptr<M2Device> device;
    const char* far;
    std::shared_ptr<M2Peer> second;
    unsigned short etherType;
    // Null means untagged. The pointer refers to vlan10 above, which has to outlive the table.
    const unsigned short* vlan;
    unsigned short flags;
    int want;
  } cases[] = {
      {"a local and a bypass far device", nvr, "10.12.1.10", local, kIPv4, nullptr, 0x04, 0xf1},
      {"without flag 0x04 the first match ends it", nvr, "10.12.1.10", local, kIPv4, nullptr, 0, 0x31},
      {"ARP ends at the first match whatever 0x04 says", nvr, "10.12.1.10", local, kArp, nullptr, 0x04, 0x01},
      {"block mode ends at the first match", nvr, "10.30.1.1", peer(30), kIPv4, nullptr, 0x06, 0x01},
      {"a remote device adds no class", nvr, "10.20.0.7", peer(20), kIPv4, nullptr, 0x04, 0x31},
      {"VLAN refused on Cameras, allowed on Corp", nvr, "10.12.1.10", local, kIPv4, &vlan10, 0x04, 0xb1},
      {"the first address is not the device's", cam, "10.12.1.10", local, kIPv4, nullptr, 0x04, 0},
      {"no device", nullptr, "10.12.1.10", local, kIPv4, nullptr, 0x04, 0},
  };
  for (const Case& c : cases) {
    // The first address is fixed to the recorder's, so the case that passes the camera as device
    // fails on this address before a policy could match.
    EXPECT_EQ(pc.matchLocalDevice(c.device, local, c.second, c.etherType, ip("10.12.1.20"), ip(c.far), c.vlan,
                                  c.flags),
              c.want)
        << c.what;
  }
}

TEST_F(PolicyCheckerTest, LookupDeviceAndPeerByFlags) {
  // A bypass prefix over the camera: the camera's /32 belongs to this
  // gateway, the /24 to the bypass gateway 40.
  load([](JsonHash& ch) {
    setMember(ch, "device_group:300:attributes", "33", R"({"ip": "10.12.1.0/24", "name": "cam-lan"})");
  });
  const PolicyChecker pc = checker();
  struct Case {
    const char* address;
    unsigned short flags;
    const char* device;  // its toString, or null for none
    const char* hit;
  } cases[] = {
      {"10.12.1.10", 0x00, nullptr, nullptr},
      {"10.12.1.10", 0x01, "10.12.1.10/32", "2001:10::12"},
      {"10.12.1.10", 0x02, "10.12.1.0/24", "2001:10::40"},  // past the /32 that does not qualify
      {"10.12.1.10", 0x03, "10.12.1.10/32", "2001:10::12"},
      {"10.20.0.7", 0x01, nullptr, nullptr},
      {"10.20.0.7", 0x02, "10.20.0.0/24", "2001:10::20"},
      {"10.99.0.1", 0x03, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::shared_ptr<M2Device> d = pc.lookupDevice(ip(c.address), c.flags);
    // A marker address that no case expects as a result, so a write to the output on a failed
    // look-up would show.
    IPAddress hit = ip("192.0.2.1");
    // Both look-ups get the same flags and must agree: the peer found here is the owner of the
    // device found above.
    const bool found = pc.deviceToPeer(ip(c.address), hit, c.flags);
    if (c.device == nullptr) {
      EXPECT_EQ(d, nullptr) << c.address << " " << c.flags;
      EXPECT_FALSE(found);
      EXPECT_EQ(hit, ip("192.0.2.1")) << "left untouched";
    } else {
      ASSERT_NE(d, nullptr) << c.address << " " << c.flags;
      EXPECT_EQ(d->toString(), c.device);
      EXPECT_TRUE(found);
      EXPECT_EQ(hit, ip(c.hit));
    }
  }
}

// A checker without a configuration must answer with "no match" values. The devices and peers
// handed in are real ones from a loaded model, so the zeros come from the absent configuration and
// not from null arguments.
TEST_F(PolicyCheckerTest, WithoutAModelNothingMatchesAndNothingCrashes) {
  load();
  const std::shared_ptr<M2Device> cam = cfg->localDevicesByKey.at(1);
  const std::shared_ptr<M2Peer> local = cfg->localPeer;
  const std::shared_ptr<M2Peer> hq = peer(20);
  // A usable device link is set up so that the empty results below cannot be put down to missing
  // links.
  platform = std::make_shared<PlatformConfig>();
  platform->asJson().add("links", parseObject(R"({"v": [{"id": 1, "role": "device"}]})")->take("v"));
  // Debug is switched on so that the trace statements are also run without a configuration.
  const PolicyChecker pc(platform, nullptr, true);
  EXPECT_EQ(pc.findPolicyMatch(local, hq, kIPv4, ip("2001:10::12"), ip("2001:10::20"), nullptr, 0), 0);
  EXPECT_EQ(pc.findPolicyMatch(local, hq, kIPv4, ip("10.12.1.10"), ip("10.20.0.7"), nullptr, 0x08), 0);
  EXPECT_EQ(pc.matchLocalDevice(cam, local, hq, kIPv4, ip("10.12.1.10"), ip("10.20.0.7"), nullptr, 0x04), 0);
  EXPECT_EQ(pc.lookupDevice(ip("10.12.1.10"), 0x03), nullptr);
  IPAddress hit = ip("192.0.2.1");
  EXPECT_FALSE(pc.deviceToPeer(ip("10.12.1.10"), hit, 0x03));
  EXPECT_EQ(hit, ip("192.0.2.1"));
  const MACAddress mac("02:00:00:00:00:01");
  for (const PolicyChecker::Result& r :
       {pc.checkSouthbound(7, mac, mac, ip("10.20.0.7"), ip("10.12.1.10")),
        pc.checkNorthbound(1, mac, mac, ip("10.12.1.10"), ip("10.20.0.7"))}) {
    EXPECT_TRUE(r.peers.empty());
    EXPECT_TRUE(r.links.empty());
  }
}

// Adds links to the fixture and shortens the two switching calls. A southbound check starts from a
// sender's encapsulation id and returns local links; a northbound check starts from a local link
// and returns encapsulation ids or other local links.
class SwitchingTest : public PolicyCheckerTest {
 protected:
  // Device links 1, 5 and the one without an id; 2 is disabled, 3 faces the WAN.
  void withLinks() {
    platform = std::make_shared<PlatformConfig>();
    // The link without an id is known as -1. Its "disabled" is the text "yes", not a boolean, so
    // it still counts as enabled, and the last element is skipped because it is no object.
    platform->asJson().add("links", parseObject(R"({"v": [
        {"id": 1, "role": "device"},
        {"id": 2, "role": "device", "disabled": true},
        {"id": 3, "role": "wan"},
        {"role": "device", "disabled": "yes"},
        {"id": 5, "role": "device", "disabled": false},
        "not an object"]})")
                                        ->take("v"));
  }
  PolicyChecker::Result south(unsigned srcPeer, const char* src, const char* dst) const {
    // Builds a checker per call, so the platform set at that moment is the one in use. Southbound
    // below relies on this when it swaps the platform between calls.
    return checker().checkSouthbound(srcPeer, mac, mac, ip(src), ip(dst));
  }
  PolicyChecker::Result north(int srcLink, const char* src, const char* dst) const {
    return checker().checkNorthbound(srcLink, mac, mac, ip(src), ip(dst));
  }
  const MACAddress mac{std::string("02:00:00:00:00:01")};
};

using Links = std::set<int>;
using Peers = std::set<unsigned>;

// The links are granted as a whole or not at all: an allowed frame gets the complete set, without
// choosing the link behind which the device sits.
TEST_F(SwitchingTest, Southbound) {
  // The lab may also reach the printer: the lab's frames to the camera are
  // blocked, to the printer allowed, and broadcasts (which reach both) blocked.
  load([](JsonHash& ch) {
    // Group 500 holds the printer and 400 is the lab's. The blocking policy between the cameras
    // and the lab stays in place beside this one.
    setMember(ch, kPolicyChannel, "lab-printing", R"({"device_groups": [500, 400], "overlay": 6})");
  });
  withLinks();
  const Links all = {-1, 1, 5};
  struct Case {
    const char* what;
    // This is the sender's encapsulation id, not its peer id: 7 is HQ, whose peer id is 20. An id
    // that does not belong to the source address gives no links.
    unsigned srcPeer;
    const char* src;
    const char* dst;
    Links want;
  } cases[] = {
      {"HQ servers to the camera", 7, "10.20.0.7", "10.12.1.10", all},
      {"wrong encapsulation id", 9, "10.20.0.7", "10.12.1.10", {}},
      {"source outside the remote group", 7, "10.20.1.1", "10.12.1.10", {}},
      {"destination of no local device", 7, "10.20.0.7", "10.12.7.7", {}},
      {"multicast reaches every local device", 7, "10.20.0.7", "224.0.0.251", all},
      {"HQ to the archive: disabled overlay", 7, "10.20.9.5", "10.12.1.10", {}},
      {"the lab to the camera: blocked", 9, "10.30.1.1", "10.12.1.10", {}},
      {"the lab to the printer: allowed", 9, "10.30.1.1", "10.12.2.50", all},
      {"the lab's broadcast: one block empties it", 9, "10.30.1.1", "255.255.255.255", {}},
      {"peer HIT to this gateway's HIT", 7, "2001:10::20", "2001:10::12", all},
      {"peer LSI to this gateway's LSI", 7, "1.0.0.20", "1.0.0.12", all},
      {"HIT of another peer than the sender", 9, "2001:10::20", "2001:10::12", {}},
  };
  for (const Case& c : cases) {
    PolicyChecker::Result r = south(c.srcPeer, c.src, c.dst);
    EXPECT_EQ(r.links, c.want) << c.what;
    EXPECT_TRUE(r.peers.empty()) << c.what;
  }

  // The question is the first case again, which was answered with the full set above, so the empty
  // result comes from the platform alone. A missing configuration and one without "links" must
  // behave alike.
  platform.reset();
  EXPECT_TRUE(south(7, "10.20.0.7", "10.12.1.10").links.empty()) << "no platform configuration";
  platform = std::make_shared<PlatformConfig>();
  EXPECT_TRUE(south(7, "10.20.0.7", "10.12.1.10").links.empty()) << "no links";
}

// A destination at another site yields that peer's encapsulation id and no links, while one of
// this gateway's own devices yields links and no peer. In these cases at most one of the two sets
// is filled.
TEST_F(SwitchingTest, Northbound) {
  load();
  withLinks();
  struct Case {
    const char* what;
    int srcLink;
    const char* src;
    const char* dst;
    Peers peers;
    Links links;
  } cases[] = {
      {"camera to HQ", 1, "10.12.1.10", "10.20.0.7", {7}, {}},
      {"camera to the lab: blocked", 1, "10.12.1.10", "10.30.1.1", {}, {}},
      {"camera to the archive: disabled overlay", 1, "10.12.1.10", "10.20.9.5", {}, {}},
      {"camera to the bypass prefix", 1, "10.12.1.10", "203.0.113.9", {11}, {}},
      {"camera to the printer: this gateway's own device", 1, "10.12.1.10", "10.12.2.50", {}, {-1, 5}},
      {"from the link without an id", -1, "10.12.1.10", "10.12.2.50", {}, {1, 5}},
      {"source of no local device", 1, "10.12.5.5", "10.20.0.7", {}, {}},
      {"this gateway's HIT to HQ's HIT", 1, "2001:10::12", "2001:10::20", {7}, {}},
      {"this gateway's LSI to HQ's LSI", 1, "1.0.0.12", "1.0.0.20", {7}, {}},
      {"this gateway's HIT to an unknown HIT", 1, "2001:10::12", "2001:10::99", {}, {}},
  };
  for (const Case& c : cases) {
    PolicyChecker::Result r = north(c.srcLink, c.src, c.dst);
    EXPECT_EQ(r.peers, c.peers) << c.what;
    EXPECT_EQ(r.links, c.links) << c.what;
  }
}

// Checks the wording of the traces as well as their presence, so renaming a message or one of its
// keys needs a change here too.
TEST_F(PolicyCheckerTest, TracesOnlyWithTheDebugFlag) {
  load();
  const std::shared_ptr<M2Peer> local = cfg->localPeer;
  checker(false).findPolicyMatch(local, peer(20), kIPv4, ip("10.12.1.10"), ip("10.20.0.7"), nullptr, 0x08);
  checker(false).checkNorthbound(1, MACAddress(), MACAddress(), ip("10.12.1.10"), ip("10.20.0.7"));
  // The log source is already at debug level, so it is the checker's own flag that keeps it
  // silent.
  EXPECT_TRUE(traces().empty());

  checker(true).findPolicyMatch(local, peer(20), kIPv4, ip("2001:10::12"), ip("2001:10::20"), nullptr, 0);
  std::vector<std::string> lines = traces();
  // A shortcut match returns before the device search, so the final result is the one line
  // written.
  ASSERT_EQ(lines.size(), 1u) << "the shortcut looks at no device";
  EXPECT_TRUE(logged("findPolicyMatch returning (HIT-HIT)", {"result=0x00000037"}));

  // The capture keeps growing, so it is emptied before each step; otherwise a check could be met
  // by a line from an earlier call.
  capture.lines.clear();
  checker(true).findPolicyMatch(local, peer(20), kIPv4, ip("10.12.1.10"), ip("10.20.0.7"), nullptr, 0x08);
  EXPECT_TRUE(logged("matchLocalDevice - src match found", {"local_device=10.12.1.10/32"}));
  EXPECT_TRUE(logged("matchLocalDevice - Check src DG", {"dg_local=100", "#policies=5"}));
  EXPECT_TRUE(logged("matchLocalDevice - Overlay network is disabled", {"overlay=Retired", "id=7"}));
  // One policy of the camera's group leads to a device of this gateway itself. Its owner, 12, is
  // not the peer asked for, 20, so the search passes over it and continues.
  EXPECT_TRUE(logged("matchLocalDevice - Peer IDs don't match", {"want=20", "have=12"}));
  EXPECT_TRUE(logged("matchLocalDevice - address match OK"));
  // The inner search returns 0x31, since it is not the one to mark itself. findPolicyMatch then
  // adds 0x40 because flag 0x08 was given, which is the 0x71 in the lines checked next.
  EXPECT_TRUE(logged("matchLocalDevice returning", {"result=0x00000031"}));
  EXPECT_TRUE(logged("findPolicyMatch found match for local device",
                     {"device=10.12.1.10/32", "type=local", "match_result=0x00000071"}));
  EXPECT_TRUE(logged("findPolicyMatch returning", {"result=0x00000071"}));
  for (const CapturedLine& l : capture.lines) {
    if (l.source == "plugin") {
      EXPECT_EQ(l.level, QVL_LOGLEVEL_DEBUG) << l.content;
    }
  }

  // A device that does not hold the first address: no policy is looked at.
  capture.lines.clear();
  EXPECT_EQ(checker(true).matchLocalDevice(cfg->localDevicesByKey.at(1), local, peer(20), kIPv4,
                                           ip("10.12.1.20"), ip("10.20.0.7"), nullptr, 0),
            0);
  EXPECT_EQ(traces().size(), 1u);
  EXPECT_TRUE(logged("matchLocalDevice - no src match found", {"local_device=10.12.1.10/32"}));

  capture.lines.clear();
  // No platform is set in this test and link 4 is not configured, yet the device and policy lines
  // appear: the trace shows the policy search even where no frame could be forwarded.
  checker(true).checkNorthbound(4, MACAddress(std::string("02:00:00:00:00:01")), MACAddress(),
                                ip("10.12.1.10"), ip("10.30.1.1"));
  EXPECT_TRUE(logged("PolicyChecker::checkNorthbound",
                     {"src_link=4", "eth_src=02:00:00:00:00:01", "ip_src=10.12.1.10", "ip_dst=10.30.1.1"}));
  EXPECT_TRUE(logged("PolicyChecker::checkNorthbound matched device", {"cidr=10.12.1.10/32"}));
  // The policy named here is the blocking one. It is traced as matched although its effect is to
  // refuse the frame, so "matched policy" in a log does not mean that the frame was allowed.
  EXPECT_TRUE(logged("PolicyChecker::checkNorthbound matched policy", {"policy_id=no-lab"}));
  EXPECT_TRUE(logged("PolicyChecker::checkNorthbound matched remote_device"));
}

}  // namespace
