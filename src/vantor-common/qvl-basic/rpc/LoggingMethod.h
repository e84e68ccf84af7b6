// The JSON-RPC method "logging": reads and changes the global log level and
// each log source's level and rate limiter, and returns the logger's state
// with per-source counters. Bound at start-up under the name "logging".
#pragma once

#include <cstdint>
#include <optional>

#include "vantor-common/qvl-basic/log/BasicLog.h"

class JsonArray;
class JsonRpcMessage;

// Answers the request exactly once: the state, or one -32602 error. Changes
// made before an error stay in force.
void handleLoggingJRPC(JsonRpcMessage* message);

namespace logging_method {

enum class RatelimitRequest { kRemove, kInstall, kInvalid };

// Reads [order_bits, rate, initial, burst] ([] or order_bits 0 remove the
// limiter). A rate whose period (1,000,000 / rate microseconds), or the
// credit that period gives initial and burst, does not fit the limiter's
// 64-bit counters is invalid.
RatelimitRequest parseRatelimit(const JsonArray& array, BasicLog::RatelimitConfig& config, double& rate);

}  // namespace logging_method
