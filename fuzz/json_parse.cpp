// Parses outside text both ways the system does (any value, and one object
// into a given object); whatever parses must write out text that parses
// back to an equal tree, and the same tree with every list held as nodes
// (not as the parser's text of numbers) must equal it and write the same;
// read element by element, a list gives what its nodes give, and a copy of a
// long string holds the very text of the original.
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

void checkReads(const JsonNode& tree, const JsonNode& nodes) {
  if (const JsonArray* array = tree.asArray()) {
    const JsonArray* other = nodes.asArray();
    if (other == nullptr) std::abort();
    unsigned int i = 0;
    array->forEachElement([&](const JsonNode& element) {
      const JsonNode* same = (*other)[i++];
      if (same == nullptr || !(element == *same)) std::abort();
      checkReads(element, *same);
    });
    if (i != other->size()) std::abort();
  } else if (const JsonHash* hash = tree.asObject()) {
    for (const auto& [key, member] : hash->getMap()) {
      const JsonNode* same = nodes.get(key);
      if (same == nullptr) std::abort();
      checkReads(*member, *same);
    }
  } else if (const JsonString* text = tree.asStringValue()) {
    const JsonString* copy = nodes.asStringValue();
    if (copy == nullptr ||
        (text->getStr().size() >= JsonString::kSharedBytes && !text->sharedText().sameAs(copy->sharedText())))
      std::abort();
  }
}

void checkRoundTrip(const JsonNode& tree) {
  std::string text = tree.toString();
  std::unique_ptr<JsonNode> again(JsonUtil::parse(text));
  if (again == nullptr || !(*again == tree) || again->toString() != text) std::abort();
  std::unique_ptr<JsonNode> nodes(tree.clone());
  asNodes(*nodes);
  if (!(*nodes == tree) || !(tree == *nodes) || nodes->toString() != text) std::abort();
  checkReads(tree, *nodes);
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
