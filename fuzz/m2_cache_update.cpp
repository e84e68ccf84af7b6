// Feeds outside JSON lines to the channel store as updates. A line that is an
// object {"channel", "marker", "data", "partial"} is one update (a missing
// channel is a fixed one, missing data are the whole object). After each:
// nothing that deletes is stored, "false" left the data as they were, a full
// update leaves exactly its data and a partial one its members, and the same
// update again changes nothing. At the end the store saves and loads back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "M2CacheFuzz.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

std::string dataOf(const M2::M2MetadataStore& store, const std::string& channel) {
  const M2::M2ChannelMetadata* c = store.findChannel(channel);
  if (c == nullptr) return "<none>";
  std::ostringstream out;
  c->serializeChannel(out, true, nullptr);
  return out.str();
}

bool hasUnset(const JsonHash& data) {
  for (const auto& [key, node] : data.getMap()) {
    if (M2::isUnsetValue(*node)) return true;
  }
  return false;
}

void checkOne(M2::M2MetadataStore& store, const JsonHash& line) {
  std::string channel = line.getStringValue("channel");
  if (!line.contains("channel")) channel = "peer:1:attributes";
  const JsonHash* data = line.getObjectValue("data");
  if (data == nullptr) data = &line;
  const std::string marker = line.getStringValue("marker");
  const bool partial = line.getBoolValue("partial");

  const std::string before = dataOf(store, channel);
  const bool existed = store.findChannel(channel) != nullptr;
  const bool changed = store.update(channel, data, marker, partial);
  m2CheckNoUnsetMembers(store);
  if (channel.empty()) {
    if (changed || store.findChannel(channel) != nullptr) std::abort();
    return;
  }
  const M2::M2ChannelMetadata* stored = store.findChannel(channel);
  if (stored == nullptr || stored->isStale() || stored->getMarker() != marker) std::abort();
  if (!existed && !changed) std::abort();
  if (!changed && dataOf(store, channel) != before) std::abort();
  for (const auto& [key, node] : data->getMap()) {
    const JsonNode* have = stored->get(key);
    if (M2::isUnsetValue(*node) ? have != nullptr : (have == nullptr || *have != *node)) std::abort();
  }
  if (!partial || !existed) {
    size_t kept = 0;
    for (const auto& [key, node] : data->getMap()) kept += !M2::isUnsetValue(*node);
    if (stored->size() != kept) std::abort();
  }
  if (!hasUnset(*data) && store.update(channel, data, marker, partial)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string path = fuzzWorkFolder("m2_cache_update") + "/m2_cache";
  M2::M2MetadataStore store(path);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string text;
  while (std::getline(in, text)) {
    std::unique_ptr<JsonNode> node(JsonUtil::parseObject(text));
    const JsonHash* line = node == nullptr ? nullptr : node->asObject();
    if (line != nullptr) checkOne(store, *line);
  }
  m2CheckSavedRoundTrip(store, path);
  return 0;
}
