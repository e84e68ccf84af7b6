// The status command module: "status" with its sub-views, and the other
// commands of the status group ("log", "license", "service"). The usage text
// of "status" is assembled when the commands load, from what the device
// offers then.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velsh/VelShellCommand.h"

class NetInterface;
class Port;
class VelShell;

class VelShellStatusCommand : public VelShellCommand {
 public:
  // The completion function is not used: the status commands complete only
  // the literal parameters of their usage texts.
  VelShellStatusCommand(std::string name, std::string help, std::string usage, Callback callback,
                        CompletionFunction completion = {});
  ~VelShellStatusCommand() override;
};

class VelShellStatusCommands {
 public:
  static void loadCommands(VelShell& shell);
  // The usage text of "status" for what the device offers now.
  static std::string buildStatusUsage();
};

// One sub-view of "status": it gets the shell and the words after "status"
// (the first is the view's own name) and returns the command's result.
using StatusView = std::function<bool(VelShell& shell, const std::vector<std::string>& args)>;
struct StatusViewRow {
  const char* name;
  StatusView view;
};
// Every sub-view that "status <name>" selects, the unlisted ones too.
const std::vector<StatusViewRow>& status_view_table();

bool status_callback(VelShell& shell, const std::string& line);

// The small views.
bool status_wifi(VelShell& shell);
// The relay probe table, or a line saying there are no probes yet.
bool status_relays(VelShell& shell);
bool status_tunnels(VelShell& shell, const std::vector<std::string>& args);
bool status_dnscache(VelShell& shell, const std::vector<std::string>& args);
bool status_bypasshosts(VelShell& shell);
bool status_ha(VelShell& shell);

// The summary of "status" alone.
bool status_summary(VelShell& shell);
// The plain addresses of the links the link manager selected, from the state
// file "lm".
void parse_lm_state(std::vector<std::string>& out);
// The plain addresses of one link's short form ("dev/addr/len addr/len ..."),
// IPv6 ones with ipv6, IPv4 ones otherwise.
void parse_lm_state_ips(const std::string& value, std::vector<std::string>& out, bool ipv6);

// The port table, the MAC addresses and the routing tables.
bool status_network(VelShell& shell);
bool getPlatformInterfaces(VelShell& shell);
bool findIfSysifs(const std::vector<NetInterface>& interfaces, const std::string& name, Port& port);
bool status_macs(VelShell& shell);
void print_macs_from_sysfs(VelShell& shell, std::string prefix);
bool status_routes(VelShell& shell);
