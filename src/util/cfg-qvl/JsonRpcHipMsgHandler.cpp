// The plug-in's local JSON-RPC methods. Results are put together as text
// with the members and blanks the shell's commands read; every text taken
// from the manager's data goes through the JSON string encoder, so a name
// with a quote or a backslash still gives valid JSON.
#include "util/cfg-qvl/JsonRpcHipMsgHandler.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/PolicyCache.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

// These namespace-scope objects tie each method name to its handler during static initialisation,
// so no registration call is needed. The handlers are static functions, so a binding works without
// the instance from getInstance.
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_clear_policy_cache("clear_policy_cache",
                                                                     JsonRpcHipMsgHandler::clearPolicyCache);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_dump_policy_cache("dump_policy_cache",
                                                                    JsonRpcHipMsgHandler::dumpPolicyCache);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_dump_resolved_devices(
    "dump_resolved_devices", JsonRpcHipMsgHandler::dumpResolvedDevices);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_dump_known_macs("dump_known_macs",
                                                                  JsonRpcHipMsgHandler::dumpKnownMacs);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_tunnel("tunnel", JsonRpcHipMsgHandler::tunnel);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_peer("peer", JsonRpcHipMsgHandler::peer);

JsonRpcHipMsgHandler* JsonRpcHipMsgHandler::instance = nullptr;

namespace {

using plugin_detail::logsrc;

}  // namespace

// call_once makes the first caller create the handler while concurrent callers wait, so all get
// the same object. Nothing here deletes it.
JsonRpcHipMsgHandler* JsonRpcHipMsgHandler::getInstance() {
  static std::once_flag once;
  std::call_once(once, [] { instance = new JsonRpcHipMsgHandler(); });
  return instance;
}

// The braces are written here, so the plug-in's clearPolicyCache has to write only the members
// between them.
void JsonRpcHipMsgHandler::clearPolicyCache(JsonRpcMessage* request) {
  std::ostringstream out;
  out << '{';
  HipConfigPlugin::getInstance()->clearPolicyCache(static_cast<std::ostream&>(out));
  out << '}';
  request->replyResult(out.str());
}

// Two modes: with a "write_to_file" name the dump goes to that file and the reply is just a ready
// flag; without one the whole cache is returned in the reply.
void JsonRpcHipMsgHandler::dumpPolicyCache(JsonRpcMessage* request) {
  std::string name;
  if (const JsonHash* params = request->getObjectValue("params")) {
    name = params->getStringValue("write_to_file");
    // Trimming comes before the empty test, so a name of blanks only counts as no name and gives
    // the inline dump.
    string_trim(name);
  }
  HipConfigPlugin* plugin = HipConfigPlugin::getInstance();
  std::ostringstream out;
  if (!name.empty()) {
    // Anything but one plain name could leave the state folder.
    if (!PolicyCache::isPlainFileName(name)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "JsonRpcHipMsgHandler() invalid file name")
          .add("method", request->getMessageMethod())
          .add("name", name);
      request->replyError(kInvalidParams, "invalid file name");
      return;
    }
    plugin->dumpPolicyCache(out, true, name);
    request->replyResult("{\"ready\":true}");
    return;
  }
  out << "{\"policy_cache\": ";
  plugin->dumpPolicyCache(out, false, "");
  out << '}';
  request->replyResult(out.str());
}

// Builds one object with a member per bypass host, each an array of its resolved addresses as
// strings. If the callback is not run, the reply is an empty object.
void JsonRpcHipMsgHandler::dumpResolvedDevices(JsonRpcMessage* request) {
  std::ostringstream out;
  out << '{';
  HipConfigPlugin::getInstance()->getVantorConfig([&out](const std::shared_ptr<M2OverlayConfig>& config) {
    // The comma goes before each entry except the first, which keeps the JSON valid for zero, one
    // or many hosts; firstAddress does the same within a host's array.
    bool firstHost = true;
    for (const auto& [name, host] : config->bypassHosts) {
      if (!firstHost) out << ',';
      firstHost = false;
      JsonUtil::encodeString(name, out, true);
      out << ":[";
      bool firstAddress = true;
      // A name with a null host still appears, with an empty array.
      if (host) {
        for (const IPAddress& address : host->resolvedIPs) {
          if (!firstAddress) out << ',';
          firstAddress = false;
          JsonUtil::encodeString(address.toString(), out, true);
        }
      }
      out << ']';
    }
  });
  out << '}';
  request->replyResult(out.str());
}

void JsonRpcHipMsgHandler::dumpKnownMacs(JsonRpcMessage* request) {
  std::ostringstream out;
  out << "{\"known_macs\": ";
  // Written straight after the key, so macAddressesToJson must produce one complete JSON value,
  // even when no address is known.
  HipConfigPlugin::getInstance()->macAddressesToJson(out);
  out << '}';
  request->replyResult(out.str());
}

// Missing params or a command other than "search" is not an error: the reply is then an empty
// "peers" array with "num_peers" 0.
void JsonRpcHipMsgHandler::peer(JsonRpcMessage* request) {
  std::ostringstream out;
  out << "{\"peers\":[";
  int count = 0;
  const JsonHash* params = request->getObjectValue("params");
  if (params != nullptr && params->getStringValue("command") == "search")
    count = HipConfigPlugin::getInstance()->searchPeers(params->getStringValue("search"), out);
  // The count follows the array because it is known only after searchPeers has written its matches
  // to the stream.
  out << "],\"num_peers\":" << count << '}';
  request->replyResult(out.str());
}

// Checks the command, builds a request for the protocol thread and queues it. Only "has_tunnels"
// is answered directly. A success reply means the request was queued, not that the protocol thread
// has acted on it.
void JsonRpcHipMsgHandler::tunnel(JsonRpcMessage* request) {
  JsonHash* params = request->getObjectValue("params");
  if (params == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "JsonRpcHipMsgHandler() missing params")
        .add("method", request->getMessageMethod())
        .add("msg", request->toString());
    request->replyError(kInvalidParams, "missing required parameters");
    return;
  }
  const std::string command = params->getStringValue("command");
  auto queued = std::make_unique<JsonHash>();
  std::string label;
  if (command == "open" || command == "probe" || command == "close" || command == "rekey") {
    queued->add("cmd", command);
    // For example, "open" is answered with the response "open_tunnels".
    label = command + "_tunnels";
  } else if (command == "has_tunnels") {
    const bool up = HipConfigPlugin::getInstance()->hasTunnels(params->getBoolValue("ignore_uauth"));
    request->replyResult(up ? "{\"has_tunnels\":true}" : "{\"has_tunnels\":false}");
    return;
  } else if (command == "readdress") {
    queued->add("cmd", command);
    // Members are passed on only if present; an absent one is left out of the queued request
    // without an error here.
    for (const char* member : {"peer_hit", "ip", "ifindex"}) {
      if (JsonNode* value = params->take(member)) queued->add(member, value);
    }
    label = "readdress tunnel";
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "JsonRpcHipMsgHandler() missing command")
        .add("method", request->getMessageMethod())
        .add("msg", request->toString());
    request->replyError(kInvalidParams, "missing required command parameter");
    return;
  }
  // Probes are left out of this info-level log line.
  if (command != "probe")
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Tunnel request received").add("command", command);
  // Applies to every queued command, "readdress" included, and renames the member from "peer_hits"
  // to "hits".
  if (JsonNode* hits = params->take("peer_hits")) queued->add("hits", hits);
  // On failure the caller gets an error instead of a wait. The unique_ptr frees whatever it still
  // holds on return.
  if (!HipConfigPlugin::getInstance()->enqueueHipdRequest(queued)) {
    request->replyError(kInternalError, "unable to enqueue request");
    return;
  }
  std::string result = "{\"response\":";
  std::ostringstream encoded;
  JsonUtil::encodeString(label, encoded, true);
  result += encoded.str() + "}";
  request->replyResult(result);
}
