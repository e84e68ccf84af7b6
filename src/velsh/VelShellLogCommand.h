// The "log" command: shows or follows the daemon's "hip.log" with an
// optional filter, reports log levels, sizes and the run-time logging state
// of the services, and sets persistent or run-time levels and rate limits.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "velsh/VelShellCommand.h"

class JsonArray;
class JsonHash;
class VelShell;

class VelShellLogCommands {
 public:
  // The command as the status module registers it.
  static VelShellCommand makeCommand();
};

// "error", "warn", "notice", "info", "debug", "trace".
const std::vector<std::string>& log_level_names();

bool log_callback(VelShell& shell, const std::string& line);
bool log_status(VelShell& shell, const std::vector<std::string>& args);
bool log_set(VelShell& shell, const std::vector<std::string>& args);
// Prints one service's block of "log status <service>" from its "logging"
// result.
void log_status_print_result(VelShell& shell, const std::string& service, const JsonHash& result);
void print_log_level(VelShell& shell, const char* label, const std::string& level);
// Lower-cases the word in place; with withDefault "default" and
// "<default>" count too.
bool is_log_level_name(std::string& word, bool withDefault);
// A line passes without a filter, or when the filter is found in its first
// 4096 bytes.
bool log_line_matches(const std::regex* filter, const std::string& line);
// The "ratelimit" array of a spec word ("on", "off", a rate, or
// order/rate/initial/burst); null when the word is none of them.
std::unique_ptr<JsonArray> log_ratelimit_from_spec(const std::string& spec);
