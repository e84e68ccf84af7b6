#include "velsh/VelShellDiagCommands.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "velsh/VelShell.h"
#include "velsh/velsh_main.h"

using lineedit::Color;

namespace {

constexpr long kDiagSecond = 1000000;
constexpr long kPingStartTimeout = kDiagSecond;
// The agent reports after each echo (half a second apart).
constexpr long kPingWait = 2 * kDiagSecond;
constexpr long kNmapTimeout = 3 * kDiagSecond;
constexpr long kNmapPollMicros = kDiagSecond;
constexpr long kRpcDefaultSeconds = 10;
constexpr int kMethodNotFound = -32601;

const char* const kPingUsage =
    "ping <ip>                          - ping the specified IP address\n"
    "ping <ip> -I <interface>           - ping the IP address from the specified interface\n"
    "ping <ip> -o [-pg <id>]            - ping from first overlay group, or specified port group";
const char* const kNmapUsage =
    "EXPERIMENTAL\n"
    "nmap [<port group index>|<overlay port group namespace>] <nmap options>\n"
    "e.g. nmap ovl1 -sP -n -v 192.0.2.0/24\n"
    "\n"
    "See also nmap --help for help on nmap options";
const char* const kRpcUsage =
    "rpc [vnm2|hip] [timeout=10] <method> [<params>] - send <method> JSON-RPC request to vnm2 or hip\n"
    "                                     ex: rpc vnm2 hello { \"delay\":1 }\n";

// The words after the command word.
std::vector<std::string> diagArguments(const std::string& line) {
  std::string first;
  std::vector<std::string> rest;
  split_command_line(line, first, rest);
  return rest;
}

bool showCommandHelp(VelShell& shell, const std::string& line) {
  std::string first;
  std::vector<std::string> rest;
  split_command_line(line, first, rest);
  return shell.showHelp("help " + first);
}

// Each word followed by one blank; empty without words.
std::string paramsText(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += words[i] + " ";
  return text;
}

// A whole number from 1 to INT_MAX written alone, a leading "+" allowed.
bool parseTimeout(const std::string& text, long& seconds) {
  size_t at = text.size() > 0 && text[0] == '+' ? 1 : 0;
  if (at >= text.size()) return false;
  long long value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return false;
  }
  if (value <= 0) return false;
  seconds = static_cast<long>(value);
  return true;
}

// "ovl" followed by nothing or a decimal number: the port group's index.
bool portGroupIndex(const std::string& word, long& index) {
  if (word.compare(0, 3, "ovl") != 0) return false;
  const std::string rest = word.substr(3);
  if (rest.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(rest.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  index = value;
  return true;
}

const std::string& stringMember(const JsonHash* hash, const std::string& name) {
  static const std::string empty;
  return hash == nullptr ? empty : hash->getStringValue(name);
}

}  // namespace

VelShellDiagCommand::VelShellDiagCommand(std::string name, std::string help, std::string usage,
                                         Callback callback, CompletionFunction completion)
    : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_DIAG, std::move(callback),
                      std::move(completion)) {}

VelShellDiagCommand::~VelShellDiagCommand() = default;

void VelShellDiagCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(
      VelShellDiagCommand("diag-report", "dump a Diagnostic Report", "", diag_report_callback));
  shell.registerCommand(VelShellDiagCommand("ping", "ping a network host (from underlay by default)",
                                            kPingUsage, ping_callback));
  if (FileUtils::fileExists(std::string(kNmapProgram)))
    shell.registerCommand(
        VelShellDiagCommand("nmap", "EXPERIMENTAL: nmap a local device", kNmapUsage, nmap_callback));
  if (FileUtils::fileExists(DeviceUtils::getConfigPath(kTestSupportMarker)))
    shell.registerCommand(VelShellDiagCommand("rpc", "send JSON-RPC message", kRpcUsage, json_rpc_callback));
  shell.registerCommand(VelShellDiagCommand(".rpc_notify", "", "", rpc_notify_callback));
}

bool VelShellDiagCommands::diag_report_callback(VelShell& shell, const std::string& line) {
  if (!FileUtils::fileExists(std::string(kReportScript)))
    return shell.printErr("error: ", std::string("the report script is not installed (no ") + kReportScript +
                                         "): the product's install step places it");
  shell.print("Generating system report...");
  std::string base;
  FileUtils::tempdir_path(base);
  base += "sysreport";
  // The file stays for the script to fill: a name alone, once removed, could
  // be taken by another user before the script (run as root) writes to it.
  // The report is the device's state: for the owner's eyes alone.
  std::string path;
  FILE* file = FileUtils::makeUniqueFile(base, path, 0600);
  if (file == nullptr) return shell.printErr("", "error creating report");
  std::fclose(file);
  const bool shown = diag_report_callback_agents(shell, line, path);
  FileUtils::removeFile(path);
  return shown;
}

bool VelShellDiagCommands::diag_report_callback_agents(VelShell& shell, const std::string&,
                                                       const std::string& reportPath) {
  if (!DeviceUtils::runCmd(std::string(kReportScript) + " " + reportPath, true, nullptr))
    return shell.printErr("", "error running report script");
  // The file exists from the start: one left empty is a report not made.
  if (FileUtils::getFileSize(reportPath) <= 0)
    return shell.printErr("error: ", "failed to generate report.\n");
  shell.print("\n");
  shell.showFile(reportPath, "System Report");
  return true;
}

bool PingFollower::take(VelShell& shell, const JsonRpcMessage& notification) {
  const JsonHash* params = notification.getObjectValue("params");
  if (params == nullptr || params->getStringValue("key") != key_) return false;
  const std::string& status = params->getStringValue("status");
  if (status == "error") {
    shell.printErr("error: ", params->getStringValue("error"));
  } else if (status == "update") {
    shell.print("..");
    const JsonArray* replies = params->getArrayValue("replies");
    const JsonArray* latencies = params->getArrayValue("latencies");
    for (unsigned i = 0; replies != nullptr && i < replies->size(); ++i) {
      const JsonNode* reply = (*replies)[i];
      if (reply == nullptr || reply->getValue() != target_) continue;
      std::string text = "ping OK: " + target_;
      const JsonNode* latency = latencies == nullptr ? nullptr : (*latencies)[i];
      if (latency != nullptr) text += " (" + latency->toString() + " ms)";
      text += "\n";
      shell.printColor(text.c_str(), Color::GREEN, true);
      answered_ = true;
    }
  } else if (status == "started") {
    shell.print("..");
  } else if (status == "done") {
    return true;
  }
  return false;
}

bool VelShellDiagCommands::ping_callback(VelShell& shell, const std::string& line) {
  const std::vector<std::string> args = diagArguments(line);
  if (args.empty()) return showCommandHelp(shell, line);
  std::string target, sourceIfc, portGroup;
  bool overlay = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-I") {
      if (i + 1 >= args.size()) return shell.printErr("error: ", "missing source interface");
      sourceIfc = args[++i];
      shell.print("from %s\n", sourceIfc.c_str());
    } else if (word == "-o") {
      overlay = true;
    } else if (word == "-pg") {
      if (i + 1 >= args.size()) return shell.printErr("error: ", "missing port group ID");
      portGroup = args[++i];
    } else if (!target.empty()) {
      return shell.printErr("error: ", "unknown parameter (" + word + ")");
    } else {
      target = word;
    }
  }
  if (target.empty()) return shell.printErr("error: ", "no ping target specified\n");

  shell.print("pinging %s...", target.c_str());
  JsonHash params;
  params.add("ip_address", target);
  params.add("network", overlay ? "overlay_network" : "underlay_network");
  if (!portGroup.empty()) params.add("port_group", portGroup);
  if (!sourceIfc.empty()) params.add("source_ifc", sourceIfc);
  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("velsh_ping", params.toString(), kPingStartTimeout, VelShell::RPC_VNM2));
  const JsonHash* result = shell.getMessageResult(reply.get(), true);
  if (result == nullptr) return true;
  const std::string key = result->getStringValue("key");
  if (key.empty()) {
    shell.printErr("", "error starting ping");
    return true;
  }

  shell.print(".");
  PingFollower follower(target, key);
  for (;;) {
    std::unique_ptr<JsonRpcMessage> note(
        shell.waitJsonRpcNotification("ping_ovl", kPingWait, VelShell::RPC_VNM2));
    if (!note) {
      shell.printErr("error: ", "timeout");
      return true;
    }
    if (follower.take(shell, *note)) break;
  }
  if (!follower.answered()) {
    shell.printColor(("ping failed: " + target + "\n").c_str(), Color::RED, true);
    // A script's ping that got no answer failed: the exit status says so.
    ++shell.errorsReported;
  }
  return true;
}

bool VelShellDiagCommands::nmap_callback(VelShell& shell, const std::string& line) {
  std::vector<std::string> args = diagArguments(line);
  if (args.empty()) return showCommandHelp(shell, line);
  JsonHash params;
  long index = 0;
  if (portGroupIndex(args[0], index)) {
    params.add("pg_index", new JsonNum(index));
    args.erase(args.begin());
  }
  auto* list = new JsonArray();
  for (const auto& word : args) list->push_back(word);
  params.add("args", list);

  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("nmap", params.toString(), kNmapTimeout, VelShell::RPC_VNM2));
  // No component of this build serves the scan: say so, not "method not found".
  const JsonHash* error = reply ? reply->getObjectValue("error") : nullptr;
  if (error != nullptr && error->getIntValue("code") == kMethodNotFound) {
    shell.printErr("error: ", "this build has no network scan");
    return true;
  }
  if (shell.checkErrorResult(reply.get(), true)) return true;
  const std::string key = stringMember(reply->getObjectValue("result"), "key");
  if (key.empty()) {
    shell.printErr("error:", "result doesn't contain key");
    return true;
  }

  JsonHash poll;
  poll.add("key", key);
  for (;;) {
    qvl::currentClock().sleepMicros(kNmapPollMicros);
    if (g_interrupt_flag > 0) {
      g_interrupt_flag = 0;
      poll.add("cmd", "cancel");
      reply.reset(shell.sendJsonRpcRequest("nmap", poll.toString(), kNmapTimeout, VelShell::RPC_VNM2));
      if (shell.checkErrorResult(reply.get(), true)) return true;
      const std::string& status = stringMember(reply->getObjectValue("result"), "status");
      if (status.empty())
        shell.printErr("error:", "result doesn't contain status");
      else if (status == "canceled")
        shell.print(" canceled\n");
      return true;
    }
    reply.reset(shell.sendJsonRpcRequest("nmap", poll.toString(), kNmapTimeout, VelShell::RPC_VNM2));
    if (shell.checkErrorResult(reply.get(), true)) return true;
    const JsonHash* result = reply->getObjectValue("result");
    const std::string status = stringMember(result, "status");
    if (status.empty()) {
      shell.printErr("error:", "result doesn't contain status");
      return true;
    }
    const JsonArray* output = result->getArrayValue("output");
    for (unsigned i = 0; output != nullptr && i < output->size(); ++i) {
      const JsonString* text = (*output)[i] == nullptr ? nullptr : (*output)[i]->asStringValue();
      if (text == nullptr) {
        shell.printErr("error:", "unexpected entry in output");
        return true;
      }
      shell.print("%s", text->getStr().c_str());
    }
    if (status == "completed") {
      shell.print("\n");
      return true;
    }
  }
}

bool VelShellDiagCommands::json_rpc_callback(VelShell& shell, const std::string& line) {
  std::vector<std::string> args = diagArguments(line);
  if (args.empty()) return showCommandHelp(shell, line);
  VelShell::rpc_server target = VelShell::RPC_VNM2;
  if (args[0] == "hip" || args[0] == "vnm2") {
    target = args[0] == "hip" ? VelShell::RPC_HIP : VelShell::RPC_VNM2;
    args.erase(args.begin());
    if (args.empty()) return showCommandHelp(shell, line);
  }
  long seconds = kRpcDefaultSeconds;
  if (args[0].compare(0, 8, "timeout=") == 0) {
    const std::string value = args[0].substr(8);
    if (!parseTimeout(value, seconds)) return shell.printErr("Invalid timeout: ", value);
    args.erase(args.begin());
    if (args.empty()) return showCommandHelp(shell, line);
  }
  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest(args[0], paramsText(args, 1), seconds * kDiagSecond, target));
  if (!reply)
    shell.printErr("error: ", "timeout");
  else
    shell.print("%s\n", reply->toString().c_str());
  return true;
}

bool VelShellDiagCommands::rpc_notify_callback(VelShell& shell, const std::string& line) {
  const std::vector<std::string> args = diagArguments(line);
  if (args.size() < 2) return shell.printErr("error: ", "not enough arguments");
  JsonRpcClient client(args[0]);
  if (!client.connect()) {
    shell.printErr("error: ", "error connecting RPC client");
    return true;
  }
  if (client.sendNotification(args[1], paramsText(args, 2))) {
    shell.print("sent");
    client.disconnect();
  } else {
    shell.printErr("error: ", "send error");
  }
  return true;
}

namespace {
[[maybe_unused]] const bool diagRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_DIAG, VelShellDiagCommands::loadCommands), true);
}  // namespace
