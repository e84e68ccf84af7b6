/*
 * Turns the device's regions into gateway ids and orders gateway candidates by a hash that mixes
 * in the device's own HIT. regionMatch() yields bare ids, while rankGateways() takes candidates
 * that already carry a HIT, so the caller pairs ids with HITs in between. Nothing here keeps state
 * between calls.
 */
#include "map2/features/BypassSelection.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace bypass {

std::string getSHA256Digest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0xa5 becomes "a5".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::vector<Candidate> rankGateways(const std::vector<Candidate>& gateways, const std::string& ownHit) {
  std::map<std::string, Candidate> byKey;
  for (const Candidate& c : gateways) {
    // The map sorts by digest, so reading it in order gives the ranking; the first entry of equal
    // keys stays until a larger peer id replaces it.
    auto [it, fresh] = byKey.emplace(getSHA256Digest(c.hit.toString() + ownHit), c);
    if (!fresh && c.peerId > it->second.peerId) it->second = c;
  }
  std::vector<Candidate> out;
  out.reserve(byKey.size());
  for (const auto& [key, c] : byKey) out.push_back(c);
  return out;
}

std::set<int64_t> regionMatch(const JsonArray* myRegions, const JsonArray* sysRegions,
                              const std::function<bool(int64_t)>& enabled) {
  std::set<int64_t> out;
  std::set<int64_t> mine;
  if (myRegions == nullptr || sysRegions == nullptr || !myRegions->asSet(mine)) return out;
  for (const JsonNode* node : *sysRegions) {
    const JsonHash* region = node == nullptr ? nullptr : node->asObject();
    if (region == nullptr) continue;
    const auto id = region->getLongValue("id");
    if (!id || mine.count(*id) == 0) continue;
    const JsonArray* ids = region->getArrayValue("bypass_gateway_ids");
    // Ids of several regions gather in one set, so a gateway shared by two regions appears once.
    if (ids != nullptr) ids->asSet(out);
  }
  for (auto it = out.begin(); it != out.end();) it = enabled(*it) ? std::next(it) : out.erase(it);
  return out;
}

}  // namespace bypass
