// The "dirigon" command: the manager addresses of the current profile, the
// connection status view, a connect request to the agent and a reachability
// check of every configured manager.
#pragma once

#include <string>
#include <vector>

class VelShell;

class VelShellDirigonCommands {
 public:
  static constexpr char kResolvectl[] = "/usr/bin/resolvectl";
  static constexpr char kNslookup[] = "/usr/bin/nslookup";
  static constexpr char kCurl[] = "/usr/bin/curl";
  static const char* const kUsage;

  // Registered with the diagnostic commands.
  static void loadCommands(VelShell& shell);
  static bool dirigon_callback(VelShell& shell, const std::string& line);
};

// The connection status view: the detail form, or one summary line meant to
// follow a label.
void dirigon_status_print(VelShell& shell, bool detail);

// The age of a connection from "map.connected_at" (whole seconds since
// 1970) at `nowMicros`; false for a text that is no such number or whose
// age cannot be expressed in microseconds.
bool dirigon_connection_age(const std::string& connectedAt, long nowMicros, long& ageMicros);

// Runs a program directly, without a shell: each argument reaches it as
// given. Its standard output, trimmed, goes to `out`; its error stream stays
// on the terminal. False when it could not be started.
bool dirigon_run_program(const std::string& path, const std::vector<std::string>& args, std::string& out);
