/*
 * Turns each operation into one message and passes it to the inherited sendMessage. Short commands
 * are built as text with MessageLine, while sendConfig builds a JsonMessage tree. Lists are
 * written by hand as JSON text and embedded through json(), so each function must itself get
 * commas, brackets and quoting right. Apart from the single instance, no state is kept here
 * between calls.
 */
#include "map2/client/HipConfigFifoWriter.h"

#include <memory>
#include <sstream>

#include "map2/client/ClientLog.h"
#include "vantor-common/msg/MessageLine.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using m2client_detail::logsrc;

// Callers insert the result straight after a colon or comma and add no quotes, so the encoded text
// has to bring its own.
std::string quoted(const std::string& text) {
  std::ostringstream out;
  JsonUtil::encodeString(text, out, true);
  return out.str();
}

}  // namespace

HipConfigFifoWriter HipConfigFifoWriter::instance;

HipConfigFifoWriter* HipConfigFifoWriter::getInstance() {
  return &instance;
}

void HipConfigFifoWriter::sendConfig(const JsonNode* config, const std::string& type) {
  // The null test comes before clone, and a null pointer travels on to the other overload, which
  // turns it into an empty object.
  sendConfig(std::unique_ptr<JsonNode>(config == nullptr ? nullptr : config->clone()), type);
}

// The plug-in runs in this process: the whole configuration goes over as a
// tree. Written as a line it would be held as text and as the tree the
// plug-in parses from it.
void HipConfigFifoWriter::sendConfig(std::unique_ptr<JsonNode> config, const std::string& type) {
  auto message = std::make_unique<JsonMessage>(R"({"msg":"config"})");
  message->add("type", type);
  // The release gives up this function's ownership, so the message carries the very tree the
  // caller passed in, without a second copy.
  message->add("config", config != nullptr ? config.release() : new JsonHash);
  sendMessage(std::move(message));
}

void HipConfigFifoWriter::getUnderlayIP() {
  sendMessage(MessageLine("get underlay ip").str(), false);
}

// M2Client::handleManaged calls this when a managed device becomes unmanaged.
void HipConfigFifoWriter::resetConfig() {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "resetting HIP configuration");
  sendMessage(MessageLine("reset config").str(), false);
}

void HipConfigFifoWriter::yrdVersion(const std::string& version) {
  sendMessage(MessageLine("yrd_version").text("version", version).str(), false);
}

void HipConfigFifoWriter::setTransform(const std::string& transform, bool reboot) {
  sendMessage(MessageLine("esp_encryption").text("transform", transform).boolean("reboot", reboot).str(),
              false);
}

void HipConfigFifoWriter::setRelayEnabled(bool enabled) {
  sendMessage(MessageLine("set_relay_enabled").boolean("enabled", enabled).str(), false);
}

void HipConfigFifoWriter::setHAMode(bool active) {
  sendMessage(MessageLine("ha_mode").boolean("active", active).str(), false);
}

// A message of its own with an "op" member, separate from the "ha_mode" message that setHAMode
// sends.
void HipConfigFifoWriter::deactivateHAConfig() {
  sendMessage(MessageLine("ha config").text("op", "deactivate").str(), false);
}

void HipConfigFifoWriter::setUAuthState(bool enabled) {
  sendMessage(MessageLine("user_auth").boolean("enabled", enabled).str(), false);
}

void HipConfigFifoWriter::updateCurrentUAuthToken(const std::string& tokenJson) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "UAUTH HipConfigFifoWriter::updateCurrentUAuthToken");
  // The caller's text is embedded as JSON: only a whole object goes in, as
  // the JSON model writes it, so nothing after it can add members.
  std::unique_ptr<JsonNode> token(JsonUtil::parse(tokenJson));
  // Text that does not parse and valid JSON of another kind, such as [1], both stop here. The log
  // line leaves the token's text out.
  if (token == nullptr || dynamic_cast<const JsonHash*>(token.get()) == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "user token is not a JSON object, not sent");
    return;
  }
  sendMessage(MessageLine("user_auth_token").json("data", token->toString()).str(), false);
}

void HipConfigFifoWriter::sendHipPortChange(int port) {
  sendMessage(MessageLine("set_hip_port").integer("portnum", port).str(), false);
}

void HipConfigFifoWriter::configureLsiPrefix(const std::string& prefix) {
  sendMessage(MessageLine("lsi_prefix").text("lsi_prefix", prefix).str(), false);
}

void HipConfigFifoWriter::selectUnderlay(const JsonArray& selected) {
  const std::string list = selected.toString();
  const bool taken = sendMessage(MessageLine("select_underlay").json("selected", list).str(), false);
  // Whether the daemon's side received the selection shows nowhere else:
  // without its configuration plug-in nothing takes the line.
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "select_underlay to the daemon")
      .add("selected", list)
      .addBool("taken", taken);
}

void HipConfigFifoWriter::timeDrift(int secs) {
  sendMessage(MessageLine("time_drift").integer("secs", secs).str(), false);
}

void HipConfigFifoWriter::bridgeUp(const JsonNode& portGroup) {
  // The member is a list even for one group, so the object is wrapped: {"id":3} goes out as
  // [{"id":3}].
  sendMessage(MessageLine("bridge_up").json("port_groups", "[" + portGroup.toString() + "]").str(), false);
}

int64_t HipConfigFifoWriter::defaultBypassId(const PlatformConfig& platform) {
  const JsonArray* links = platform.getLinks();
  if (links == nullptr) return -1;
  const JsonHash* chosen = nullptr;
  for (unsigned i = 0; i < links->size(); ++i) {
    const auto* link = dynamic_cast<const JsonHash*>((*links)[i]);
    // Entries that are not objects are passed over like disabled links.
    if (link == nullptr || link->getBoolValue("disabled")) continue;
    if (link->getStringValue("role") != "shared" || !link->getBoolValue("bypass")) continue;
    // The strict comparison keeps the earlier link on a tie: priorities 20, 10, 10 choose the
    // second link.
    if (chosen == nullptr || link->getIntValue("priority") < chosen->getIntValue("priority")) chosen = link;
  }
  if (chosen == nullptr) return -1;
  // The choice is made by priority alone. If the chosen link has no id the answer is -1, even when
  // another candidate has one.
  return chosen->getLongValue("id").value_or(-1);
}

// Builds one object per device prefix. A bypass device in groups 4 and 7 gives
// {"ip":...,"bypass":true,"groups":[4,7]}; for other devices the "bypass" member is left out
// rather than sent as false. With no devices the map is [].
void HipConfigFifoWriter::portGroupMapping(const IPTrie<DeviceMappingInfo>& devices,
                                           const PlatformConfig* platform) {
  std::ostringstream map;
  map << '[';
  bool first = true;
  for (const auto& [prefix, info] : devices) {
    if (!first) map << ',';
    first = false;
    map << "{\"ip\":" << quoted(prefix.toString());
    if (info.bypass) map << ",\"bypass\":true";
    map << ",\"groups\":[";
    for (size_t i = 0; i < info.port_groups.size(); ++i) map << (i ? "," : "") << info.port_groups[i];
    map << "]}";
  }
  map << ']';
  MessageLine line("port_group_mapping");
  line.json("map", map.str());
  if (platform != nullptr && platform->isValid()) {
    const int64_t id = defaultBypassId(*platform);
    // A result of -1 means no default link, and then the member is left out of the message
    // altogether.
    if (id >= 0) line.integer("default_bypass_id", id);
  }
  sendMessage(line.str(), false);
}

void HipConfigFifoWriter::dumpPolicyCache() {
  sendMessage(MessageLine("dump_cache").str(), false);
}

void HipConfigFifoWriter::changeMasterInterface(const std::string& interface) {
  sendMessage(MessageLine("change_master_interface").text("interface", interface).str(), false);
}

void HipConfigFifoWriter::requestLandingPageURI() {
  sendMessage(MessageLine("request_landing_page_uri").str(), false);
}

// The pairs (1,2) and (3,4) become [[1,2],[3,4]], and an empty vector becomes []. The order inside
// a pair is kept.
void HipConfigFifoWriter::dhcpPassthrough(const std::vector<std::pair<int, int>>& pairs) {
  std::ostringstream array;
  array << '[';
  for (size_t i = 0; i < pairs.size(); ++i)
    array << (i ? "," : "") << '[' << pairs[i].first << ',' << pairs[i].second << ']';
  array << ']';
  sendMessage(MessageLine("dhcp_passthrough").json("allowed_pg_pairs", array.str()).str(), false);
}

void HipConfigFifoWriter::dscpPassthrough(bool enabled) {
  sendMessage(MessageLine("dscp_passthrough").boolean("enabled", enabled).str(), false);
}

// The set yields each address once and in its sort order, whatever order the caller added them in.
// An empty set still sends a message, with "ips" as [].
void HipConfigFifoWriter::resolvedIP(const std::string& name, const std::set<IPAddress>& ips, bool add) {
  std::ostringstream array;
  array << '[';
  bool first = true;
  for (const IPAddress& ip : ips) {
    array << (first ? "" : ",") << quoted(ip.toString());
    first = false;
  }
  array << ']';
  sendMessage(
      MessageLine("resolved_ip").text("name", name).boolean("add", add).json("ips", array.str()).str(),
      false);
}

// The message name goes out exactly as spelled here, in mixed case unlike its neighbours.
void HipConfigFifoWriter::checkPerTunnelDNS() {
  sendMessage(MessageLine("checkPerTunnelDNS").str(), false);
}

void HipConfigFifoWriter::reset_dns() {
  sendMessage(MessageLine("reset_dns").str(), false);
}

void HipConfigFifoWriter::reconnect_dirigon() {
  sendMessage(MessageLine("reconnect_dirigon").str(), false);
}

// The id is passed on as given, without a range check.
void HipConfigFifoWriter::activateBypassGateway(int64_t peerId) {
  sendMessage(MessageLine("bypass_gw").integer("peer_id", peerId).str(), false);
}
