// The network manager's reading of "platform.json" links from outside text:
// the port group each link gets, what its "ip_configs" put into the group's
// sets, the fitted lists of the statistics rows and the "ul_info" lines.
// Nothing may throw or crash; every set handed to a group holds only valid
// routes; fitted lists fit their column; "ul_info" has one key=value per line
// and no quote outside the escaped name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/platform/NetManagerLinks.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Bounds the quadratic walks (relIndex per link) on huge inputs.
constexpr size_t kMaxLinks = 64;

// A group that only records what it is handed.
class RecordingGroup : public PortGroup {
 public:
  PortGroupType getType() const override { return HYBRID; }
  int getPortGroupIndex() const override { return 1; }
  int getPortGroupID() const override { return 1; }
  bool isBypass() const override { return false; }
  void addInterface(const std::string& name) override { members.push_back(name); }
  void delInterface(const std::string&) override {}
  bool hasInterface(const std::string&) const override { return false; }
  std::string getNamespace() const override { return "ovl1"; }
  std::string getTapInterfaceName() const override { return "hip1"; }
  void setBridgeInterfaceName(const std::string&) override {}
  std::string getBridgeInterfaceName() const override { return std::string(); }
  InterfaceInfo getPrimaryInterface() const override { return InterfaceInfo(); }
  bool setIpSet(const std::vector<IPCidr>& addrs, const std::string&) override {
    ipSets += addrs.size();
    return true;
  }
  void setRouteSet(const std::vector<Route>& routes, const std::string&) override {
    for (const Route& r : routes) require(r.isValid());
  }
  bool updateRouteSet(const Route&, const std::string&, bool) override { return false; }
  void setLocalDeviceFeaturesSet(const std::vector<DeviceMappingInfo>&, const std::string&) override {}
  void setPortForwards(const std::map<PortForwardSource, SockAddr>&) override {}
  bool setIptablesRuleSet(const std::vector<std::string>&, const std::string&, uint16_t) override {
    return false;
  }
  bool setIptablesSNATExclude(const std::vector<std::string>&, const std::string&, uint16_t) override {
    return false;
  }
  void setPrefixFilter(const std::vector<IPCidr>&) override {}
  void setStp(bool) override {}
  void setSNAT(bool) override {}
  void setIsBypassGateway(bool) override {}
  void setDockerContainer(const std::string& name) override { container = name; }
  std::string& getDockerContainer() override { return container; }
  void setHaMode(HAMode) override {}
  void inNamespace(const std::function<void()>&) override {}
  void inNamespace(const std::function<void(const InterfaceInfo&)>&) override {}
  void configure() override { std::abort(); }
  void teardown() override { std::abort(); }
  void serializeJson(int, std::ostream&) const override {}
  bool isDirty() const override { return true; }
  void setDirty(bool) override {}

  std::vector<std::string> members;
  size_t ipSets = 0;
  std::string container;
};

void checkUlInfo(const std::string& text) {
  require(text.empty() || text.back() == '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    require(line.find('\r') == std::string::npos);
    const size_t eq = line.find('=');
    require(eq != std::string::npos && eq > 0);
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".name") == 0) {
      // One quoted text whose inner quotes are escaped.
      require(value.size() >= 2 && value.front() == '"' && value.back() == '"');
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\') {
          ++i;
          require(i + 1 < value.size());
        } else {
          require(value[i] != '"');
        }
      }
    } else {
      require(value.find('"') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  PlatformConfig cfg;
  if (!cfg.load(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  JsonHash placeholder;
  std::vector<LinkConfig> links = getLinkConfigs(cfg, placeholder);
  if (links.size() > kMaxLinks) links.resize(kMaxLinks);
  const std::vector<IPCidr> lsi{IPCidr(std::string("1.2.3.4/32")), IPCidr(std::string("2001:17::1/128"))};
  for (const LinkConfig& link : links) {
    const int type = netmgr::portGroupTypeFor(link);
    require(type >= -1 && type <= PortGroup::APP_TAP);
    const netmgr::OverlaySettings overlay = netmgr::overlaySettings(link);
    for (const Route& r : overlay.routes) require(r.getNextHop().isValid());
    RecordingGroup group;
    const bool dhcp4 = netmgr::feedPortGroup(link, group, lsi, false);
    require(dhcp4 == (link.getRole() == "device" && overlay.dhcp4));
    require(group.members == netmgr::linkInterfaces(link));
    const std::string fitted = netmgr::fittedList(group.members, 64);
    require(fitted.size() <= 64);
  }
  std::ostringstream out;
  netmgr::writeUlInfo(cfg, links, out);
  checkUlInfo(out.str());
  return 0;
}
