// Masking of secret values in the log forms of manager messages: shared
// keys, signed challenges, Wi-Fi keys, passwords and tokens never reach a
// log line. Every agent log line that prints a message goes through here
// (M2Message::log does).
#pragma once

#include <string>

class JsonNode;

namespace m2mask {

// What a secret value is replaced by.
inline constexpr const char* kMasked = "***";

// True for member names whose values are secrets.
bool isSecretKey(const std::string& name);
// Replaces, at any depth, every value under a secret name by kMasked.
void maskSecrets(JsonNode& node);

}  // namespace m2mask
