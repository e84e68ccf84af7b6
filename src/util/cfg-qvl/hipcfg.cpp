/*
 * Serves the daemon's configuration calls without a plug-in instance. The host identity is derived
 * from the device key, and the port groups are requested from the agent over JSON-RPC and turned
 * into C records by hipcfg_parsePortGroups. hipcfg_init and hipcfg_close set and clear the shared
 * settings pointer and callback table. With no overlay model behind it, the policy check drops
 * frames and the websocket lookup returns an empty answer.
 */
#include "util/cfg-qvl/hipcfg.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cfg-qvl/HipdRequestQueue.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

constexpr const char* kLogUnit = "util/cfg-qvl/hipcfg";

namespace {
hip_conf* settingsRecord = nullptr;
hipcfg_callbacks callbackTable{};
constexpr long kAnswerWait = 10'000'000;

// A name that fits the record and is one plain path level.
bool copyName(char (&out)[16], const std::string& name, bool mayBeEmpty) {
  // An empty name is stored as such, and mayBeEmpty alone decides whether that is acceptable.
  if (name.empty()) {
    out[0] = '\0';
    return mayBeEmpty;
  }
  // The terminating zero must fit too, so 15 characters pass and 16 do not. A slash, "." or ".."
  // would make the name lead elsewhere once it is put into a path.
  if (name.size() >= sizeof out || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}
}  // namespace

int hipcfg_init(hip_conf* settings, const hipcfg_callbacks* callbacks) {
  fileutils_remove_file(DeviceUtils::getStatePath("ovl_info").c_str());
  // Only the pointer is kept, so the record has to live until hipcfg_close(). The callbacks are
  // copied, and the caller's table may go away after this call.
  settingsRecord = settings;
  if (settingsRecord != nullptr) settingsRecord->vantor_heartbeat_time = 10;
  callbackTable = callbacks ? *callbacks : hipcfg_callbacks{};
  return 0;
}

int hipcfg_start() {
  QVL_LOGF(QVL_LOGLEVEL_INFO, kLogUnit, "configuration plug-in started without the agent's message handler");
  return 0;
}

hipcfg_host_id* hipcfg_getMyHostId() {
  EVP_PKEY* key = CryptoUtils::getPrivateKey("", "");
  if (key == nullptr) return nullptr;
  auto* id = static_cast<hipcfg_host_id*>(std::calloc(1, sizeof(hipcfg_host_id)));
  // The null test comes first, so the HIT is never written through a failed allocation. Either
  // failure releases the key and the record; free() accepts null.
  if (id == nullptr || CryptoUtils::qvl_getHITFromPkey(key, id->hit) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLogUnit, "Error generating HIT");
    EVP_PKEY_free(key);
    std::free(id);
    return nullptr;
  }
  // From here the record owns the key, and hipcfg_freeHostId() releases both.
  id->key = key;
  // The LSI is computed from the HIT, so this has to follow the successful HIT step above.
  CryptoUtils::qvl_hit2lsi(id->lsi, id->hit);
  return id;
}

void hipcfg_freeHostId(hipcfg_host_id* id) {
  if (id == nullptr) return;
  // The key goes first, since its pointer is stored in the record freed next.
  EVP_PKEY_free(id->key);
  std::free(id);
}

void hipcfg_close() {
  settingsRecord = nullptr;
  callbackTable = hipcfg_callbacks{};
}

// Returns 0 with *array null for a missing, unparsable or not ready answer, and also when no group
// survives. One bad group does not spoil the rest: with ovl_id 5, 0 and 7 and good names, the
// result is 2 records, 5 and 7, in the answer's order.
int hipcfg_parsePortGroups(const char* answer, overlay_port_info** array) {
  *array = nullptr;
  if (answer == nullptr) return 0;
  JsonHash reply;
  if (!JsonUtil::parse(answer, reply) || !reply.getBoolValue("ready")) return 0;
  const JsonArray* groups = reply.getArrayValue("port_groups");
  if (groups == nullptr) return 0;
  std::vector<overlay_port_info> out;
  for (unsigned i = 0; i < groups->size(); ++i) {
    const auto* group = dynamic_cast<const JsonHash*>((*groups)[i]);
    if (group == nullptr) continue;
    overlay_port_info info{};
    // The agent's form of a port group. A whole number from 1 that fits a
    // link id; anything else is left out, not wrapped.
    const std::optional<long> id = group->getLongValue("ovl_id");
    // Accepts 1 to 4294967295; 4294967296 would become link id 0 in the cast below. The namespace
    // and the tap are required, the bridge may be empty. Names already copied when a later one
    // fails vanish with the local record.
    if (!id || *id < 1 || *id > long{UINT32_MAX} || !copyName(info.netns, group->getStringValue("ovl_ns"), false) ||
        !copyName(info.bridge, group->getStringValue("bridge_device"), true) ||
        !copyName(info.tap, group->getStringValue("tap_device"), false)) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kLogUnit, "port group %u left out: bad id or names", i);
      continue;
    }
    info.link_id = static_cast<uint32_t>(*id);
    info.l3_only = group->getBoolValue("l3_only") ? 1 : 0;
    info.bypass = group->getBoolValue("bypass") ? 1 : 0;
    out.push_back(info);
  }
  // Leaves *array null instead of handing out a zero-sized block.
  if (out.empty()) return 0;
  *array = static_cast<overlay_port_info*>(std::calloc(out.size(), sizeof(overlay_port_info)));
  if (*array == nullptr) return 0;
  std::memcpy(*array, out.data(), out.size() * sizeof(overlay_port_info));
  return static_cast<int>(out.size());
}

// Blocks until the agent answers or the wait runs out. Both outputs are cleared first, so each
// early return means no groups; neither pointer may be null.
void hipcfg_getOverlayPortInfo(overlay_port_info** array, int* count) {
  *array = nullptr;
  *count = 0;
  std::unique_ptr<JsonRpcClient> client(JsonRpcClient::getConnectedHipInstance(0));
  if (!client) return;
  const int id = client->sendRequest("get_port_groups", "{}");
  if (id < 0) return;
  std::unique_ptr<JsonRpcMessage> reply(client->receiveResult(id, kAnswerWait));
  if (!reply) return;
  const JsonHash* result = reply->getObjectValue("result");
  if (result == nullptr) return;
  *count = hipcfg_parsePortGroups(result->toString().c_str(), array);
}

HipdRequestQueue* hipcfg_getHipdRequestQueue() {
  // Never freed: the protocol thread may read it while the process ends.
  static HipdRequestQueue* const queue = new HipdRequestQueue;
  return queue;
}

void* hipcfg_get_instance() {
  return nullptr;
}

policy_check_result hipcfg_checkPacketPolicy2(void*, pkt_buf*, uint64_t) {
  policy_check_result result;
  // Clears the whole struct, so the caller reads no indeterminate field.
  std::memset(&result, 0, sizeof result);  // DROP
  return result;
}

// No plug-in, no overlay model: no peer has a websocket relay.
WebSocketPeerInfo hipcfg_getPeerWebSocketAddress(const in6_addr&) {
  return {};
}
