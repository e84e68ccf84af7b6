// Deep copy of one child by its kind, shared by the two containers.
#pragma once

#include "vantor-common/qvl-basic/json/JsonNode.h"

// A raw child is copied as a typed node of its parsed value, so a copy never
// holds unparsed text; a raw child that does not parse gives null.
JsonNode* copyTypedNode(const JsonNode& node);
