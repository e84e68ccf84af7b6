// Parses outside text both ways the system does (any value, and one object
// into a given object); whatever parses must write out text that parses
// back to an equal tree, and the same tree with every list held as nodes
// (not as the parser's text of numbers) must equal it and write the same.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// A list walked through its changeable iterators is nodes from then on.
void asNodes(JsonNode& node) {
  if (JsonArray* array = node.asArray()) {
    for (JsonNode* e : *array) asNodes(*e);
  } else if (JsonHash* hash = node.asObject()) {
    for (auto& member : hash->getMap()) asNodes(*member.second);
  }
}

void checkRoundTrip(const JsonNode& tree) {
  std::string text = tree.toString();
  std::unique_ptr<JsonNode> again(JsonUtil::parse(text));
  if (again == nullptr || !(*again == tree) || again->toString() != text) std::abort();
  std::unique_ptr<JsonNode> nodes(tree.clone());
  asNodes(*nodes);
  if (!(*nodes == tree) || !(tree == *nodes) || nodes->toString() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::unique_ptr<JsonNode> node(JsonUtil::limited_parse(text, size));
  if (node != nullptr) checkRoundTrip(*node);

  JsonHash target;
  if (JsonUtil::limited_parse(text, target, size)) checkRoundTrip(target);
  return 0;
}
