// The status command module: its loader, the usage text of "status", the
// dispatcher of the sub-views and the small views.
#include "velsh/VelShellStatusCommands.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellDirigonCommands.h"
#include "velsh/VelShellLicenseCommand.h"
#include "velsh/VelShellLogCommand.h"
#include "velsh/VelShellServiceCommand.h"
#include "velsh/VelShellStatusCapture.h"
#include "velsh/VelShellTableCommand.h"

using lineedit::Color;

namespace {

using Args = std::vector<std::string>;

// Serves both as the file whose presence is tested and as the start of the command line.
constexpr char kIw[] = "/sbin/iw";
constexpr long kDnsCacheTimeout = 3000000;
constexpr long kResolvedDevicesTimeout = 6000000;
// Must stay equal to the 70 written out in the "%-70s" format of status_bypasshosts, or the second
// and later names no longer line up with the first.
constexpr int kBypassKeyWidth = 70;

// Netlink is asked only when the capability is missing, so a device without it still counts as
// wireless if an interface is found. The interface's name is not used.
bool haveWireless() {
  if (DeviceUtils::haveCapability("wifi_apps")) return true;
  std::string name;
  return Netlink::getCurrentWirelessInterfaceName(name);
}

// The false result sets an unknown view apart from a refusal for lack of rights, for which
// status_callback returns true.
bool showStatusUsage(VelShell& shell) {
  shell.showHelpCommand("status");
  return false;
}

}  // namespace

// The group is fixed here, so a command wrapped in this class is filed under the status group
// whatever group it had before.
VelShellStatusCommand::VelShellStatusCommand(std::string name, std::string help, std::string usage,
                                             Callback callback, CompletionFunction /*completion*/)
    : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_STATUS, std::move(callback)) {
}

VelShellStatusCommand::~VelShellStatusCommand() = default;

// The wifi, capture and ha lines depend on the device, but the dispatcher does not consult this
// text: a view left out here can still be asked for by name.
std::string VelShellStatusCommands::buildStatusUsage() {
  std::vector<std::string> entries;
  entries.emplace_back("status dirigon   - Dirigon connection status\n");
  if (haveWireless()) entries.emplace_back("status wifi     - WiFi network information\n");
  entries.emplace_back("status network  - networking information\n");
  entries.emplace_back("status macs     - list MAC addresses\n");
  if (DeviceUtils::haveCapability(VelShellStatusCapture::kCapability))
    entries.emplace_back("status capture  - show host/container capture information\n");
  entries.emplace_back("status routes   - dump routing tables\n");
  entries.emplace_back("status peers    - list peer Velomars\n");
  // The daemon's own threads table answers whether or not a merged
  // statistics file exists.
  entries.emplace_back("status threads  - list process threads\n");
  entries.emplace_back(
      "status tunnels  - dump SADB list of tunnels\n"
      "                  options: [-v|verbose|in|out]\n");
  entries.emplace_back("status relays   - dump relay probe information\n");
  entries.emplace_back("status hip      - dump HIP state\n");
  entries.emplace_back("status hipvars  - dump additional HIP state\n");
  entries.emplace_back(
      "status dnscache - dump DNS cache\n"
      "                  options: [flush|flush <pattern>] - flush cache, or specific entries\n"
      "                  e.g. flush dnscache *.example.com\n");
  if (DeviceUtils::haveCapability("ha2.0"))
    entries.emplace_back("status ha       - Display High Availability state\n");
  // Option lines belong to the same string as their view, so sorting cannot part them. A space
  // sorts before letters, which puts "status hip" ahead of "status hipvars".
  std::sort(entries.begin(), entries.end());

  std::string usage = "status          - summarize system status\n";
  for (const auto& entry : entries) usage += entry;
  return usage;
}

void VelShellStatusCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(
      VelShellStatusCommand("status", "display status information", buildStatusUsage(), status_callback));
  // The other commands of the group are taken apart and rebuilt as status commands from name,
  // help, usage and callback; anything else their makeCommand set is not carried over.
  VelShellCommand log = VelShellLogCommands::makeCommand();
  shell.registerCommand(VelShellStatusCommand(log.name, log.help, log.usage, log.callback));
  VelShellCommand license = VelShellLicenseCommand::makeCommand(shell);
  shell.registerCommand(VelShellStatusCommand(license.name, license.help, license.usage, license.callback));
  VelShellCommand service = VelShellServiceCommand::makeCommand();
  shell.registerCommand(VelShellStatusCommand(service.name, service.help, service.usage, service.callback));
}

// The table is built on the first call and kept for the life of the process, so the returned
// reference stays valid. Some rows call a view directly, others hand a complete command line back
// to the shell or show a state file. The rows linkmanager, log and bypasshosts are absent from the
// usage text.
const std::vector<StatusViewRow>& status_view_table() {
  static const std::vector<StatusViewRow> rows = {
      {"dirigon",
       [](VelShell& s, const Args&) {
         dirigon_status_print(s, true);
         return true;
       }},
      {"linkmanager",
       [](VelShell& s, const Args&) {
         return s.showFile(DeviceUtils::getStatePath("lm"), "Link Manager state:");
       }},
      {"log", [](VelShell& s, const Args&) { return s.dispatchCommand("log status"); }},
      {"wifi", [](VelShell& s, const Args&) { return status_wifi(s); }},
      {"network", [](VelShell& s, const Args&) { return status_network(s); }},
      {"macs", [](VelShell& s, const Args&) { return status_macs(s); }},
      {"capture", [](VelShell& s, const Args&) { return status_capture(s); }},
      {"routes", [](VelShell& s, const Args&) { return status_routes(s); }},
      {"peers", [](VelShell& s, const Args&) { return s.dispatchCommand("peer search 2001:"); }},
      {"threads", [](VelShell& s, const Args&) { return s.dispatchCommand("table .qvl_proc_threads"); }},
      {"tunnels", [](VelShell& s, const Args& a) { return status_tunnels(s, a); }},
      {"relays", [](VelShell& s, const Args&) { return status_relays(s); }},
      {"hip", [](VelShell& s,
                 const Args&) { return s.showFile(DeviceUtils::getStatePath("hip.state"), "HIP state:"); }},
      {"hipvars",
       [](VelShell& s, const Args&) {
         return s.showFile(DeviceUtils::getStatePath("hipvars.txt"), "HIP state:");
       }},
      {"dnscache", [](VelShell& s, const Args& a) { return status_dnscache(s, a); }},
      {"bypasshosts", [](VelShell& s, const Args&) { return status_bypasshosts(s); }},
      {"ha", [](VelShell& s, const Args&) { return status_ha(s); }},
  };
  return rows;
}

// Splits the line, refreshes the device data, checks the user's rights and only then picks a view.
// The view's own name stays in args[0], so its options begin at args[1].
bool status_callback(VelShell& shell, const std::string& line) {
  std::string word;
  Args args;
  split_command_line(line, word, args);
  // Every status command reads identity, product and capabilities afresh.
  DeviceUtils::resetCachedVars();
  // The views read the profile's files: one the user may not read would
  // show as an unconnected device.
  std::string profileName;
  ProfileUtils::file_in_current(profileName, ProfileInfo::PROFILE_NAME_FILE);
  // Checked before the view is chosen, so a refusal also stops views that read none of these
  // files. The first list needs only read access; for the second, the lock of each file is tried
  // too, unless the user is root. A file that does not exist passes. The error has been printed by
  // the time this returns false.
  if (!shell.requireReadable(
          {DeviceUtils::getConfigPath("device_id"), profileName},
          {DeviceUtils::getConfigPath("mapconfig.static"), DeviceUtils::getStatePath("hip.state"),
           DeviceUtils::getStatePath("map.state")}))
    return true;
  if (args.empty()) return status_summary(shell);
  // Names must match in full; an abbreviation such as "tun" falls through to the usage text.
  for (const auto& row : status_view_table()) {
    if (args[0] == row.name) return row.view(shell, args);
  }
  return showStatusUsage(shell);
}

bool status_relays(VelShell& shell) {
  // The table appears with the first probe: a device that has not probed a
  // relay has none, which is no error.
  std::vector<std::string> names;
  // The error count is how a failed fetch is recognized: if it has moved, the message is already
  // out, and the empty list must not be taken for a device without probes.
  const int errors = shell.errorsReported;
  table_fetch_table_names(shell, names);
  if (shell.errorsReported != errors) return true;
  if (std::find(names.begin(), names.end(), "relay_probes") == names.end()) {
    shell.print("No relay probes yet.\n");
    return true;
  }
  return shell.dispatchCommand("table relay_probes");
}

bool status_wifi(VelShell& shell) {
  // Both conditions count: wireless hardware without the iw tool gives the same message as no
  // wireless at all.
  if (FileUtils::fileExists(kIw) && haveWireless()) {
    shell.showCmdOutput(std::string(kIw) + " dev", Color::DEFAULT);
  } else {
    shell.printErr("", "WiFi status not available\n");
  }
  return true;
}

// With no option, the association table is cut down to a few columns that cover both directions.
// "in" and "out" read the separate decrypt and encrypt tables instead, and the verbose forms show
// the association table without a column selection.
bool status_tunnels(VelShell& shell, const Args& args) {
  if (args.size() < 2)
    return shell.dispatchCommand(
        "table hip_assoc --select=peer_hit,state,local_addr,peer_addr,spi_in,spi_out");
  const std::string& option = args[1];
  if (option == "in")
    return shell.dispatchCommand(
        "table decrypt_sadb --select=spi,hit,expire,sequence,pkts_rx,pkts_dropped,pkts_lost,bytes_rx");
  if (option == "out")
    return shell.dispatchCommand(
        "table encrypt_sadb --select=hit,expire,sequence,src,dst,spi,mtu,pkts_tx,pkts_dropped,bytes_tx");
  if (option == "-v" || option == "verbose") return shell.dispatchCommand("table hip_assoc");
  shell.printErr("unknown argument: ", option);
  shell.print("\n");
  shell.showHelpCommand("status");
  return true;
}

bool status_dnscache(VelShell& shell, const Args& args) {
  JsonHash params;
  const bool flush = args.size() >= 2 && args[1] == "flush";
  // The words include the view's name, so "status dnscache flush *.example.com" arrives as three
  // and the last is the pattern. With fewer words the parameters stay an empty object.
  if (args.size() == 3) params.add("pattern", args[2]);
  std::unique_ptr<JsonRpcMessage> reply(shell.sendJsonRpcRequest(
      flush ? "dns_cache_flush" : "dns_cache_dump", params.toString(), kDnsCacheTimeout, VelShell::RPC_VNM2));
  // The result points into the reply, as does the cache text below, so the reply has to outlive
  // the printing. A null reply is allowed here: it is reported as a failure to receive a response,
  // and the result is null.
  const JsonHash* result = shell.getMessageResult(reply.get(), true);
  if (result == nullptr) return true;
  if (flush) {
    const std::string text = "Flushed " +
                             std::to_string(JsonRpcMessage::intMember(*result, "records_removed")) +
                             " records from DNS cache.";
    shell.printColor(text.c_str(), Color::BRIGHTGREEN, true);
  } else {
    // One record a line: whatever else a name holds is shown escaped.
    const std::string& cache = result->getStringValue("cache");
    std::string shown;
    // The text is cut at its newlines before escaping, so that the separators themselves are not
    // escaped. For "a", newline, "b" the loop adds the first line with its newline, the statement
    // after it adds "b", and the final print ends that last line.
    size_t start = 0;
    for (size_t end; (end = cache.find('\n', start)) != std::string::npos; start = end + 1)
      shown += escape_control_characters(cache.substr(start, end - start)) + "\n";
    shown += escape_control_characters(cache.substr(start));
    // Passed as an argument to "%s", so a percent sign in a record is not read as a format.
    shell.print("%s\n", shown.c_str());
  }
  return true;
}

// The result maps each key to an array of names. The key is padded to the name column, its first
// name follows on the same line, and further names get lines of their own beneath the first.
bool status_bypasshosts(VelShell& shell) {
  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("dump_resolved_devices", "", kResolvedDevicesTimeout, VelShell::RPC_HIP));
  const JsonHash* result = shell.getMessageResult(reply.get(), true);
  if (result == nullptr) return true;
  for (const auto& [key, node] : result->getMap()) {
    // A null or non-array value ends the whole listing, not just its row; rows printed before it
    // stay on the screen.
    const JsonArray* names = node == nullptr ? nullptr : node->asArray();
    if (names == nullptr) {
      shell.printErr("error: ", "Unexpected JSON response");
      break;
    }
    shell.print("%-70s", key.c_str());
    // A key without names still has to end its line, or the next key would be printed right behind
    // it.
    if (names->size() == 0) shell.print("\n");
    // Zero for the first name, which follows the padded key; from then on 70, so that "%*s" with
    // an empty string writes 70 spaces. A key longer than 70 characters is not cut and pushes its
    // first name to the right.
    int width = 0;
    for (const JsonNode* element : *names) {
      std::string text;
      // Objects and arrays are shown as JSON text, scalars by their plain value. A null element
      // leaves the text empty but still takes up a line.
      if (element != nullptr)
        text = element->asObject() != nullptr || element->asArray() != nullptr ? element->toString()
                                                                               : element->getValue();
      shell.print("%*s%s\n", width, "", text.c_str());
      width = kBypassKeyWidth;
    }
  }
  return true;
}

bool status_ha(VelShell& shell) {
  const std::string path = DeviceUtils::getStatePath("ha");
  // Having no state file is an ordinary answer here, printed as normal output and not as an error.
  if (!FileUtils::fileExists(path)) {
    shell.printColor("No HA configuration found", Color::BRIGHTBLUE, true);
    return true;
  }
  shell.printColor("High Availability settings: ", Color::BRIGHTBLUE, true);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) shell.print("%s\n", line.c_str());
  return true;
}

namespace {
// Runs during static initialization: the comma expression calls addCommandLoader for its effect
// and yields true to give the constant a value. Nothing reads the constant, hence maybe_unused,
// but removing it would leave the status module's loader unregistered.
[[maybe_unused]] const bool statusRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_STATUS, VelShellStatusCommands::loadCommands), true);
}  // namespace
