/*
 * Chooses the copy by getType and then asks for the matching typed view; an unknown type or a
 * missing view gives null, which callers must check. Nested containers recurse through their copy
 * constructors, which come back here for each child unless a packed array shares its text.
 */
#include "vantor-common/qvl-basic/json/JsonCopy.h"

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

JsonNode* copyTypedNode(const JsonNode& node) {
  switch (node.getType()) {
    case 0:
      if (const JsonHash* h = node.asObject()) return new JsonHash(*h);
      break;
    case 1:
      // A long text is shared, not copied.
      if (const JsonString* s = node.asStringValue()) return s->clone();
      break;
    case 2:
      if (const JsonArray* a = node.asArray()) return new JsonArray(*a);
      break;
    case 3:
      if (const JsonBool* b = node.asBoolValue()) return new JsonBool(b->value());
      break;
    case 4:
      if (const JsonNum* n = node.asNumValue()) return new JsonNum(n->getValue());
      break;
    case 5:
      return new JsonNull();
    default:
      break;
  }
  return nullptr;
}
