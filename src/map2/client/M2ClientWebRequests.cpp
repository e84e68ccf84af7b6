// Requests to the manager's web interface over the live connection's path
// and credentials, and the health log lines sent as manager requests.
#include <time.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using m2client_detail::logsrc;

namespace {

// The overlay port group's namespace, or false when there is no such group.
bool overlayNamespace(std::string& name) {
  // The lookup takes two steps, the group's number first and then the group itself. Only a
  // negative number means that there is no default overlay group; 0 is looked up like any other.
  const int id = PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getDefaultOverlayPortGroup)();
  if (id < 0) return false;
  std::shared_ptr<PortGroup> group;
  const bool found = PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getPortGroup)(id, group);
  // Both results are checked because the group is dereferenced next: a call that reports success
  // but leaves the pointer empty also counts as no group.
  if (!found || !group) return false;
  name = group->getNamespace();
  return true;
}

// The client key's members: the key file is encrypted under the pass
// phrase the keystore itself uses, or held by the keystore's engine.
void addClientKey(JsonHash& request) {
  // The keystore object is held only for this call, so the request gets plain strings read from it
  // and no pointer into it.
  std::unique_ptr<Keystore> keystore(KeystoreFactory::getActiveKeystore());
  if (!keystore) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "No active keystore for the client key");
    return;
  }
  // The engine name decides which single member goes in: with no engine the request carries the
  // pass phrase, with one it carries the engine's name and no pass phrase. The key URI is added in
  // both cases.
  const std::string engine = keystore->getOpensslEngineName();
  if (engine.empty())
    request.add("keypasswd", DeviceUtils::getKeystorePassword());
  else
    request.add("sslengine", engine);
  request.add("sslkey", keystore->getOpensslKeyURI(DeviceUtils::getMapPrivateKeyFilename()));
}

}  // namespace

// Runs all connection checks before anything is built, then fills one of two shapes: plain http
// inside the overlay namespace for a HIP connection, https with certificate settings otherwise.
// The caller owns the returned hash; null means that no usable request could be made, and the
// reason is in the log.
JsonHash* M2Client::makeAuthenticatedCurlConfig(const std::string& path) {
  if (connection == nullptr || !connection->isConnectedWithSession()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN,
            "M2Client::makeAuthenticatedCurlConfig() - not connected to Dirigon");
    return nullptr;
  }
  // The address only shows that the connection has a local end. What the request uses is the
  // interface name filled in by the same call.
  IPAddress local;
  std::string interfaceName;
  connection->getLocalAddress(local, interfaceName, false);
  if (!local.isValid()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "No active Dirigon connection info available");
    return nullptr;
  }
  const SockAddr peer = connection->getConnectedAddress();
  if (!peer.isValid()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "No remote Dirigon connection IP available");
    return nullptr;
  }
  // The URLs below are made from the peer's text form, and a unix socket has no host and port to
  // put there.
  if (peer.addressFamily() == AF_UNIX) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Curl Dirigon connection via local unix socket not supported");
    return nullptr;
  }

  auto request = std::make_unique<JsonHash>();
  // In curl's syntax "if!" marks the rest as an interface name, so "eth0" goes in as "if!eth0" and
  // is not tried as a host name. A missing name is only logged; the request then carries no
  // interface.
  if (interfaceName.empty())
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "No active Dirigon connection interface set");
  else
    request->add("interface", "if!" + interfaceName);

  const std::string cookie = connection->getSessionCookie();
  const std::string certPath = DeviceUtils::getMapDeviceCertPath();
  // A session cookie wins over the device certificate, which counts only when the cookie is empty
  // and the file exists. With neither, the cookie headers are still sent, the cookie one with an
  // empty value.
  const bool useCert = cookie.empty() && FileUtils::fileExists(certPath);
  auto* headers = new JsonArray;
  headers->push_back("X-QVL-Proxy: 1");
  if (!useCert) {
    IPAddress hit;
    CryptoUtils::qvl_getHITFromPrivkey(hit);
    headers->push_back("X-QVL-Cookie: " + cookie);
    headers->push_back("x-hit: " + (hit.isValid() ? hit.toString() : std::string()));
  }
  request->add("headers", headers);

  std::ostringstream peerText;
  peerText << peer;
  if (connection->isHipConnection()) {
    request->add("url", "http://" + peerText.str() + path);
    std::string netns;
    // Without the namespace the request is given up, and the unique_ptr frees what was built so
    // far, headers included.
    if (!overlayNamespace(netns)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Could not determine overlay PG for Curl connection over HIP ");
      return nullptr;
    }
    request->add("netns", netns);
    return request.release();
  }
  request->add("url", "https://" + peerText.str() + path);
  request->add("ssl_verifypeer", true);
  request->add("ssl_verifyhost", false);
  request->add("ssl_ciphers", "TLSv1.2@SECLEVEL=0");
  // Follows the same flag as the headers above, so a request carries either the cookie headers or
  // the certificate and its key.
  if (useCert) {
    request->add("sslcert", certPath);
    addClientKey(*request);
  }
  request->add("ca_path", DeviceUtils::getConfigPath("ca-certs"));
  return request.release();
}

// Wraps one log line in a JSON array and publishes its text. The caller's key names the member
// that holds the message, and an empty level is sent as "info".
void M2Client::sendHealthLogMessage(const std::string& text, const std::string& key,
                                    const std::string& level) {
  const long now = current_time_usec1970();
  // Splits the microsecond clock: 90'000'250'000 gives 90'000 whole seconds for the date text and
  // 250'000 left over, which ends the time stamp as ".250000000".
  const time_t seconds = static_cast<time_t>(now / 1'000'000);
  struct tm fields {};
  OSUtils::qvlGmtime_r(&seconds, &fields);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &fields);
  // Nanoseconds as a plain number: 5 microseconds give ".5000".
  const std::string ts = std::string(stamp) + "." + std::to_string((now % 1'000'000) * 1000);

  auto* line = new JsonHash;
  line->add("ts", ts);
  line->add("level", level.empty() ? std::string("info") : level);
  line->add(key, text);
  JsonArray lines;
  lines.push_back(line);
  publishYrdRequest(lines.toString(), "health_data", QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
}
