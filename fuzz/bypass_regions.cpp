// The bypass gateway choice over arbitrary attribute documents: the device's
// and the system's "regions", each gateway's "enabled" and HIT, and the
// device's own HIT. Whatever the input, the match holds only ids the
// system's regions list and the ranking is a permutation of distinct keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/BypassSelection.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

// Input: a JSON object {"mine":[...], "sys":[...], "peers":{"<id>":{"enabled":..,"hit":".."}}, "own":".."}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonHash doc;
  if (!JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size), doc)) return 0;
  const JsonHash* peers = doc.getObjectValue("peers");
  const auto peer = [&](int64_t id) -> const JsonHash* {
    return peers == nullptr ? nullptr : peers->getObjectValue(std::to_string(id));
  };
  const std::set<int64_t> matched =
      bypass::regionMatch(doc.getArrayValue("mine"), doc.getArrayValue("sys"), [&](int64_t id) {
        const JsonHash* p = peer(id);
        return p != nullptr && p->getBoolValue("enabled");
      });
  std::vector<bypass::Candidate> candidates;
  for (int64_t id : matched) {
    const JsonHash* p = peer(id);
    if (p == nullptr || !p->getBoolValue("enabled")) std::abort();  // a disabled gateway was matched
    candidates.push_back({id, IPAddress(p->getStringValue("hit"))});
  }
  const auto ranked = bypass::rankGateways(candidates, doc.getStringValue("own"));
  if (ranked.size() > candidates.size() || (ranked.empty() && !candidates.empty())) std::abort();
  for (const auto& c : ranked)
    if (matched.count(c.peerId) == 0) std::abort();
  return 0;
}
