// The command registry, dispatch, the help listings and "!n" recall.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "velsh/VelShell.h"

using lineedit::Color;

namespace {

// One registered loader with its sort key. addCommandLoader keeps the list ascending by `order`,
// and loadCommands relies on that instead of sorting.
struct LoaderEntry {
  int order;
  VelShell::CommandLoader loader;
};

// The list is a static inside the function, so it is built on first use. Static initialisers of
// other units can therefore add loaders whatever order the units are initialised in.
std::vector<LoaderEntry>& loaders() {
  static std::vector<LoaderEntry> list;
  return list;
}

// A prefix test: "quit now" and "quitter" both count, "qui" does not.
bool helpEndsSession(const std::string& line) {
  return line.compare(0, 4, "quit") == 0 || line.compare(0, 4, "exit") == 0;
}

// Indexed by group number, so the order must match the group constants. A null entry prints no
// heading, but commands of that group that have a help text are still listed.
const char* kGroupHeadings[VelShellCommand::kGroupCount] = {
    "Built-in:",     "Configuration Commands:", "Diagnostic Commands:",
    "HIP Commands:", "Status Commands:",        nullptr};

}  // namespace

// Skipping entries of an equal order puts a newcomer behind them: adding 2 to 1, 2, 3 gives 1, 2,
// 2 (new), 3.
void VelShell::addCommandLoader(int order, CommandLoader loader) {
  auto& list = loaders();
  // Stable: loaders of one order run in the order they were added.
  auto at = list.begin();
  while (at != list.end() && at->order <= order) ++at;
  list.insert(at, LoaderEntry{order, std::move(loader)});
}

// The registry is emptied first, so a second call rebuilds it from the loaders.
void VelShell::loadCommands() {
  commands.clear();
  // A copy: a loader may add further loaders.
  const std::vector<LoaderEntry> list = loaders();
  for (const auto& entry : list) entry.loader(*this);
}

// The outcome of emplace is not reported: true does not tell the caller that the name was new.
bool VelShell::registerCommand(const VelShellCommand& command) {
  commands.emplace(command.name, command);
  return true;
}

// Appends to `names`; what the caller already has in it stays.
void VelShell::getCommandList(std::vector<std::string>& names) const {
  for (const auto& [name, command] : commands) names.push_back(name);
}

// Looks up the first word only and hands the whole line to the callback, which splits it again if
// it needs arguments. False means an unknown command or a callback that returned false; the two
// look the same to the caller.
bool VelShell::dispatchCommand(const std::string& line) {
  std::string first;
  std::vector<std::string> rest;
  split_command_line(line, first, rest);
  auto it = commands.find(first);
  if (it == commands.end()) return false;
  // A callback may rebuild the registry: it runs on a copy of its record.
  const VelShellCommand record = it->second;
  return record.invoke(*this, line);
}

// The first four characters are taken to be the word "help" without a check. Trailing blanks go
// first, so that "help  " still has size 4 and gives the full listing.
bool VelShell::showHelp(const std::string& line) {
  std::string text = line;
  while (!text.empty() && std::strchr(" \t\n\v\f\r", text.back()) != nullptr) text.pop_back();
  if (text.size() == 4) return showHelpAll(false);
  // Cuts the word and one separator: "help policy" leaves "policy".
  text = text.size() > 5 ? text.substr(5) : "";
  if (text == "tree") return showHelpAll(true);
  return showHelpCommand(text);
}

bool VelShell::showHelpAll(bool tree) {
  char heading[16], nameColor[16], helpColor[16], reset[16];
  colorStr(Color::BRIGHTBLUE, heading, sizeof heading);
  colorStr(Color::BRIGHTMAGENTA, nameColor, sizeof nameColor);
  colorStr(Color::GREEN, helpColor, sizeof helpColor);
  colorStr(Color::DEFAULT, reset, sizeof reset);
  // productType can be unset, hence the test before the call; the HIP group is then listed.
  const bool yrd = productType && productType() == "yrd";

  for (int group = 0; group < VelShellCommand::kGroupCount; ++group) {
    if (group == VelShellCommand::GROUP_HIP && yrd) continue;
    if (group == VelShellCommand::GROUP_BUILTIN) {
      print("%s%s  ", heading, kGroupHeadings[group]);
      if (tree) print("\n");
    } else if (kGroupHeadings[group] != nullptr) {
      // The built-in names share one line that is still open here, so this newline closes it
      // before the heading's own newline adds the blank line.
      if (group == VelShellCommand::GROUP_CONFIG && !tree) print("\n");
      print("\n%s%s\n", heading, kGroupHeadings[group]);
    }
    for (const auto& [name, command] : commands) {
      // A command without a help text stays out of the listing, yet dispatchCommand still finds
      // it.
      if (command.group != group || command.help.empty()) continue;
      if (tree) {
        print("%s%s \n", nameColor, name.c_str());
        std::vector<std::string> params;
        command.getParamsFromHelp(params);
        for (size_t i = 0; i < params.size(); ++i) {
          // Only neighbours are compared, so a parameter repeated further down is printed again.
          if (i > 0 && params[i] == params[i - 1]) continue;
          print("  %s%s── %s%s%s\n", reset, i + 1 == params.size() ? "└" : "├", nameColor, params[i].c_str(),
                reset);
        }
      } else if (group == VelShellCommand::GROUP_BUILTIN) {
        print("%s%s ", nameColor, name.c_str());
      } else {
        print("%s%-15s%s : %s\n", nameColor, name.c_str(), helpColor, command.help.c_str());
      }
    }
  }
  // The listing leaves no colour behind for what follows.
  print("%s", reset);
  return true;
}

// The usage text wins over the one-line help. An unknown name also returns true, since the message
// printed is the answer.
bool VelShell::showHelpCommand(const std::string& text) {
  std::string first;
  std::vector<std::string> rest;
  split_command_line(text, first, rest);
  auto it = commands.find(first);
  if (it == commands.end()) {
    printErr("unknown command: ", text.c_str());
    return true;
  }
  const VelShellCommand& command = it->second;
  char c1[16], c2[16], c3[16];
  colorStr(Color::BRIGHTMAGENTA, c1, sizeof c1);
  colorStr(Color::GREEN, c2, sizeof c2);
  colorStr(Color::DEFAULT, c3, sizeof c3);
  if (!command.usage.empty()) {
    print("%s%s%s :\n%s%s\n", c1, command.name.c_str(), c2, command.usage.c_str(), c3);
  } else if (!command.help.empty()) {
    print("%s%s%s : %s%s\n", c1, command.name.c_str(), c2, command.help.c_str(), c3);
  } else {
    printErr("no help available for: ", text.c_str());
  }
  return true;
}

// Returns 0 for an entry that ran and returned true, -2 for one that ends the session, and -1 for
// everything else. For "!3" the number is read from "3".
int VelShell::history_recall(const std::string& line) {
  const char* number = line.c_str() + (line.empty() ? 0 : 1);
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(number, &end, 10);
  bool valid = end != number && errno != ERANGE && n >= INT_MIN && n <= INT_MAX;
  if (!valid) n = 0;
  // A reading of 0 counts only when "0" itself follows the mark.
  if (n == 0 && number[0] != '0') valid = false;
  if (!valid || n < 0 || n >= history_size()) {
    printErr("", "invalid history item");
    return -1;
  }
  std::string entry;
  HistoryScan scan = history_scan();
  // Item n needs n + 1 steps of the scan: "!0" takes one, "!2" takes three.
  for (long long i = 0; i <= n && scan.next(); ++i) entry = scan.get();
  char c1[16], c2[16];
  print("%s%s%s\n", colorStr(Color::BRIGHTMAGENTA, c1, sizeof c1), entry.c_str(),
        colorStr(Color::DEFAULT, c2, sizeof c2));
  if (entry.empty()) return -1;
  // The entry is not dispatched here; ending the session is left to the caller, which sees -2.
  if (helpEndsSession(entry)) return -2;
  return dispatchCommand(entry) ? 0 : -1;
}
