// "tunnel" and "rekey": requests to open, probe, close, rekey or readdress
// the associations with peers, and the probe results that follow a probe.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellHipCommands.h"
#include "velsh/VelShellHipText.h"

using lineedit::Color;

namespace {

// Words that act on searched peers and send their HITs as a list.
const char* const kTargeted[] = {"open", "probe", "close", "rekey"};

bool isTargeted(const std::string& word) {
  for (const char* t : kTargeted)
    if (word == t) return true;
  return false;
}

// One text per HIT however the daemon writes it; other texts as they are.
std::string hitKey(const std::string& text) {
  // Awaited HITs and those in notifications both pass through here, so two spellings of one
  // address compare equal, while text that is no address compares as written.
  const IPAddress address(text);
  return address.isValid() ? address.toString() : text;
}

// Builds the readdress params; false when an argument is refused (the error
// is printed).
bool readdressParams(VelShell& shell, const std::vector<std::string>& args, JsonHash& params) {
  params.add("command", "readdress");
  // The caller has already refused fewer than two arguments, so args[1] exists; only args[2] still
  // needs a check.
  const IPAddress hit(args[1]);
  if (!hit.isValid() || !hit.isHIT()) return shell.printErr("error: ", "no valid peer specified");
  params.add("peer_hit", hit.toString());
  if (args.size() < 3) return shell.printErr("error: ", "address not specified");
  const std::string& text = args[2];
  // With a decimal suffix the interface index travels apart from the address: "fe80::1%3" gives ip
  // fe80::1 and ifindex 3.
  const size_t percent = text.find('%');
  if (percent != std::string::npos) {
    const IPAddress address(text.substr(0, percent));
    const std::string interface = text.substr(percent + 1);
    int ifindex = 0;
    if (address.isValid() && parse_decimal32(ifindex, interface)) {
      params.add("ip", address.toString());
      params.add("ifindex", ifindex);
      return true;
    }
  }
  // Reached without a '%', or when the split above did not yield an address and a number; then the
  // whole text, '%' included, must parse as an address.
  const IPAddress address(text);
  if (!address.isValid()) return shell.printErr("error: ", "invalid address");
  params.add("ip", address.toString());
  return true;
}

}  // namespace

// Builds one params object for whichever form was typed, then sends it in the single "tunnel"
// request at the end; the forms refused on the way return before that request.
bool VelShellHipCommands::tunnel_callback(VelShell& shell, const std::string& line) {
  std::string word;
  std::vector<std::string> args;
  split_command_line(line, word, args);

  JsonHash params;
  std::string command;
  std::vector<std::string> hits;
  if (word == "rekey") {
    // Rekeying every association is disruptive: a mistyped argument must not
    // be read as "all".
    if (!args.empty())
      return shell.printErr("error: ", "rekey takes no argument (\"" + args[0] +
                                           "\"); to rekey the tunnels with some peers: tunnel rekey <hit>");
    shell.print("Rekeying all tunnels...");
    command = "rekey";
    params.add("command", command);
    params.add("all", true);
  } else {
    // status has no second argument, so it must be taken before the argument count is checked.
    if (!args.empty() && args[0] == "status") return shell.dispatchCommand("status tunnels");
    if (args.size() < 2) return hipcmd::showCommandHelp(shell, word);
    command = args[0];
    if (command == "readdress") {
      if (!readdressParams(shell, args, params)) return true;
    } else if (!isTargeted(command)) {
      return shell.printErr("error: ", "invalid parameter");
    } else {
      params.add("command", command);
      std::unique_ptr<JsonRpcMessage> reply;
      // peers is a bare pointer filled together with reply, so reply must stay alive until the
      // loop over it has finished.
      const JsonArray* peers = nullptr;
      if (!peer_search(shell, args[1], reply, peers)) {
        shell.printErr("error: ", "error looking up peer");
        return true;
      }
      const std::string own = hipcmd::ownUid();
      auto* list = new JsonArray();
      params.add("peer_hits", list);
      for (const JsonNode* record : *peers) {
        // An own entry is left out, so a search that matches nothing else ends as "peer not found"
        // below.
        if (record == nullptr || hipcmd::isOwnEntry(record->getStringValue("qtf_uid"), own)) continue;
        const std::string& hit = record->getStringValue("hit");
        shell.print("%s tunnel with peer %s\n", command.c_str(), escape_control_characters(hit).c_str());
        hits.push_back(hit);
        list->push_back(hit);
      }
      // Stops here rather than send a request whose peer_hits is empty.
      if (hits.empty()) {
        shell.printErr("error: ", "peer not found");
        return true;
      }
    }
  }

  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("tunnel", params.toString(), kRequestTimeout, VelShell::RPC_HIP));
  if (shell.checkErrorResult(reply.get(), true)) return true;
  reply.reset();
  // Only a probe has results that arrive after the reply; hits tells the wait whose results to
  // expect.
  if (command == "probe") return tunnel_print_probe_results(shell, hits);
  shell.printColor("Done.", Color::BRIGHTGREEN, true);
  return true;
}

bool VelShellHipCommands::tunnel_print_probe_results(VelShell& shell, const std::vector<std::string>& hits) {
  // Every message is read here, so one of another method is dropped
  // without ending the wait.
  return tunnel_print_probe_results(shell, hits, [&shell](long timeout) {
    return shell.waitJsonRpcNotification("", timeout, VelShell::RPC_HIP);
  });
}

// Prints a row for each awaited HIT as its result arrives, then a TIMEOUT row for those still
// missing. next is called with the time left and hands over ownership of a message, or null when
// none came.
bool VelShellHipCommands::tunnel_print_probe_results(VelShell& shell, const std::vector<std::string>& hits,
                                                     const NotificationSource& next) {
  using hipcmd::pad;
  std::string reset, red, green;
  shell.colorStr(Color::DEFAULT, reset);
  shell.colorStr(Color::RED, red);
  shell.colorStr(Color::GREEN, green);
  shell.printColor("Waiting for probe results...", Color::GRAY, true);
  const std::string heading =
      pad("STATE", 14, true) + pad("HIT", 39, true) + pad("SRC ADDR", 22, true) + pad("DST ADDR", 22, true);
  shell.printColor(heading.c_str(), Color::BRIGHTGREEN, true);

  // The limit is a fixed moment, so unrelated notifications use up the remaining wait instead of
  // starting it anew.
  const long deadline = get_monotonic_time() + kProbeWait;
  // Results are broadcast to every client and other features probe too:
  // only the first result for each HIT of this probe counts.
  const std::set<std::string> awaited = [&hits] {
    std::set<std::string> keys;
    for (const auto& hit : hits) keys.insert(hitKey(hit));
    return keys;
  }();
  std::set<std::string> received;
  // received only takes keys found in awaited, so equal sizes mean that each HIT has answered;
  // with no hits the loop does not run.
  while (received.size() < awaited.size()) {
    const long left = deadline - get_monotonic_time();
    if (left <= 0) break;
    std::unique_ptr<JsonRpcMessage> note(next(left));
    if (!note) {
      // Nothing before the deadline: the connection is gone and no result
      // can come any more.
      if (get_monotonic_time() < deadline) break;
      continue;
    }
    if (note->getMessageMethod() != "tunnel") continue;
    const JsonHash* params = note->getObjectValue("params");
    if (params == nullptr) {
      shell.printWarning("warning: ", "tunnel notification missing params");
      continue;
    }
    if (params->getStringValue("command") != "probe") {
      shell.printWarning("warning: ", "tunnel notification invalid command");
      continue;
    }
    const std::string& hit = params->getStringValue("peer_hit");
    const std::string key = hitKey(hit);
    if (awaited.count(key) == 0 || !received.insert(key).second) continue;
    const std::string& state = params->getStringValue("state");
    const bool up = state == "AVAILABLE" || state == "ESTABLISHED";
    const auto shown = [](const std::string& text, size_t width) {
      // Escaping comes before padding, since an escaped character can take more cells than the
      // original and the width must count what is printed.
      return pad(escape_control_characters(text), width, true);
    };
    // Colour covers the state column alone, and its sequences stay outside pad so that they do not
    // count towards the width.
    shell.print("%s%s%s%s%s%s\n", up ? green.c_str() : red.c_str(), shown(state, 14).c_str(), reset.c_str(),
                shown(hit, 39).c_str(), shown(params->getStringValue("src_addr"), 22).c_str(),
                shown(params->getStringValue("dst_addr"), 22).c_str());
  }

  // hits may name one HIT twice: with A, A and B awaited and only B answered, A gets a single
  // TIMEOUT row.
  std::set<std::string> listed;
  for (const auto& hit : hits) {
    const std::string key = hitKey(hit);
    if (received.count(key) != 0 || !listed.insert(key).second) continue;
    shell.print("%s%s%s%s\n", red.c_str(), pad("TIMEOUT", 14, true).c_str(), reset.c_str(),
                pad(escape_control_characters(hit), 39, true).c_str());
  }
  return true;
}
