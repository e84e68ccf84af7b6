#include "velsh/VelShellConfigCommands.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"

using lineedit::Color;

const char* const VelShellConfigCommands::kActivateUsage =
    "activate [<activation-code>]     - configure an activation code\n"
    "activate status                  - display activation status\n"
    "activate [code=<activation-code>]\n"
    "         [persist]\n"
    "         [dirigon=<ip|host|url>[:port]]\n"
    "         [keystore=<file|tpm|os>] - configure activation";
const char* const VelShellConfigCommands::kConfUsage =
    "conf dirigon <ip|host|url>[:port]  - set Dirigon URL(s) (default port is 8096)\n";

namespace {

constexpr long kActivateTimeout = 3000000;
constexpr size_t kConfigLabelWidth = 21;
constexpr char kCodeCharacters[] = "0123456789ABCDEFabcdef-";

bool invalidArgument(VelShell& shell) {
  shell.printErr("error: ", "invalid activation argument");
  return true;
}

void printStatusRow(VelShell& shell, const char* label, const std::string& value, Color valueColour) {
  std::string padded = label;
  if (padded.size() < kConfigLabelWidth) padded.append(kConfigLabelWidth - padded.size(), ' ');
  shell.printColor(padded.c_str(), Color::BRIGHTBLUE, false);
  shell.printColor(value.c_str(), valueColour, true);
}

const std::string& member(const JsonHash& result, const char* name) {
  // A member that is no string reads as empty.
  static const std::string empty;
  const JsonNode* node = result.get(name);
  return node != nullptr && node->asStringValue() != nullptr ? result.getStringValue(name) : empty;
}

}  // namespace

VelShellConfigCommand::VelShellConfigCommand(std::string name, std::string help, std::string usage,
                                             Callback callback, CompletionFunction completion)
    : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_CONFIG, std::move(callback),
                      std::move(completion)) {}

VelShellConfigCommand::~VelShellConfigCommand() = default;

void VelShellConfigCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(
      VelShellConfigCommand("activate", "configure an activation code", kActivateUsage, activate_callback));
  shell.registerCommand(
      VelShellConfigCommand("conf", "configure various settings", kConfUsage, config_callback_agent));
}

bool VelShellConfigCommands::activate_callback(VelShell& shell, const std::string& line) {
  std::string first;
  std::vector<std::string> args;
  split_command_line(line, first, args);
  JsonHash params;
  bool statusMode = false;

  if (args.empty()) {
    shell.print("Enter activation code: ");
    std::string word;
    if (!(std::cin >> word)) {
      // Nothing typed before the input ended: nothing to send.
      std::cin.clear();
      shell.print("\n");
      return false;
    }
    if (word.find_first_not_of(kCodeCharacters) != std::string::npos)
      return shell.printErr("invalid number:", word);
    params.add("activation_code", word);
  } else {
    JsonArray* uris = nullptr;
    for (const std::string& arg : args) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        const std::string key = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 1);
        if (key == "activation_code" || key == "code") {
          params.add("activation_code", value);
        } else if (key == "dirigon") {
          std::string url;
          if (!make_dirigon_url(value, url)) return shell.printErr("invalid URL:", arg);
          if (uris == nullptr) {
            uris = new JsonArray();
            params.add("map_uri", uris);
          }
          uris->push_back(url);
        } else if (key == "keystore") {
          if (value == "tpm" && !DeviceUtils::haveCapability("tpm")) {
            shell.printErr("error: ", "TPM keystore capability not found for this platform.");
            return true;
          }
          params.add("keystore", value);
        } else {
          return invalidArgument(shell);
        }
      } else if (arg == "status") {
        if (args.size() != 1) return invalidArgument(shell);
        statusMode = true;
      } else if (arg == "persist") {
        params.add("persist_activation_code", true);
      } else {
        if (args.size() != 1) return invalidArgument(shell);
        params.add("activation_code", arg);
      }
    }
  }

  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("activate", params.toString(), kActivateTimeout, VelShell::RPC_VNM2));
  const JsonHash* result = shell.getMessageResult(reply.get(), true);
  if (statusMode && result != nullptr) {
    printStatusRow(shell, "Provisioning State:", member(*result, "state"), Color::GRAY);
    const std::string& uri = member(*result, "map_uri");
    if (!uri.empty()) printStatusRow(shell, "Dirigon URL:", uri, Color::GREEN);
    const std::string& id = member(*result, "device_id");
    if (!id.empty()) printStatusRow(shell, "Device ID:", id, Color::GREEN);
    printStatusRow(shell, "Last Step Result:", member(*result, "last_result"), Color::GRAY);
  }
  return true;
}

bool VelShellConfigCommands::config_callback_agent(VelShell& shell, const std::string& line) {
  std::string first;
  std::vector<std::string> args;
  split_command_line(line, first, args);
  if (args.empty()) return shell.showHelpCommand("conf");
  std::string forwarded;
  if (args[0] == "dirigon")
    forwarded = "dirigon set";
  else if (args[0] == "log")
    forwarded = "log set";
  else
    return false;
  for (size_t i = 1; i < args.size(); ++i) forwarded += " " + args[i];
  return shell.dispatchCommand(forwarded);
}

namespace {
[[maybe_unused]] const bool configRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_CONFIG, VelShellConfigCommands::loadCommands), true);
}  // namespace
