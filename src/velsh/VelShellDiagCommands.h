// The shell's troubleshooting commands: the system report, ping and network
// scan through the agent, and raw JSON-RPC messages for test support.
#pragma once

#include <string>

#include "velsh/VelShellCommand.h"

class JsonRpcMessage;

class VelShellDiagCommand : public VelShellCommand {
 public:
  // Diagnostic commands complete no parameters: a completion given is not
  // kept.
  VelShellDiagCommand(std::string name, std::string help, std::string usage, Callback callback,
                      CompletionFunction completion = {});
  ~VelShellDiagCommand() override;
};

class VelShellDiagCommands {
 public:
  static constexpr char kReportScript[] = "/opt/qvl//bin/qvl-sendreport.sh";
  static constexpr char kNmapProgram[] = "/usr/bin/nmap";
  static constexpr char kTestSupportMarker[] = "enable_yrd_test_support";

  // Registers the module's commands; "nmap" and "rpc" only when the host
  // offers what they need, looked at on every call.
  static void loadCommands(VelShell& shell);

  static bool diag_report_callback(VelShell& shell, const std::string& line);
  // Runs the report script on a report file already made and shows it.
  static bool diag_report_callback_agents(VelShell& shell, const std::string& line,
                                          const std::string& reportPath);
  static bool ping_callback(VelShell& shell, const std::string& line);
  static bool nmap_callback(VelShell& shell, const std::string& line);
  static bool json_rpc_callback(VelShell& shell, const std::string& line);
  static bool rpc_notify_callback(VelShell& shell, const std::string& line);
};

// Follows a ping job through the agent's "ping_ovl" notifications.
class PingFollower {
 public:
  PingFollower(std::string target, std::string key) : target_(std::move(target)), key_(std::move(key)) {}

  // Takes one notification (not owned); true once the job is done.
  bool take(VelShell& shell, const JsonRpcMessage& notification);
  // Whether the target answered at least once.
  bool answered() const { return answered_; }

 private:
  std::string target_;
  std::string key_;
  bool answered_ = false;
};
