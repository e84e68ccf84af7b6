// A platform configuration from outside text, as the manager sends it: loaded,
// validated, normalised, sorted, read through every view and compared. None
// of it may throw or crash; the error report is always JSON; validation
// changes nothing; normalising and sorting a second time change nothing; a
// configuration compares equal to its own copy. A text that does not load
// has a place (line and column) where it stops parsing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonErrorPlace.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Bounds the quadratic walks (relIndex, lookups per link) on huge inputs.
constexpr size_t kMaxViews = 64;

void readViews(PlatformConfig& cfg) {
  std::vector<PortConfig> ports;
  cfg.getPorts(ports);
  for (size_t i = 0; i < ports.size() && i < kMaxViews; ++i) {
    const PortConfig& p = ports[i];
    (void)p.getType(), (void)p.getLabel(), (void)p.getAPN(), (void)p.getPortNum(), (void)p.getSlotNum();
    (void)p.isWireless(), (void)p.getMTU(), (void)p.isAssigned(cfg);
    const std::string root = p.getRootInterfaceName();
    require(root.empty() || p.isVLANParent(root));
    std::vector<IfConfig> ifs;
    p.getInterfaces(ifs);
    for (const IfConfig& f : ifs) {
      (void)f.getMTU(), (void)f.getVlanTag(), (void)f.getMacAddr();
      require(p.getInterface(f.getIfName()) != nullptr);
      require(cfg.findPortByIfName(f.getIfName()) != nullptr);
      (void)p.isVLAN(f.getIfName());
    }
  }
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  for (size_t i = 0; i < links.size() && i < kMaxViews; ++i) {
    const LinkConfig& l = links[i];
    (void)l.getID(), (void)l.getName(), (void)l.getPublicIP(), (void)l.getLMGroupID();
    require(l.getPriority() >= 0);
    (void)l.getBypass(), (void)l.getSNAT(), (void)l.getPublish(), (void)l.getSTP(), (void)l.isDisabled();
    require(l.relIndex(cfg) >= 1);
    (void)l.isCellular(cfg);
    std::vector<std::string> names;
    l.getIfNames(names);
    if (!l.getIfName().empty()) require(cfg.findLinkByIfName(l.getIfName()) != nullptr);
    std::vector<IPConfig> ips;
    l.getIPConfigs(ips);
    for (const IPConfig& ip : ips) (void)ip.getDNSStr(), (void)ip.getIPAddr(), (void)ip.getGateway();
    std::vector<Route> routes;
    l.getRoutes(routes);
  }
  require(cfg.getNextPortGroupID() >= 1);
  std::vector<std::string> lists;
  cfg.getCellularAPNs(lists);
  cfg.getCellularInterfaceNames(lists);
  (void)cfg.getVlanInterfaceMap();
  (void)cfg.haInterface();
}

void requireReportIsJson(const PlatformConfig& cfg) {
  std::unique_ptr<JsonNode> report(JsonUtil::parse(cfg.getErrors()));
  require(report != nullptr && report->asObject() != nullptr);
  require(*report == static_cast<const JsonNode&>(cfg.errorReport()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  PlatformConfig cfg;
  unsigned line = 0, column = 0;
  const bool placed = json_error_place(text, line, column);
  if (!cfg.load(text)) {
    require(cfg.asJson().isEmpty() && !cfg.isValid());
    // A text that does not parse has a place within it where it stops.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    require(placed && line >= 1 && line <= lines && column >= 1 && column <= text.size() + 1);
    return 0;
  }
  require(!placed);
  const std::string loaded = cfg.toString();
  const PlatformConfig original = cfg;

  const bool valid = cfg.validate();
  require(valid == cfg.errorReport().isEmpty() && valid == cfg.isValid());
  require(cfg.toString() == loaded);
  requireReportIsJson(cfg);
  readViews(cfg);

  std::vector<std::string> vlans;
  require(!PlatformConfig::portConfigChanged(cfg, original, vlans) && vlans.empty());
  for (const char* role : {"shared", "device", "ha", "span", "disabled"})
    require(!PlatformConfig::linkConfigChanged(cfg, original, role));
  require(!PlatformConfig::cellularConfigChanged(cfg, original));

  cfg.normalize();
  const std::string normalized = cfg.toString();
  require(!cfg.normalize() && cfg.toString() == normalized);
  cfg.sortPorts();
  const std::string sorted = cfg.toString();
  cfg.sortPorts();
  require(cfg.toString() == sorted);
  (void)cfg.validate();
  requireReportIsJson(cfg);

  (void)PlatformConfig::portConfigChanged(original, cfg, vlans);
  (void)PlatformConfig::linkConfigChanged(original, cfg, "shared");
  (void)PlatformConfig::cellularConfigChanged(original, cfg);

  // The overlay edit with the first link's own address text, whatever it holds.
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  if (!links.empty()) {
    std::vector<IPConfig> ips;
    links[0].getIPConfigs(ips);
    const std::string ifname = links[0].getIfName();
    if (!ips.empty()) (void)cfg.setOverlayIP(ifname, ips[0].getIPAddr());
    (void)cfg.setOverlayIP(ifname, "10.9.8.7/24");
  }
  readViews(cfg);
  return 0;
}
