// Manager JSON through the client's update, subscribe-reply and get-reply
// handlers. The first byte picks the handler; the rest is a JSON object
// whose "request" and "reply" members are the sent message and its status
// reply (for an update, the object itself is the message). No crash, no
// leak; a fetch that got its reply is no longer outstanding; and every key
// file written carries the key whose HIT names it.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

M2Client& client() {
  static M2Client* made = [] {
    const std::string& dir = fuzzWorkFolder("m2client_json");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    ::setenv("QVL_LOCK_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    return new M2Client([](M2Client* self) { return new M2Connection(self); });
  }();
  return *made;
}

// A message of `type` carrying a copy of `member` of the input (an empty
// object when it has none).
std::unique_ptr<M2Message> messageOf(M2MessageType type, const JsonHash& input, const char* member) {
  const JsonHash* given = input.getObjectValue(member);
  return std::make_unique<M2Message>(type, std::string_view("7"), std::string_view("s"),
                                     given != nullptr ? given->clone() : new JsonHash);
}

// Key files are only ever written with the key their name stands for.
void checkKeyFiles() {
  const std::string folder = DeviceUtils::getConfigPath("peer_public_keys");
  FileUtils::DirectoryContents contents(folder);
  for (int i = 0; i < contents.files.size(); ++i) {
    const std::string& name = contents.files.fetch(i);
    if (name.find('.') != std::string::npos) std::abort();  // a temporary file left behind
    std::string pem;
    in6_addr hit;
    if (!DeviceUtils::readFile1(folder + "/" + name, pem) ||
        CryptoUtils::qvl_getHITFromPubkey(pem, hit) < 0 ||
        M2Utils::makePeerPublicKeyFilename(IPAddress(hit).toString()) != name)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  M2Client& c = client();
  if (size < 1) return 0;
  const uint8_t pick = data[0] % 4;
  JsonHash input;
  if (!JsonUtil::parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), input)) return 0;

  M2::M2SubscriptionTracker& tracker = *c.getSubscriptionTracker();
  switch (pick) {
    case 0:
      c.handleUpdate(&input);
      break;
    case 1: {
      auto request = messageOf(M2_SUBSCRIBE, input, "request");
      auto reply = messageOf(M2_STATUS, input, "reply");
      c.handleSubscriptionStatus(reply.get(), input.getBoolValue("no_request") ? nullptr : request.get(),
                                 input.getBoolValue("partial"));
      break;
    }
    default: {
      const bool fromCert = pick == 3;
      auto request = messageOf(M2_GET, input, "request");
      auto reply = messageOf(M2_STATUS, input, "reply");
      const std::string channel = request->getJson()->getStringValue("channel");
      const std::string key = request->getJson()->getStringValue("key");
      const std::string path = channel == "certificates::attributes" && !fromCert
                                   ? DeviceUtils::getConfigPath("rvmp.pem")
                                   : M2Utils::makePeerPublicKeyPath(key);
      const std::string entry = channel + "/" + key;
      tracker.setSubscriptionStatus(entry, M2::SubscribeSent);
      int done = 0;
      c.handleGetPubkeyOrCert(reply.get(), request.get(), fromCert, path, [&done] { ++done; });
      if (tracker.haveSubscription(entry) || done > 1) std::abort();
      checkKeyFiles();
      break;
    }
  }
  // Each input starts from the same state.
  c.clearSubscriptions();
  c.getCache()->clear();
  c.getConnection()->setErrorFlag(false);
  FileUtils::removeRecursively(DeviceUtils::getConfigPath("peer_public_keys"));
  return 0;
}
