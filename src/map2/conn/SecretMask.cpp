#include "map2/conn/SecretMask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

namespace m2mask {

namespace {

// "key" is the Wi-Fi key of the wireless attributes; "challenge" is signed
// into a session, so it is as good as its signature to whoever reads it.
constexpr std::array<std::string_view, 11> kNames = {"key",       "psk",        "password", "passwd",
                                                     "keypasswd", "passphrase", "secret",   "signature",
                                                     "challenge", "token",      "cookie"};
constexpr std::array<std::string_view, 8> kSuffixes = {"_key",    "_psk",   "_password",  "_passphrase",
                                                       "_secret", "_token", "_signature", "_cookie"};
// Public halves of key pairs are no secret and are worth seeing in logs.
constexpr std::array<std::string_view, 2> kPublic = {"public_key", "pubkey"};

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool isSecretKey(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view p : kPublic)
    if (endsWith(lower, p)) return false;
  if (std::find(kNames.begin(), kNames.end(), lower) != kNames.end()) return true;
  return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](std::string_view s) { return endsWith(lower, s); });
}

void maskSecrets(JsonNode& node) {
  if (JsonHash* object = node.asObject()) {
    for (auto& [name, value] : object->getMap()) {
      if (value == nullptr) continue;
      if (isSecretKey(name)) {
        delete value;
        value = new JsonString(std::string(kMasked));
      } else {
        maskSecrets(*value);
      }
    }
  } else if (JsonArray* array = node.asArray()) {
    for (JsonNode* element : *array)
      if (element != nullptr) maskSecrets(*element);
  }
}

}  // namespace m2mask
