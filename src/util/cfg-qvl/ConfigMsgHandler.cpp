/*
 * Dispatches each JSON message by its "msg" string to the plug-in, and lets the plug-in check
 * afterwards whether its configuration needs saving. Messages arrive one at a time through
 * handle(), and idle() does the same save check between them. Only the process-wide instance
 * registers itself as the destination of the agent's messages; one built for a given plug-in does
 * not. Unknown names and malformed DHCP lists are logged and do not stop the handler.
 */
#include "util/cfg-qvl/ConfigMsgHandler.h"

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/os/HeapTrim.h"

namespace {

using plugin_detail::logsrc;

void logUnsupported(const JsonMessage& message) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "ConfigMsgHandler() received unsupported message")
      .add("msg", message.toString());
}

void logMalformedDhcp(const JsonMessage& message) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "ConfigMsgHandler() received malformed dhcp_passthrough message")
      .add("msg", message.toString());
}

// A member read as the JSON model reads an int: -1 when it is no number.
int intOf(const JsonNode* node) {
  const JsonNum* num = node == nullptr ? nullptr : node->asNumValue();
  return num == nullptr ? -1 : num->intValue();
}

}  // namespace

ConfigMsgHandler* ConfigMsgHandler::getInstance() {
  // A static pointer instead of a static object keeps the destructor, and with it stop(), from
  // running at process exit. The language guarantees that concurrent first calls build one
  // instance.
  static ConfigMsgHandler* const instance = new ConfigMsgHandler(Process{});
  return instance;
}

ConfigMsgHandler::ConfigMsgHandler(Process)
    : MessageHandler<JsonMessage>("plugin-mh"), plugin_(*HipConfigPlugin::getInstance()) {
  // Registered in the constructor's body, when the base class and plugin_ are already set up,
  // because other threads can use the pointer from here on.
  HipConfigMsgDirectWriter::setConfigMsgHandler(this);
}

ConfigMsgHandler::ConfigMsgHandler(HipConfigPlugin& plugin)
    : MessageHandler<JsonMessage>("plugin-mh"), plugin_(plugin) {}

// stop() belongs here and not only in a base class: handle() and idle() are virtual and use
// plugin_, and calls no longer reach them once this destructor has finished.
ConfigMsgHandler::~ConfigMsgHandler() {
  stop();
}

void ConfigMsgHandler::idle() {
  plugin_.checkSaveConfig();
  // The configurations just handled, and the models they replaced, are
  // freed by now.
  qvl::giveBackFreeHeap();
}

// Collects the allowed pairs into a set and hands it over whole. A missing array leaves the
// plug-in's setting alone, whereas an empty array passes an empty set. Order within a pair counts
// and duplicates collapse: [[1,2],[1,2],[2,1],[3]] gives (1,2) and (2,1), plus one warning for
// [3].
void ConfigMsgHandler::dhcpPassthrough(const JsonMessage& message) {
  const JsonArray* pairs = message.getArrayValue("allowed_pg_pairs");
  if (pairs == nullptr) {
    logMalformedDhcp(message);
    return;
  }
  std::set<std::pair<int, int>> allowed;
  for (unsigned i = 0; i < pairs->size(); ++i) {
    // The cast gives null for a null element as well as for one that is not an array, so both
    // count as malformed.
    const auto* pair = dynamic_cast<const JsonArray*>((*pairs)[i]);
    if (pair == nullptr || pair->size() != 2) {
      logMalformedDhcp(message);
      // Only the bad pair is dropped; the valid ones around it still reach the plug-in.
      continue;
    }
    allowed.emplace(intOf((*pair)[0]), intOf((*pair)[1]));
  }
  plugin_.setDhcpPassthrough(allowed);
}

// The names are compared in turn and at most one branch runs. The empty branches are deliberate
// entries in the chain: without them "get underlay ip" and "time_drift" would fall through to the
// last branch and be logged as unsupported.
void ConfigMsgHandler::handle(JsonMessage* message) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "ConfigMsgHandler").add("msg", message->toString());
  const std::string name = message->getStringValue("msg");
  if (name == "config") {
    const std::string& type = message->getStringValue("type");
    const JsonNode* config = message->getObjectValue("config");
    // A whole configuration first goes to updateM2Config and is then applied with the flag true.
    // Any other type, a missing one included, is applied as a delta with the flag false.
    if (type == "initial" || type == "full") {
      plugin_.updateM2Config(config);
      plugin_.handleDeltaConfig(config, true);
    } else {
      plugin_.handleDeltaConfig(config, false);
    }
  } else if (name == "get underlay ip") {
  } else if (name == "select_underlay") {
    const JsonArray* selected = message->getArrayValue("selected");
    // An absent or empty selection is ignored, so the plug-in keeps the underlay it has.
    if (selected != nullptr && selected->size() > 0) plugin_.selectUnderlay(*selected);
  } else if (name == "reset config") {
    plugin_.resetConfig();
  } else if (name == "ha config") {
    if (message->getStringValue("op") == "deactivate") {
      plugin_.deactivateHAConfig(message->getStringValue("primary"));
    } else {
      logUnsupported(*message);
    }
  } else if (name == "ha_mode") {
    plugin_.setHAMode(message->getBoolValue("active"));
  } else if (name == "hello") {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "ConfigMsgHandler: received message").add("name", "hello");
  } else if (name == "user_auth_token") {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "UAUTH Updating user token..");
    if (const JsonHash* data = message->getObjectValue("data")) {
      plugin_.updateCurrentUAuthToken(*data);
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "No token data found in user_auth_token");
    }
  } else if (name == "set_relay_enabled") {
    const bool enabled = message->getBoolValue("enabled");
    if (plugin_.setRelayEnabled(enabled))
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "relay enabled changed to").add("relay_enabled", enabled);
  } else if (name == "set_hip_port") {
    // The port travels as decimal text, and the daemon is restarted only when the plug-in returns
    // true for it.
    if (plugin_.setHIPPortConfig(std::to_string(message->getIntValue("portnum")))) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Hip port options are changed, HIP will be restarted");
      plugin_.restartDaemon();
    }
  } else if (name == "lsi_prefix") {
    plugin_.setLSIPrefix(message->getStringValue("lsi_prefix"));
  } else if (name == "bridge_up") {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "deprecated bridge_up message received");
  } else if (name == "port_group_mapping") {
    plugin_.portGroupMapping(*message);
  } else if (name == "yrd_version") {
    plugin_.yrdVersion(message->getStringValue("version"));
  } else if (name == "bypass_gw") {
    // A message without a peer_id passes -1 to the plug-in.
    plugin_.replaceBypassGateway(message->getLongValue("peer_id").value_or(-1));
  } else if (name == "esp_encryption") {
    plugin_.setTransform(message->getStringValue("transform"));
  } else if (name == "dhcp_passthrough") {
    dhcpPassthrough(*message);
  } else if (name == "dscp_passthrough") {
    plugin_.setDscpPassthrough(message->getBoolValue("enabled"));
  } else if (name == "clear_cache") {
    plugin_.clearPolicyCache("handle");
  } else if (name == "dump_cache") {
    // The dump needs a stream to write to, but nobody reads this one; the file name in the message
    // is the part that matters here.
    std::ostringstream discarded;
    plugin_.dumpPolicyCache(discarded, true, message->getStringValue("write_to_file"));
  } else if (name == "resolved_ip") {
    if (const JsonArray* ips = message->getArrayValue("ips")) {
      std::vector<IPAddress> addresses;
      addresses.reserve(ips->size());
      for (unsigned i = 0; i < ips->size(); ++i) {
        const JsonNode* ip = (*ips)[i];
        // A null element becomes an address built from an empty string instead of being skipped,
        // so three elements always give three addresses.
        addresses.emplace_back(ip == nullptr ? std::string() : ip->getValue());
      }
      plugin_.addRemoveResolvedIP(message->getStringValue("name"), addresses, message->getBoolValue("add"));
    }
  } else if (name == "hipd_request") {
    const std::string& request = message->getStringValue("request");
    if (request != "rekey_tunnels") {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "ConfigMsgHandler() received unsupported hipd request")
          .add("request", request);
      // Leaves before the save check at the end of the method, unlike the other branches.
      return;
    }
    // This route queues {"cmd": "rekey"} as a daemon request, while a message named
    // "rekey_tunnels" calls the plug-in's rekeyTunnels() directly.
    auto rekey = std::make_unique<JsonHash>();
    rekey->add("cmd", "rekey");
    plugin_.enqueueHipdRequest(rekey);  // one the queue did not take goes with `rekey`
  } else if (name == "time_drift") {
  } else if (name == "rekey_tunnels") {
    plugin_.rekeyTunnels();
  } else if (name == "check_policy") {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "check_policy: not implemented");
  } else if (name == "checkPerTunnelDNS") {
    plugin_.checkApplyPerTunnelDNS(false);
  } else if (name == "reset_dns") {
    plugin_.resetCleartextDns();
  } else if (name == "change_master_interface") {
    plugin_.changeMasterInterface(message->getStringValue("interface"));
  } else if (name == "request_landing_page_uri") {
    plugin_.figureLandingPageURI();
  } else {
    logUnsupported(*message);
  }
  // Checking after each message as well as in idle() means that a steady stream of messages does
  // not hold back a save.
  plugin_.checkSaveConfig();
}

// The first call also creates and registers the handler, but does not start its thread.
void* c_configmsghandler_getinstance() {
  return ConfigMsgHandler::getInstance();
}
