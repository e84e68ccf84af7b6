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
// given, its error stream stays on the terminal; with `out` its standard
// output is collected there. The exit status, or -1.
int velsh_run_program(const std::string& path, const std::vector<std::string>& args, std::string* out,
                      const std::string& input = {});
// The same for a check whose verdict is read from what it prints and its
// status: its standard output, trimmed, goes to `out`. The exit status, or -1.
int dirigon_run_program(const std::string& path, const std::vector<std::string>& args, std::string& out,
                        const std::string& input = {});
// Why the reachability check could not reach the manager, in words: from
// curl's exit status and its verbose lines (`trace`), which name the
// system's error of a connect that failed. Empty for a status of 0.
std::string dirigon_curl_failure(int status, const std::string& trace);
// curl's configuration lines that show the device's certificate and key as
// its manager session does; empty for a device without a certificate.
std::string dirigon_curl_identity();
