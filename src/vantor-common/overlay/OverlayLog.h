// Log source of the overlay configuration model ("vncommon") and the small
// readers its units share.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;
class JsonHash;

namespace overlay_detail {

BasicLog::Source* logsrc();

// A prefix from outside text; text that does not read as one (a length that
// is no number included) gives the invalid prefix instead of an exception.
IPCidr readCidr(const std::string& text);

// The node as an object, looking through unparsed text; null otherwise.
const JsonHash* asObject(const JsonNode* node);

}  // namespace overlay_detail
