// The HIP command module's registration and the peer search that "peer"
// and "tunnel" share.
#include "velsh/VelShellHipCommands.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellHipText.h"

using lineedit::Color;

// Shown by "help policy" in place of the short help, because showHelpCommand prefers a usage text.
const char* const VelShellHipCommands::kPolicyUsage =
    "policy         - dump HIP policy cache\n"
    "policy dump    - dump HIP policy cache\n"
    "                 PGID        = ingress port group ID\n"
    "                 IP SRC/DST  = source/destination IP address\n"
    "                 AGE         = seconds since last matching packet\n"
    "                 Actions:\n"
    "                 TX_PG <id>  = transmit to port group\n"
    "                 TX_LSI <hit> = transmit to peer\n"
    "                 DROP        = drop due to policy\n"
    "                 -v / -vv for additional columns including:\n"
    "                   PEER_HIT    = ingress peer HIT\n"
    "                   MAC SRC/DST = source/destination Ethernet address\n"
    "                   VLAN        = 802.1Q VLAN ID\n"
    "                   ETH         = EtherType\n"
    "                   PKTS        = Total packets\n"
    "                   BYTES       = Total bytes (including Ethernet headers)\n"
    "                 -g|-grep <pattern> to filter output using text pattern\n"
    "\n"
    "policy clear   - clear HIP policy cache\n";

const char* const VelShellHipCommands::kTunnelUsage =
    "tunnel open <hit>    - initiate tunnel with peer <hit>\n"
    "tunnel probe <hit>   - probe peer <hit>\n"
    "tunnel close <hit>   - close existing tunnel with peer <hit>\n"
    "tunnel rekey <hit>   - initiate tunnel rekey with peer <hit>\n"
    "tunnel status        - show all tunnel status\n"
    "          (use * as <hit> to open/close/rekey all peers)\n";

const char* const VelShellHipCommands::kPeerUsage =
    "peer search <search-text>   - search for a peer by name, HIT, LSI, or address\n";

// Adds no state of its own; it only fixes the group to GROUP_HIP, which showHelpAll leaves out
// when the product type is "yrd".
VelShellHipCommand::VelShellHipCommand(std::string name, std::string help, std::string usage,
                                       Callback callback)
    : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_HIP, std::move(callback)) {}

VelShellHipCommand::~VelShellHipCommand() = default;

// "rekey" and "tunnel" share one callback. It receives the whole line, so the first word still
// tells them apart. "rekey" has an empty usage, so its help shows the short text.
void VelShellHipCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(
      VelShellHipCommand("policy", "dump/clear HIP policy cache", kPolicyUsage, policy_callback));
  shell.registerCommand(VelShellHipCommand("rekey", "rekey all associations", "", tunnel_callback));
  shell.registerCommand(VelShellHipCommand("tunnel", "open/probe/close/rekey tunnel with VL peer",
                                           kTunnelUsage, tunnel_callback));
  shell.registerCommand(VelShellHipCommand("peer", "show peer information", kPeerUsage, peer_callback));
}

namespace hipcmd {

// Width is counted in bytes. With width 4, "ab" becomes "ab" and two blanks when `left`, otherwise
// two blanks and "ab".
std::string pad(const std::string& text, size_t width, bool left) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return left ? text + fill : fill + text;
}

// Compares the complete texts, so both must still carry the same prefix.
bool isOwnEntry(const std::string& uid, const std::string& own) {
  // A device without an ID has no entry of its own: records that lack a UID
  // are still peers.
  return !own.empty() && uid == own;
}

// Builds a line such as "help peer", the form showHelp expects: four letters, one blank, then the
// name.
bool showCommandHelp(VelShell& shell, const std::string& commandWord) {
  return shell.showHelp("help " + commandWord);
}

}  // namespace hipcmd

// On true, `peers` points into `reply`, so the caller must keep `reply` alive as long as it reads
// the array. On false `peers` is null.
bool VelShellHipCommands::peer_search(VelShell& shell, const std::string& text,
                                      std::unique_ptr<JsonRpcMessage>& reply, const JsonArray*& peers) {
  peers = nullptr;
  // Every HIT begins with "2001": the daemon's substring search then matches
  // every peer.
  JsonHash params;
  params.add("command", "search");
  params.add("search", text == "*" ? std::string("2001") : text);
  // `reply` takes ownership of the returned message, and a reply it held before is freed.
  reply.reset(shell.sendJsonRpcRequest("peer", params.toString(), kRequestTimeout, VelShell::RPC_HIP));
  const JsonHash* result = shell.getMessageResult(reply.get(), true);
  if (result == nullptr) return false;
  peers = result->getArrayValue("peers");
  // A missing array is an error, while an empty one is a valid answer: the function then returns
  // true and the caller reports 0 peers.
  if (peers == nullptr) {
    shell.printErr("error: ", "missing 'peers' from result");
    return false;
  }
  return true;
}

// Search first, then collect all rows, then print: the column widths are known only after the last
// record. A failed search still returns true, which history_recall, for one, takes as a command
// that ran.
bool VelShellHipCommands::peer_callback(VelShell& shell, const std::string& line) {
  std::string reset;
  shell.colorStr(Color::DEFAULT, reset);
  std::string word;
  std::vector<std::string> args;
  split_command_line(line, word, args);
  // Both "peer" and "peer search" lack the text and get the usage. Words after args[1] are
  // ignored.
  if (args.size() < 2) return hipcmd::showCommandHelp(shell, word);
  if (args[0] != "search") {
    shell.printErr("error: ", "invalid peer command");
    return hipcmd::showCommandHelp(shell, word);
  }

  // Declared outside the search call because `peers` refers to its contents until the rows are
  // filled.
  std::unique_ptr<JsonRpcMessage> reply;
  const JsonArray* peers = nullptr;
  if (!peer_search(shell, args[1], reply, peers)) return true;

  const size_t count = peers->size();
  shell.print("%zu peer%s found\n", count, count == 1 ? "" : "s");
  if (count == 0) return true;

  std::string green, cyan;
  shell.colorStr(Color::BRIGHTGREEN, green);
  shell.colorStr(Color::BRIGHTCYAN, cyan);
  using hipcmd::pad;

  // Holds texts ready for printing, already escaped, so that measuring and printing see the same
  // bytes.
  struct Row {
    std::string uid, hit, lsi, nat, underlay;
    bool own;
  };
  const std::string own = hipcmd::ownUid();
  const std::string prefix = kUidPrefix;
  std::vector<Row> rows;
  // Each column is as wide as its longest text (at least its usual width),
  // so that a long UID does not push the rest of its line out of line.
  size_t uidWidth = 12, hitWidth = 39, lsiWidth = 15, ipWidth = 15;
  // A null element is replaced by the shared empty record instead of being skipped, so the table
  // has as many rows as the count printed above.
  for (const JsonNode* node : *peers) {
    const JsonNode& record = node != nullptr ? *node : static_cast<const JsonNode&>(JsonHash::EMPTY_HASH);
    // Peers' texts are shown escaped.
    const auto text = [&](const char* key) { return escape_control_characters(record.getStringValue(key)); };
    Row row{text("qtf_uid"), text("hit"), text("lsi"), text("ip_nat"), text("ul_ip"), false};
    // Uses the record's raw UID, not row.uid, which is escaped and about to lose its prefix;
    // either change could spoil the comparison with the device's own UID.
    row.own = hipcmd::isOwnEntry(record.getStringValue("qtf_uid"), own);
    // "QTF@61937#ab" becomes "ab". A UID without the prefix, or shorter than it, is kept whole.
    if (row.uid.compare(0, prefix.size(), prefix) == 0) row.uid.erase(0, prefix.size());
    // Measured after escaping and cutting the prefix, as that is what gets printed. A UID of 20
    // bytes widens the column from 12 to 20, and a later one of 14 leaves it at 20.
    uidWidth = std::max(uidWidth, row.uid.size());
    hitWidth = std::max(hitWidth, row.hit.size());
    lsiWidth = std::max(lsiWidth, row.lsi.size());
    // Both addresses are padded to the same width when printed, so both count towards it.
    ipWidth = std::max({ipWidth, row.nat.size(), row.underlay.size()});
    // Moving empties the row's texts, so this has to come after the widths are taken.
    rows.push_back(std::move(row));
  }

  shell.print("%s%s %s %s %s %s\n", green.c_str(), pad("UID", uidWidth, true).c_str(),
              pad("HIT", hitWidth, true).c_str(), pad("LSI", lsiWidth, true).c_str(),
              pad("IP", ipWidth, true).c_str(), reset.c_str());
  for (const Row& row : rows) {
    // Only the UID of the device's own entry is coloured, since the reset follows that cell
    // directly. Padding is done before the colour codes are joined on; otherwise their bytes would
    // count towards the width.
    std::string text = row.own ? cyan : std::string();
    text += pad(row.uid, uidWidth, true) + reset + " ";
    text += pad(row.hit, hitWidth, true) + " ";
    text += pad(row.lsi, lsiWidth, true) + " ";
    // With a NAT address the row shows it first and the underlay address in brackets behind it;
    // without one, the underlay address stands alone.
    if (!row.nat.empty())
      text += pad(row.nat, ipWidth, true) + "(" + pad(row.underlay, ipWidth, true) + ") ";
    else
      text += pad(row.underlay, ipWidth, true) + " ";
    // Peers' texts go through "%s", so a percent sign in them is not taken as a format.
    shell.print("%s\n", text.c_str());
  }
  return true;
}

namespace {
// Runs during static initialisation and only adds the loader; the commands appear once
// VelShell::loadCommands calls it. The comma expression yields true merely to initialise the
// constant.
[[maybe_unused]] const bool hipRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_HIP, VelShellHipCommands::loadCommands), true);
}  // namespace
