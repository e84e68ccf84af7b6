// The shell's HIP commands: peer search, the policy cache, and opening,
// probing, closing, rekeying and readdressing the associations with peers.
// Every request goes to the daemon over the current profile's socket.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "velsh/VelShellCommand.h"

class JsonArray;
class JsonHash;
class JsonRpcMessage;

class VelShellHipCommand : public VelShellCommand {
 public:
  VelShellHipCommand(std::string name, std::string help, std::string usage, Callback callback);
  ~VelShellHipCommand() override;
};

class VelShellHipCommands {
 public:
  // Peer UIDs carry this before the device ID; the tables leave it out.
  static constexpr char kUidPrefix[] = "QTF@61937#";
  static constexpr long kRequestTimeout = 6000000;
  static constexpr long kProbeWait = 5000000;
  static const char* const kPolicyUsage;
  static const char* const kTunnelUsage;
  static const char* const kPeerUsage;

  static void loadCommands(VelShell& shell);

  // "peer search <text>".
  static bool peer_callback(VelShell& shell, const std::string& line);
  // Asks the daemon for the peers matching `text` ("*" for all). `reply`
  // gets the reply, if any, on every path; on true `peers` is its array.
  static bool peer_search(VelShell& shell, const std::string& text, std::unique_ptr<JsonRpcMessage>& reply,
                          const JsonArray*& peers);

  // "policy [dump] [-v|-vv|detail] [-g <pattern>]" and "policy clear".
  static bool policy_callback(VelShell& shell, const std::string& line);
  // Prints the result of a dump or clear request (null: nothing came, the
  // reason is already shown).
  static void policy_print_result(VelShell& shell, const JsonHash* result, int verbosity,
                                  const std::regex* filter);
  // The table of a dump's entries: heading, then one row per entry the
  // filter keeps.
  static void policy_print_table(VelShell& shell, const JsonArray& entries, int verbosity,
                                 const std::regex* filter);

  // "tunnel open|probe|close|rekey <search>", "tunnel readdress <hit> <ip>",
  // "tunnel status" and "rekey".
  static bool tunnel_callback(VelShell& shell, const std::string& line);

  // Reads the next message for a probe within `timeout` microseconds; null
  // when none came. The caller owns what it returns.
  using NotificationSource = std::function<JsonRpcMessage*(long timeout)>;
  // Waits up to 5 s for the probe results of `hits` on the shell's
  // connection and prints each, then a "TIMEOUT" line per silent peer.
  static bool tunnel_print_probe_results(VelShell& shell, const std::vector<std::string>& hits);
  static bool tunnel_print_probe_results(VelShell& shell, const std::vector<std::string>& hits,
                                         const NotificationSource& next);
};

// Removes every occurrence of each of `chars` from `text`.
void removeCharsFromString(std::string& text, const char* chars);
// "=" and the action's colour: bright red for "DROP", bright green otherwise.
void print_action(VelShell& shell, std::string& action, std::ostream& out);
