/*
 * Implements the shell's "table" command and its completion on top of one JSON-RPC method. A
 * command line is split into a table name, options and column filters; the filters are checked
 * against the table's columns, then one request fetches the rows, which are printed in blocks that
 * fit the terminal. Without arguments, the names listed in the ".table" table are printed instead.
 * Completion sorts the words much the same way and asks for table names, column names or column
 * values. Requests go through query(), and the caller must own the reply for as long as it reads
 * the JSON inside.
 */
#include "velsh/VelShellTableCommand.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"

using lineedit::Color;

namespace {

constexpr char kMethod[] = "tmstat_query";
constexpr long kTableTimeout = 3000000;

const char* const kTableUsage =
    "table [TABLE] [ --OPTION=ARG[,ARG]... | KEY=VALUE ]...\n"
    "\n"
    "Query status table.  If <TABLE> is omitted, a list of available tables\n"
    "is printed.\n"
    "\n"
    "Options:\n"
    "\n"
    "    --limit=COUNT               Display up to COUNT rows.\n"
    "    --offset=COUNT              Start after COUNT rows.\n"
    "    --scope=SCOPE               Limit query to SCOPE.\n"
    "    --select=COL[,COL]...       Display only select columns.\n";

// Indexed by Option, so both must keep the same order. The trailing "=" makes a prefix test match
// the whole option name.
const char* const kOptions[] = {"--limit=", "--offset=", "--scope=", "--select="};
enum Option { OPT_LIMIT = 0, OPT_OFFSET, OPT_SCOPE, OPT_SELECT, OPT_COUNT };

bool tableBeginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> tableArguments(const std::string& line) {
  std::string first;
  std::vector<std::string> rest;
  split_command_line(line, first, rest);
  return rest;
}

// A base-10 number with an optional sign, read up to the first character
// that is no digit. False without digits and, unlike a bare conversion that
// would throw, also when the number does not fit 32 bits.
bool parseCount(const std::string& text, int& out) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // Stopping here keeps the sum from overflowing on long input. The bound is one above INT_MAX
    // because the sign is applied later: "-2147483648" must pass, while "2147483648" gets through
    // here and is refused by the range check below.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

// A cell's text: strings, numbers, booleans and null as written; nothing
// for a nested array or object.
// Cells, column and table names come from the tables' writers: shown escaped.
std::string cellText(const JsonNode* node) {
  // A missing node gives an empty text, while a JSON null gives the word "null". Strings alone
  // pass through the escaping.
  if (node == nullptr) return "";
  if (const JsonString* s = node->asStringValue()) return escape_control_characters(s->getStr());
  if (const JsonNum* n = node->asNumValue()) return n->getValue();
  if (const JsonBool* b = node->asBoolValue()) return b->getValue();
  if (node->isNull()) return "null";
  return "";
}

// Gives an empty text at each step that fails: no element, an element that is not an object, or no
// such member.
std::string memberText(const JsonNode* element, const char* name) {
  const JsonHash* hash = element == nullptr ? nullptr : element->asObject();
  const JsonNode* member = hash == nullptr ? nullptr : hash->get(name);
  return member == nullptr ? "" : cellText(member);
}

std::string tablePadded(const std::string& text, unsigned width, bool right) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

// The caller owns the reply and must expect null; the callers here put it into a unique_ptr at
// once.
JsonRpcMessage* query(VelShell& shell, const JsonHash& params) {
  return shell.sendJsonRpcRequest(kMethod, params.toString(), kTableTimeout, VelShell::RPC_VNM2);
}

// The new array belongs to whoever receives it; the callers pass it straight to params.add.
JsonArray* stringArray(const std::vector<std::string>& texts) {
  auto* array = new JsonArray();
  for (const auto& t : texts) array->push_back(t);
  return array;
}

// The table's column names; empty when there is no such table.
std::vector<std::string> tableColumns(VelShell& shell, const std::string& table, const std::string& scope) {
  JsonHash params;
  params.add("velsh-function", "table_invoke_callback");
  // A limit of 0 asks for no rows, since only the column list is read.
  params.add("limit", 0);
  if (!scope.empty()) params.add("scope", scope);
  params.add("table", table);
  std::unique_ptr<JsonRpcMessage> reply(query(shell, params));
  // The column list is read out of the reply, which has to live until the names are copied. A
  // failed request also ends in an empty list.
  const JsonHash* result = shell.getMessageResult(reply.get(), false);
  const JsonArray* cols = result == nullptr ? nullptr : result->getArrayValue("cols");
  std::vector<std::string> names;
  for (unsigned i = 0; cols != nullptr && i < cols->size(); ++i) {
    const JsonHash* col = (*cols)[i] == nullptr ? nullptr : (*cols)[i]->asObject();
    if (col != nullptr) names.push_back(col->getStringValue("name"));
  }
  return names;
}

// An empty column list: the table does not exist, or the selection names
// none of its columns (then the table's own columns tell the two apart).
void reportNoColumns(VelShell& shell, const std::string& table, const std::string& scope,
                     const std::vector<std::string>& select) {
  // Without a selection the empty list can only mean a missing table, so the second request is
  // saved.
  if (select.empty() || tableColumns(shell, table, scope).empty()) {
    shell.printErr("error: ", "no table named \"" + table + "\" (\"table\" alone lists the tables)");
    return;
  }
  std::string names;
  for (const auto& name : select) names += (names.empty() ? "" : ",") + name;
  shell.printErr("error: ", "table \"" + table + "\" has none of the columns " + names);
}

void listTables(VelShell& shell) {
  shell.printColor("Available tables: ", Color::CYAN, true);
  const int width = table_terminal_width(shell);
  shell.print("    ");
  std::vector<std::string> names;
  table_fetch_table_names(shell, names);
  std::sort(names.begin(), names.end());
  size_t position = 4;
  for (const auto& name : names) {
    // At width 80 a 10-character name still fits at position 65 (79) but starts a new line at
    // position 66 (80). The position counts the indent of 4 and, for each name, its length and one
    // blank.
    if (position + name.size() + 4 >= static_cast<size_t>(width)) {
      shell.print("\n    ");
      position = 4;
    }
    shell.print(" %s", name.c_str());
    position += name.size() + 1;
  }
  shell.print("\n");
}

}  // namespace

void VelShellTableCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(
      VelShellTableCommand("table", "query table", kTableUsage, table_invoke_callback, table_compl_callback));
}

int table_terminal_width(VelShell& shell) {
  const int columns = shell.terminal().columns();
  // A terminal that reports no usable width is treated as 80 columns.
  return columns > 0 ? columns : 80;
}

// Returns true on every path, errors included; problems are reported through printErr. Words are
// taken in any order, and if several are bare names the last one is the table.
bool table_invoke_callback(VelShell& shell, const std::string& line) {
  const std::vector<std::string> words = tableArguments(line);
  if (words.empty()) {
    listTables(shell);
    return true;
  }
  std::string table, scope;
  // -1 and 0 stand for not given, and such values are left out of the request. An explicit
  // --limit=0 is sent.
  int limit = -1, offset = 0;
  std::vector<std::string> select;
  std::unique_ptr<JsonHash> keys;
  for (const auto& word : words) {
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    // Split at the first "=" only: "path=a=b" filters column path for "a=b".
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (!tableBeginsWith(name, "--")) {
      if (eq == std::string::npos) {
        table = name;
      } else {
        if (!keys) keys = std::make_unique<JsonHash>();
        keys->add(name, value);
      }
      continue;
    }
    // Checked before the option's name, so "--limit", "--limit=" and an unknown "--foo" all end
    // here.
    if (value.empty()) {
      shell.printErr("table " + name, ": missing required argument.");
      return true;
    }
    if (name == "--limit" || name == "--offset") {
      if (!parseCount(value, name == "--limit" ? limit : offset)) {
        shell.printErr("table " + word, ": invalid numeric value");
        return true;
      }
    } else if (name == "--scope") {
      scope = value;
    } else if (name == "--select") {
      // Cuts the value at commas: "a,b," adds a and b, as nothing follows the last comma. A
      // repeated --select adds to the earlier names.
      size_t from = 0;
      for (size_t comma = value.find(','); comma != std::string::npos; comma = value.find(',', from)) {
        select.push_back(value.substr(from, comma - from));
        from = comma + 1;
      }
      if (from < value.size()) select.push_back(value.substr(from));
    } else {
      shell.printErr(name, ": unknown option");
      return true;
    }
  }

  // The daemon passes over a filter on a column the table lacks, which
  // would show every row as if it matched: refused here, as an unknown
  // column of --select is.
  if (keys && !table.empty()) {
    const std::vector<std::string> columns = tableColumns(shell, table, scope);
    for (const auto& [name, value] : keys->getMap()) {
      // No columns at all means that the table could not be looked up; the check then passes and
      // the main request below reports the problem.
      if (columns.empty() || std::find(columns.begin(), columns.end(), name) != columns.end()) continue;
      shell.printErr("error: ", "table \"" + table + "\" has no column " + name);
      return true;
    }
  }

  JsonHash params;
  params.add("velsh-function", "table_invoke_callback");
  // Gives the filters away, so keys must not be used after this line.
  if (keys) params.add("keys", keys.release());
  if (limit != -1) params.add("limit", limit);
  if (offset != 0) params.add("offset", offset);
  if (!scope.empty()) params.add("scope", scope);
  if (!select.empty()) params.add("select", stringArray(select));
  if (!table.empty()) params.add("table", table);

  std::unique_ptr<JsonRpcMessage> reply(query(shell, params));
  if (!reply) return true;
  if (shell.checkErrorResult(reply.get(), true)) return true;
  const JsonHash* result = reply->getObjectValue("result");
  if (result == nullptr) {
    shell.printErr(reply->toString(), ": missing 'result' field");
    return true;
  }
  const JsonArray* rows = result->getArrayValue("rows");
  if (rows == nullptr) {
    shell.printErr(result->toString(), ": missing 'rows' field");
    return true;
  }
  const JsonArray* cols = result->getArrayValue("cols");
  if (cols == nullptr) {
    shell.printErr(result->toString(), ": missing 'cols' field");
    return true;
  }
  // An existing table has columns even when no row matches, so an empty list is an error and not
  // an empty result. With no table named, the message speaks of ".table".
  if (cols->size() == 0) {
    reportNoColumns(shell, table.empty() ? ".table" : table, scope, select);
    return true;
  }
  table_print_rows(shell, *rows, *cols);
  shell.print("\n");
  return true;
}

// Appends to names and sorts just the part it added, so entries already there keep their place.
// The names come from the "name" column of ".table"; those starting with a dot are left out. On a
// failed request names stays as it was.
void table_fetch_table_names(VelShell& shell, std::vector<std::string>& names) {
  JsonHash params;
  params.add("velsh-function", "table_fetch_table_names");
  params.add("table", ".table");
  params.add("select", stringArray({"name"}));
  std::unique_ptr<JsonRpcMessage> reply(query(shell, params));
  const JsonHash* result = shell.getMessageResult(reply.get(), true);
  if (result == nullptr) return;
  const JsonArray* rows = result->getArrayValue("rows");
  if (rows == nullptr) return;
  const size_t before = names.size();
  for (const JsonNode* row : *rows) {
    const JsonArray* cells = row == nullptr ? nullptr : row->asArray();
    if (cells == nullptr || cells->size() == 0) continue;
    const std::string name = cellText((*cells)[0]);
    if (name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  std::sort(names.begin() + static_cast<long>(before), names.end());
}

// Works in two passes: the first turns all cells to text and finds each column's width, the second
// prints. Columns that do not fit side by side go into further blocks, each with its own header
// and all rows.
void table_print_rows(VelShell& shell, const JsonArray& rows, const JsonArray& cols) {
  std::vector<TableColumn> columns;
  columns.reserve(cols.size());
  for (const JsonNode* element : cols) {
    TableColumn c;
    c.name = memberText(element, "name");
    c.rule = memberText(element, "rule");
    c.type = memberText(element, "type");
    c.width = static_cast<unsigned>(c.name.size());
    c.rightAligned = c.type == "signed" || c.type == "unsigned";
    c.key = c.rule == "key";
    columns.push_back(std::move(c));
  }
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const JsonNode* row : rows) {
    // Starts with one empty text per column: a short or null row prints blanks, and surplus cells
    // are ignored.
    std::vector<std::string> texts(columns.size());
    const JsonArray* values = row == nullptr ? nullptr : row->asArray();
    for (size_t i = 0; values != nullptr && i < columns.size() && i < values->size(); ++i) {
      texts[i] = cellText((*values)[static_cast<unsigned>(i)]);
      columns[i].width = std::max(columns[i].width, static_cast<unsigned>(texts[i].size()));
    }
    cells.push_back(std::move(texts));
  }
  if (columns.empty()) return;

  const size_t width = static_cast<size_t>(table_terminal_width(shell));
  for (size_t first = 0; first < columns.size();) {
    size_t end = first + 1;
    // A block takes its first column even if that is wider than the terminal, so the loop always
    // moves on. With width 80 and three columns of 30, used is 31, then 62; the third would reach
    // 92 and opens the next block.
    size_t used = columns[first].width + 1;
    while (end < columns.size() && used + columns[end].width < width) used += columns[end++].width + 1;

    shell.print("\n");
    for (size_t i = first; i < end; ++i) {
      const TableColumn& c = columns[i];
      shell.printColor((tablePadded(c.name, c.width, c.rightAligned) + " ").c_str(),
                       c.key ? Color::CYAN : Color::BRIGHTBLUE, false);
    }
    shell.print("\n");
    for (size_t i = first; i < end; ++i) {
      const TableColumn& c = columns[i];
      shell.printColor((std::string(c.width, c.key ? '=' : '-') + " ").c_str(),
                       c.key ? Color::CYAN : Color::BRIGHTBLUE, false);
    }
    shell.print("\n");
    for (const auto& row : cells) {
      for (size_t i = first; i < end; ++i) {
        const TableColumn& c = columns[i];
        shell.printColor((tablePadded(row[i], c.width, c.rightAligned) + " ").c_str(),
                         c.key ? Color::WHITE : Color::DEFAULT, false);
      }
      shell.print("\n");
    }
    first = end;
  }
}

void table_compl_table_names(VelShell& shell, std::vector<VelShellCommand::Completion>& out) {
  std::vector<std::string> names;
  table_fetch_table_names(shell, names);
  // The trailing blank ends the word, so typing can go on with the next one.
  for (const auto& name : names) out.push_back({name + " ", Color::DEFAULT});
}

// The suffix depends on the use: "=" for a filter, nothing for --select. The limit of 0 asks for
// columns without rows, and names starting with a dot are not offered.
void table_compl_key_names(VelShell& shell, const std::string& table, const std::string& prefix,
                           const std::string& suffix, std::vector<VelShellCommand::Completion>& out) {
  JsonHash params;
  params.add("velsh-function", "table_compl_key_names");
  params.add("table", table);
  params.add("limit", 0);
  std::unique_ptr<JsonRpcMessage> reply(query(shell, params));
  if (!reply || shell.checkErrorResult(reply.get(), true)) return;
  const JsonHash* result = reply->getObjectValue("result");
  const JsonArray* cols = result == nullptr ? nullptr : result->getArrayValue("cols");
  if (cols == nullptr) return;
  for (const JsonNode* element : *cols) {
    const std::string name = memberText(element, "name");
    if (!name.empty() && name[0] == '.') continue;
    if (!prefix.empty() && !tableBeginsWith(name, prefix)) continue;
    out.push_back({name + suffix, Color::DEFAULT});
  }
}

void table_compl_key_values(VelShell& shell, const std::string& table, const std::string& column,
                            const std::string& prefix, std::vector<VelShellCommand::Completion>& out) {
  JsonHash params;
  params.add("velsh-function", "table_compl_key_values");
  params.add("select", stringArray({column}));
  params.add("table", table);
  std::unique_ptr<JsonRpcMessage> reply(query(shell, params));
  const JsonHash* result = shell.getMessageResult(reply.get(), false);
  const JsonArray* rows = result == nullptr ? nullptr : result->getArrayValue("rows");
  if (rows == nullptr) return;
  // The set drops repeated values and puts the rest in order.
  std::set<std::string> values;
  for (const JsonNode* row : *rows) {
    const JsonArray* cells = row == nullptr ? nullptr : row->asArray();
    if (cells == nullptr || cells->size() == 0) continue;
    values.insert(cellText((*cells)[0]));
  }
  for (const auto& value : values) {
    if (!prefix.empty() && !tableBeginsWith(value, prefix)) continue;
    out.push_back({value + " ", Color::DEFAULT});
  }
}

// Finds the table and the options already given in the finished words, then offers what can
// follow. The last word counts as unfinished unless the line ends in a blank or tab: in "table cpu
// na" the word is "na", in "table cpu " there is none.
void table_compl_callback(VelShell& shell, const std::string& line,
                          std::vector<VelShellCommand::Completion>& out) {
  std::vector<std::string> words = tableArguments(line);
  const bool newWord = words.empty() || (!line.empty() && (line.back() == ' ' || line.back() == '\t'));
  std::string word;
  if (!newWord) {
    word = words.back();
    words.pop_back();
  }
  std::string table;
  bool present[OPT_COUNT] = {};
  for (const auto& w : words) {
    if (w.find('=') == std::string::npos && !tableBeginsWith(w, "--")) {
      table = w;
      continue;
    }
    for (int o = 0; o < OPT_COUNT; ++o)
      if (tableBeginsWith(w, kOptions[o])) present[o] = true;
  }
  auto offer = [&](Option o) {
    if (!present[o]) out.push_back({kOptions[o], Color::DEFAULT});
  };
  auto offerAllOptions = [&] {
    for (int o = 0; o < OPT_COUNT; ++o) offer(static_cast<Option>(o));
  };

  if (newWord) {
    offerAllOptions();
    if (table.empty())
      table_compl_table_names(shell, out);
    else
      table_compl_key_names(shell, table, "", "=", out);
    return;
  }
  // The order of the branches matters: the longer tests "--sc" and "--se" come before "--s", which
  // would match them too, and the "--" forms before the plain key forms.
  const size_t eq = word.find('=');
  if (tableBeginsWith(word, "--select=")) {
    table_compl_key_names(shell, table, word.substr(eq + 1), "", out);
  } else if (word.back() == '=' && tableBeginsWith(word, "--")) {
    // An option's value is the operator's to type.
  } else if (word.back() == '=') {
    table_compl_key_values(shell, table, word.substr(0, eq), "", out);
  } else if (word[0] == '-' && eq != std::string::npos) {
    // An option with its value begun: offering the option name again would
    // replace the value typed.
  } else if (tableBeginsWith(word, "--l") && !present[OPT_LIMIT]) {
    offer(OPT_LIMIT);
  } else if (tableBeginsWith(word, "--o") && !present[OPT_OFFSET]) {
    offer(OPT_OFFSET);
  } else if (tableBeginsWith(word, "--sc") && !present[OPT_SCOPE]) {
    offer(OPT_SCOPE);
  } else if (tableBeginsWith(word, "--se") && !present[OPT_SELECT]) {
    offer(OPT_SELECT);
  } else if (tableBeginsWith(word, "--s")) {
    offer(OPT_SCOPE);
    offer(OPT_SELECT);
  } else if (word[0] == '-') {
    offerAllOptions();
  } else if (table.empty()) {
    // Without a table there are no columns to look up, so even a word such as "a=b" gets table
    // names here.
    table_compl_table_names(shell, out);
  } else if (eq != std::string::npos) {
    table_compl_key_values(shell, table, word.substr(0, eq), word.substr(eq + 1), out);
  } else {
    table_compl_key_names(shell, table, word, "=", out);
  }
}

namespace {
// The value is never read; initializing it is what hands loadCommands to VelShell when the
// program's static objects are set up. The comma operator makes the expression yield true.
[[maybe_unused]] const bool tableRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_TABLE, VelShellTableCommands::loadCommands), true);
}  // namespace
