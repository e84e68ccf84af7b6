// The plug-in's services towards the agent around the manager: the signed
// address of the manager's access portal for this device, whether the
// agent's manager connection is up, and asking the agent to reconnect.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/MapClientFifoWriter.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

using plugin_detail::logsrc;

// Builds a signed portal address for this device and talks to the agent about its manager
// connection. figureLandingPageURI encodes a small JSON token, signs it, escapes both parts and
// hands the address to the event sink. The connection check opens its own RPC connection for one
// question, while the reconnect goes through the MapClientFifoWriter.
std::string base64(const unsigned char* bytes, size_t length) {
  std::ostringstream out;
  CryptoUtils::qvl_base64Encode(bytes, length, out);
  return out.str();
}

}  // namespace

void HipConfigPlugin::figureLandingPageURI() {
  // The clock counts microseconds and gmtime_r wants whole seconds.
  const time_t now = static_cast<time_t>(qvl::currentClock().wallTicks() / 1'000'000);
  struct tm parts {};
  gmtime_r(&now, &parts);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);

  std::ostringstream text;
  text << "{\"uid\":";
  // The uid goes through the JSON encoder, while the time stamp consists of digits and fixed
  // letters and can be written as it is.
  JsonUtil::encodeString(DeviceUtils::getQTF_UID(), text, true);
  text << ",\"ts\":\"" << stamp << "\"}";
  const std::string tokenText = text.str();
  // The signature below covers this base64 text, not the JSON inside it, so a verifier has to
  // check the text before decoding it.
  std::string token = base64(reinterpret_cast<const unsigned char*>(tokenText.data()), tokenText.size());

  unsigned char* signature = nullptr;
  size_t signatureLength = 0;
  // Without the device's signature the portal would refuse the token.
  if (!CryptoUtils::qvl_sign(reinterpret_cast<const unsigned char*>(token.data()), token.size(), signature,
                             signatureLength, "", "") ||
      signature == nullptr) {
    // The buffer belongs to this method even when signing failed halfway; free accepts null.
    std::free(signature);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "figureLandingPageURI: the device key cannot sign the token");
    return;
  }
  std::string sig = base64(signature, signatureLength);
  std::free(signature);

  // Escapes in place, and only after signing: base64 may hold '+', '/' and '=', which mean
  // something else in a query, and the signature is over the unescaped text.
  if (!DeviceUtils::escapeStringForURI(token) || !DeviceUtils::escapeStringForURI(sig)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "figureLandingPageURI: cannot escape the token for the URI");
    return;
  }
  const std::string uri =
      DeviceUtils::getDirigonBaseURL(false, 0) + "/access_portal?token=" + token + "&sig=" + sig;
  // Without a registered sink the address is simply dropped.
  if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->onLandingPageURI(uri);
}

// Answers true only when the agent replies with a result whose "connected" is true. No agent, a
// failed send, no reply in time and an error reply all give false, so false doesn't prove that the
// manager connection is down.
bool HipConfigPlugin::checkDirigonConnection() {
  std::unique_ptr<JsonRpcClient> connection = connectToAgent();
  if (!connection) return false;
  JsonRpcClient& client = *connection;
  const int id = client.sendRequest("map_connection_status", "{}");
  if (id < 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to send map_connection_status JSON-RPC message");
    client.disconnect();
    return false;
  }
  std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, 1'000'000));
  if (!reply) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "map_connection_status: failed to receive result")
        .add("req_id", id);
    client.disconnect();
    return false;
  }
  // Stays false for a reply that carries neither an error nor a result.
  bool connected = false;
  if (const JsonHash* error = reply->getObjectValue("error")) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "map_connection_status received error response")
        .add("err",
             error->getStringValue("message") + " (" + std::to_string(error->getIntValue("code")) + ")");
  } else if (const JsonHash* result = reply->getObjectValue("result")) {
    connected = result->getBoolValue("connected");
  }
  reply.reset();
  client.disconnect();
  return connected;
}

// The 1 is fixed and says nothing about whether the reconnect happened.
int HipConfigPlugin::reconnectDirigon() {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Reconnect Dirigon plugin");
  MapClientFifoWriter::getInstance()->reconnectDirigon();
  return 1;
}
