// Outside text for the link ping monitor: its definition (any JSON), its
// target list and a peer's cached "underlay_ips" (any JSON). A definition
// either makes a valid run or an invalid one; the targets expand to what
// the list, the link and the cache hold, never to an empty name.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/monitor/LMPingConfiguration.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/Monitorable.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

class Link : public Monitorable {
 public:
  Monitorable* clone() const override { return new Link(*this); }
  Monitorable* shallowClone() const override { return new Link(*this); }
  const std::string& getDeviceName() const override { return name_; }
  int getPriority() const override { return 0; }
  bool isCellular() const override { return false; }
  bool isWifi() const override { return false; }
  std::string toString() const override { return name_; }
  std::string label() const override { return name_; }

 private:
  std::string name_ = "eth0";
};

// No discovery: the manager's names are fixed.
class Run : public LMPingConfiguration {
 public:
  using LMPingConfiguration::LMPingConfiguration;
  using LMPingConfiguration::parseIPs;
  std::vector<std::string> managerServers() override { return {"b.mgr", "a.mgr"}; }
};

std::string nextPart(const std::string& text, size_t& at) {
  const size_t end = std::min(text.find('\n', at), text.size());
  std::string part = text.substr(at, end - at);
  at = end < text.size() ? end + 1 : end;
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  const std::string ips = nextPart(text, at);
  const std::string underlay = nextPart(text, at);
  const std::string definition = text.substr(at);

  std::unique_ptr<JsonNode> cached(JsonUtil::parse(underlay));
  JsonHash peer;
  if (cached) peer.add("underlay_ips", cached.release());
  M2Client::getInstance()->getCache()->update("peer:fz:attributes", peer, "m", false);

  std::unique_ptr<JsonNode> def(JsonUtil::parse(definition));
  Monitor monitor("lm_ping-eth0-1-v4", def ? def.get() : nullptr);
  Run run(&monitor, nullptr);
  if (run.isValid() && run.getLinkId().empty()) std::abort();

  Link link;
  link.getDnsServers(AF_INET) = {IPAddress("192.0.2.53")};
  link.setGateway(IPAddress("192.0.2.1"), AF_INET);
  std::vector<std::string> targets;
  run.parseIPs(ips + ",peer:fz", &link, targets);
  for (const std::string& t : targets)
    if (t.empty()) std::abort();
  run.updateMonitorResults(&link, &monitor);
  return 0;
}
