// "policy": the daemon's policy cache as a table whose columns grow with the
// verbosity, filtered by a pattern, or cleared.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellHipCommands.h"
#include "velsh/VelShellHipText.h"

using lineedit::Color;

namespace {

struct PolicyColumn {
  std::string heading;
  int width;  // magnitude: the cell width; negative: left-aligned; 0: unpadded
  int level;  // the least verbosity that shows the column
  bool l4;    // only in the long entry form
  std::map<std::string, std::string> names;
};

// Built at the first dump and kept: every later dump reads the same table.
const std::vector<PolicyColumn>& policy_columns() {
  // The order is that of the fields in an entry, and =ACTION has to stay last: the print loop
  // takes the last index for the action and whatever follows it for the action's arguments. There
  // are 17 columns; a short entry lacks the three L4 ones and so fills 14.
  static const std::vector<PolicyColumn> columns = {
      {"PGID", 4, 0, false, {}},
      {"PEER_HIT", -45, 2, false, {}},
      {"MAC SRC", -17, 1, false, {}},
      {"MAC DST", -17, 1, false, {}},
      {"VLAN", -4, 2, false, {}},
      {"ETH", -6, 1, false, {{"0x800", "IPv4"}, {"0x806", "ARP"}, {"0x86dd", "IPv6"}}},
      {"IP SRC", -45, 0, false, {}},
      {"IP DST", -45, 0, false, {}},
      {"PROTO", -5, 1, true, {{"1", "ICMP"}, {"6", "TCP"}, {"17", "UDP"}, {"58", "ICMP6"}}},
      {"L4 SRC", -6, 1, true, {}},
      {"L4 DST", -6, 1, true, {}},
      {"DEV SRC", -7, 2, false, {}},
      {"DEV DST", -7, 2, false, {}},
      {"AGE", 6, 0, false, {}},
      {"PKTS", 9, 1, false, {}},
      {"BYTES", 12, 1, false, {}},
      {"=ACTION", 0, 0, false, {}},
  };
  return columns;
}

// Keeps empty fields, because a dropped one would shift the later values into the wrong columns:
// "a,,b" gives three fields, and an empty text gives one.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    fields.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return fields;
}

// A search the library gives up on keeps the row out, as a miss would.
bool matches(const std::string& text, const std::regex& pattern) {
  try {
    return std::regex_search(text, pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

void removeCharsFromString(std::string& text, const char* chars) {
  if (chars == nullptr) return;
  for (const char* c = chars; *c != '\0'; ++c) std::erase(text, *c);
}

// Writes only the "=" and the colour; the caller adds the action's text. The colour stays on until
// the reset at the end of the row, so the action's arguments share it. The comparison needs the
// bare word, with its quotes already removed.
void print_action(VelShell& shell, std::string& action, std::ostream& out) {
  std::string colour;
  shell.colorStr(action == "DROP" ? Color::BRIGHTRED : Color::BRIGHTGREEN, colour);
  out << "=" << colour;
}

void VelShellHipCommands::policy_print_table(VelShell& shell, const JsonArray& entries, int verbosity,
                                             const std::regex* filter) {
  const std::vector<PolicyColumn>& columns = policy_columns();
  const size_t last = columns.size() - 1;
  std::string reset, green;
  shell.colorStr(Color::DEFAULT, reset);
  shell.colorStr(Color::BRIGHTGREEN, green);

  // One decision for every row: the daemon sends all entries in one form.
  const JsonNode* first = entries[0];
  const JsonArray* firstFields = first == nullptr ? nullptr : first->asArray();
  // Without a first entry that is an array this is false, so an empty cache still gets a heading,
  // without the L4 columns.
  const bool longForm = firstFields != nullptr && firstFields->size() >= columns.size();

  std::string heading = green;
  for (const auto& column : columns) {
    // The same two conditions decide the cells below, which keeps the headings over their values.
    // Verbosity 0 leaves PGID, IP SRC, IP DST, AGE and =ACTION.
    if (verbosity < column.level || (column.l4 && !longForm)) continue;
    heading += hipcmd::pad(column.heading, static_cast<size_t>(std::abs(column.width)), true) + " ";
  }
  shell.print("%s%s\n", heading.c_str(), reset.c_str());

  for (const JsonNode* entry : entries) {
    const std::string text = entry == nullptr ? std::string() : entry->toString();
    std::ostringstream row;
    size_t c = 0;
    for (std::string field : splitFields(text)) {
      // A short entry has no fields for the L4 columns, so they are stepped over without using one
      // up: the ninth field would fall on PROTO at index 8 and goes to DEV SRC at index 11.
      if (!longForm)
        while (c < last && columns[c].l4) ++c;
      // A hidden column still uses up its field. The bounds test comes first because arguments
      // after the action have no entry in the table to read.
      if (c <= last && verbosity < columns[c].level) {
        ++c;
        continue;
      }
      // Has to come before the name lookup and the DROP test, which both compare bare text.
      removeCharsFromString(field, "\",[]");
      if (c > last) {
        // The action's argument: a peer HIT or a port group.
        row << field << ' ';
        ++c;
        continue;
      }
      const PolicyColumn& column = columns[c];
      auto name = column.names.find(field);
      if (name != column.names.end()) field = name->second;
      if (c == last) print_action(shell, field, row);
      row << hipcmd::pad(field, static_cast<size_t>(std::abs(column.width)), column.width < 0) << ' ';
      ++c;
    }
    row << reset << '\n';
    // The filter sees the finished row, not the raw entry: it can match "TCP" but not the 6 it
    // replaced, cannot match a hidden column, and also runs over padding and colour codes.
    const std::string line = row.str();
    if (filter != nullptr && !matches(line, *filter)) continue;
    shell.print("%s", line.c_str());
  }
}

void VelShellHipCommands::policy_print_result(VelShell& shell, const JsonHash* result, int verbosity,
                                              const std::regex* filter) {
  if (result == nullptr) return;
  // Zero counts as an answer, so clearing an empty cache reports 0 entries; only a negative value
  // leads on to the dump members.
  const int cleared = JsonRpcMessage::intMember(*result, "original_size");
  if (cleared >= 0) {
    std::string green, reset;
    shell.print("%sDone. %d entries cleared.%s\n", shell.colorStr(Color::BRIGHTGREEN, green).c_str(), cleared,
                shell.colorStr(Color::DEFAULT, reset).c_str());
    return;
  }
  const JsonHash* cache = result->getObjectValue("policy_cache");
  // A missing cache becomes a negative count, so the one test below also guarantees that the cache
  // is not null after it.
  const int count = cache == nullptr ? -1 : JsonRpcMessage::intMember(*cache, "num_entries");
  if (count < 0) {
    shell.printErr("error: ", "error parsing policy cache result\n");
    return;
  }
  shell.print(" received %d entries (%d max entries)\n", count,
              JsonRpcMessage::intMember(*cache, "max_entries"));
  const JsonArray* entries = cache->getArrayValue("entries");
  if (entries == nullptr) {
    shell.printErr("error: ", "missing entries\n");
    return;
  }
  policy_print_table(shell, *entries, verbosity, filter);
}

// Parses the options before it sends anything, so a bad option or pattern costs no request. With
// no arguments it dumps. "clear" counts only as the first word, and the words after it are then
// not read.
bool VelShellHipCommands::policy_callback(VelShell& shell, const std::string& line) {
  std::string word;
  std::vector<std::string> args;
  split_command_line(line, word, args);

  const bool clear = !args.empty() && args[0] == "clear";
  int verbosity = 0;
  std::unique_ptr<std::regex> filter;
  for (size_t i = 0; !clear && i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "dump") {
      continue;
    } else if (arg == "-v") {
      verbosity += 1;
    } else if (arg == "-vv" || arg == "detail") {
      verbosity += 2;
    } else if (arg == "-g" || arg == "-grep") {
      if (i + 1 >= args.size()) {
        shell.printErr("error: ", "-grep option requires text pattern");
        return true;
      }
      try {
        filter = std::make_unique<std::regex>(args[++i], std::regex::ECMAScript | std::regex::icase);
      } catch (const std::regex_error&) {
        shell.printErr("error: ", "invalid pattern. Only ECMAScript type regex patterns allowed");
        return true;
      }
    } else {
      return shell.printErr("error: ", "unknown policy command\n");
    }
  }

  const char* method = clear ? "clear_policy_cache" : "dump_policy_cache";
  shell.print("%s", clear ? "Clearing policy cache..." : "Requesting policy cache dump...");
  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest(method, "", kRequestTimeout, VelShell::RPC_HIP));
  policy_print_result(shell, shell.getMessageResult(reply.get(), true), verbosity, filter.get());
  return true;
}
