/*
 * Manages profiles, each a folder under the profiles root with small files for its name, device
 * ID, managers and settings. The command line is split into words, and the first one after the
 * command picks the subcommand. Modify, activate and delete resolve a caption or list number to a
 * folder, then ask dragonAllows before they carry out a change. Create and modify apply their
 * key=value words through the same code and show the profile afterwards. Listing and lookup first
 * check that the files they need are readable, because a failed read would otherwise look like a
 * missing value.
 */
#include "velsh/VelShellProfileCommands.h"

#include <cstdio>
#include <functional>
#include <list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/StringVector.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "velsh/VelShell.h"

using lineedit::Color;

const char* const VelShellProfileCommands::kUsage =
    "profile list [verbose] - show a numbered list of existing profiles\n"
    "profile activate <name|number>  - make the specified profile the active one\n"
    "profile create <name=new-name> dirigon=<dirigon-url> [act=<activation-code>] - add a new profile; names "
    "with spaces should be quoted; multiple dirigon-URLs separated with ','\n"
    "profile modify <name|number> [name=<new-name>] [dirigon=<dirigon-url>] [act=<activation-code>] - change "
    "a "
    "profile's settings\n"
    "profile delete <name|number> - remove the specified profile\n";

namespace {

// A minimum width, not a limit: number 10000 gives "profile10000".
constexpr int kProfileNumberDigits = 4;

// Releases the records of a profile list.
struct ProfileList {
  std::vector<ProfileInfo*> items;
  bool loaded = false;
  // The name file a failed load could not write, if that was the failure.
  std::string unwritten;
  ProfileList() { loaded = ProfileInfo::load_profiles(items, &unwritten); }
  ~ProfileList() { clear_vector(items); }
  // A copy would hold the same raw pointers and release them a second time.
  ProfileList(const ProfileList&) = delete;
  ProfileList& operator=(const ProfileList&) = delete;
};

// Never cuts: text as long as the column or longer comes back whole, with no gap after it. Widths
// count bytes, so a caption with multi-byte characters takes fewer screen columns than asked.
std::string profilePadded(const std::string& text, size_t width) {
  std::string out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string basename(const std::string& path) {
  std::string out;
  FileUtils::path_basename(path, out);
  return out;
}

std::list<MapServerInfo> managersOf(const std::string& folder) {
  std::list<MapServerInfo> servers;
  M2Utils::loadConfig(folder + "/mapconfig.static", servers);
  return servers;
}

// No file, a failed read and an empty ID all give an empty string, shown as "(none)"; that is why
// readability is checked beforehand.
std::string deviceIdOf(const std::string& title) {
  std::string path, id;
  if (!ProfileUtils::file_in_profile(path, title, "device_id")) return {};
  if (!FileUtils::readOneLine(id, path).is_success()) return {};
  return id;
}

// Every list and lookup reads the root, ".current" and each profile's name
// file; of the profiles `shown` takes, the ID and managers too and, with
// `settings`, the agent's settings.
bool profilesReadable(VelShell& shell, const std::function<bool(const std::string&)>& shown, bool settings) {
  std::string dotCurrent;
  ProfileUtils::dotcurrent_path(dotCurrent);
  // The root has to pass before its folders are listed, since the list of files to check is built
  // from them.
  if (!shell.requireReadable({ProfileInfo::PROFILES_ROOTDIR, dotCurrent})) return false;
  std::vector<std::string> titles;
  ProfileInfo::profile_folders(titles);
  std::vector<std::string> files, keyValueFiles;
  for (const std::string& title : titles) {
    const std::string folder = ProfileInfo::PROFILES_ROOTDIR + title;
    // Name files are needed for all profiles, even those not shown, since the list is loaded whole
    // and filtered later.
    files.push_back(folder + "/" + ProfileInfo::PROFILE_NAME_FILE);
    if (!shown(title)) continue;
    files.push_back(folder + "/device_id");
    keyValueFiles.push_back(folder + "/mapconfig.static");
    if (settings) keyValueFiles.push_back(folder + "/vantor.conf");
  }
  return shell.requireReadable(files, keyValueFiles);
}

// The list as displayProfiles gives it, once what it reads is known to be
// readable; the heading only over a list that could be made.
bool showProfiles(VelShell& shell, const std::string& dir, bool verbose, const char* heading = nullptr) {
  // The argument may be a full path, while the list knows profiles by folder name; empty selects
  // all.
  const std::string filter = dir.empty() ? std::string() : basename(dir);
  std::string currentName;
  {
    ProfileUtils::DotCurrentProfile current;
    if (current.is_valid()) currentName = basename(current.currentprofile_dir());
  }
  ProfileList list;
  // A folder without its name is given one: a user who may not write it
  // would see no profiles.
  if (!list.unwritten.empty()) return !shell.printErr("error: ", unwritableText(list.unwritten));
  if (heading != nullptr) shell.printColor(heading, Color::BRIGHTGREEN, true);
  if (!list.loaded || list.items.empty()) {
    shell.printColor("no profiles found", Color::GRAY, true);
    return true;
  }
  if (!verbose) {
    const std::string header = profilePadded("#", 3) + profilePadded("Name", 20) + profilePadded("ID", 16) +
                               profilePadded("Dirigon", 40) + profilePadded("Directory", 15);
    shell.printColor(header.c_str(), Color::BRIGHTGREEN, true);
  }
  std::string c1, c2;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const ProfileInfo& info = *list.items[i];
    const std::string& title = info.dir_title();
    if (!filter.empty() && title != filter) continue;
    const bool active = !currentName.empty() && currentName == title;
    // Position in the whole list, not among the rows shown, so a filtered view still gives the
    // number that activate, modify and delete accept.
    const std::string position = std::to_string(i + 1);
    const std::string folder = ProfileInfo::PROFILES_ROOTDIR + title;
    const std::string id = deviceIdOf(title);
    const std::list<MapServerInfo> managers = managersOf(folder);

    if (!verbose) {
      std::string row = shell.colorStr(active ? Color::BRIGHTBLUE : Color::DEFAULT, c1);
      row += profilePadded(position, 3) + profilePadded(info.caption(), 20) +
             profilePadded(id.empty() ? "(none)" : id, 16);
      row += profilePadded(managers.empty() ? "(none)" : managers.front().getName(), 40);
      if (managers.size() >= 2) row += "...";
      row += profilePadded(title, 15);
      if (active) row += "(active)";
      shell.print("%s", row.c_str());
      shell.printColor("", Color::DEFAULT, true);
      continue;
    }

    std::string block = shell.colorStr(Color::BRIGHTBLUE, c1) + "Profile " + position;
    if (active) block += " (active)";
    block += ":\n" + shell.colorStr(Color::BLUE, c1) + "  Name:      ";
    block += shell.colorStr(active ? Color::WHITE : Color::DEFAULT, c2) + info.caption() + "\n";
    shell.print("%s", block.c_str());

    shell.printColor("  Device ID: ", Color::BLUE, false);
    if (!id.empty())
      shell.print("%s\n", id.c_str());
    else
      shell.printColor("(none)", Color::GRAY, true);

    shell.printColor("  Dirigon URL(s):", Color::BLUE, true);
    for (const auto& manager : managers) shell.print("    %s\n", manager.getUri().c_str());
    if (managers.empty()) shell.printColor("    (none)", Color::GRAY, true);

    shell.printColor("  Directory: ", Color::BLUE, false);
    shell.print("%s%s\n", ProfileInfo::PROFILES_ROOTDIR.c_str(), title.c_str());

    ConfigUtils::Values values;
    ConfigUtils::getConfig(folder + "/vantor.conf", values, '=');
    const struct {
      const char* label;
      const char* key;
      const char* missing;
    } rows[] = {{"  Act. code: ", "activation_code", "(none)"}, {"  Log level: ", "log_level", "(not set)"}};
    for (const auto& row : rows) {
      shell.printColor(row.label, Color::BLUE, false);
      auto it = values.find(row.key);
      if (it != values.end() && !it->second.empty())
        shell.print("%s\n", it->second.c_str());
      else
        shell.printColor(row.missing, Color::GRAY, true);
    }
    shell.print("\n");
  }
  return true;
}

// What applying a profile's parameters came to.
enum class Applied { All, StopTrue, StopFalse };

// Removes the folder of a create that stopped at a bad parameter. It is reached only with
// `creating` set, since under modify the folder is an existing profile.
void cleanUp(VelShell& shell, const std::string& folder) {
  shell.print("cleaning up profile dir: %s\n", folder.c_str());
  if (!FileUtils::removeRecursively(folder).is_success())
    shell.printErr("error: ", "error removing directory " + folder);
}

// False means an invalid URL. All addresses are checked before the file is touched, so one bad
// entry leaves the old managers in place; a failed write only warns, and the remaining parameters
// are still applied.
bool writeManagers(VelShell& shell, const std::string& folder, const std::string& value) {
  std::vector<std::string> urls;
  for (const std::string& address : split_string(value, ',')) {
    std::string url;
    if (!make_dirigon_url(address, url)) return shell.printErr("invalid URL: ", address);
    urls.push_back(url);
  }
  const std::string file = folder + "/mapconfig.static";
  std::vector<std::string> before;
  // Read before the file is overwritten, because the token check further down compares with the
  // old lines. Without an old file the list stays empty and a token is removed.
  if (FileUtils::fileExists(file)) FileUtils::readTextFile(before, file);
  std::string text;
  for (size_t i = 0; i < urls.size(); ++i) {
    // The first key has no number and the next starts at 2: two addresses give a map_uri line and
    // a map_uri_2 line.
    text += i == 0 ? std::string("map_uri") : "map_uri_" + std::to_string(i + 1);
    text += "=" + urls[i] + "\n";
  }
  if (!FileUtils::writeFile(file, text, false).is_success()) {
    // The managers stay as they were, and so does their token.
    shell.printErr("warning: ", "error writing Dirigon URL (file: " + file + ")");
    return true;
  }
  // The enrolment token belongs to the managers it was issued for: it goes
  // unless it names one of the lines the file held.
  const std::string token = folder + "/token.txt";
  if (FileUtils::fileExists(token)) {
    std::vector<std::string> lines;
    FileUtils::readTextFile(lines, token);
    bool keep = false;
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      for (const std::string& old : before) keep = keep || line == old;
    }
    if (!keep) FileUtils::removeFile(token);
  }
  return true;
}

// Applies the words from `from` on, left to right, each written at once. Under modify, a stop at a
// later word leaves the earlier changes in place; under create, a malformed or unknown word
// removes the new folder. Failed writes only warn.
Applied applyParameters(VelShell& shell, const std::string& folder, const std::vector<std::string>& args,
                        size_t from, bool creating) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::vector<std::string> parts = split_string(args[i], '=');
    // Only the first word of a quoted name is split here; the rest is joined as it stands, so
    // name="a b=c" gives the name a b=c.
    if (parts.size() != 2) {
      shell.printErr(args[i], ": error with parameter\n");
      if (creating) cleanUp(shell, folder);
      return Applied::StopTrue;
    }
    const std::string& key = parts[0];
    std::string value = parts[1];
    if (key == "name") {
      // Moves `i` to the last word of the name, so the loop goes on with the next parameter:
      // name="My and home" become My home.
      if (!VelShellProfileCommands::joinQuotedProfileName(value, args, i)) {
        shell.printErr("error: ", "quoted profile name missing terminating quote");
        return Applied::StopFalse;
      }
      if (!FileUtils::writeFile(folder + "/" + ProfileInfo::PROFILE_NAME_FILE, value, true).is_success())
        shell.printErr("warning: ", "error setting profile name");
    } else if (key == "diri" || key == "dirigon") {
      if (!writeManagers(shell, folder, value)) return Applied::StopFalse;
    } else if (key == "act") {
      const std::string conf = folder + "/vantor.conf";
      if (!ConfigUtils::setConfigValue(conf, "activation_code", value))
        shell.printErr("warning: ", "error writing activation code (file: " + conf + ")");
    } else {
      shell.printErr("error: ", "unknown argument '" + key + "'");
      if (creating) cleanUp(shell, folder);
      return Applied::StopTrue;
    }
  }
  return Applied::All;
}

// The name argument of modify, activate and delete, joined and looked up.
// `ok` is the command's result when no folder was found.
bool findNamed(VelShell& shell, const std::vector<std::string>& args, size_t& index, std::string& folder,
               bool& ok) {
  // The index comes in at the first word of the name and goes out at its last, so the parameters
  // of modify begin right after it.
  std::string name = args[index];
  if (!VelShellProfileCommands::joinQuotedProfileName(name, args, index)) {
    shell.printErr("error: ", "quoted profile name missing terminating quote");
    ok = false;
    return false;
  }
  if (!VelShellProfileCommands::getProfileDirFromNameOrNumber(shell, name, folder)) {
    ok = true;
    return false;
  }
  return true;
}

// Builds the folder from the factory template, then applies the parameters over it. Copy errors
// only warn, so the command goes on with whatever was copied.
bool createProfile(VelShell& shell, const std::vector<std::string>& args) {
  const std::string folder = VelShellProfileCommands::getNewProfileDir();
  shell.print("new profile dir: %s\n", folder.c_str());
  if (!FileUtils::makeDir(folder, 0700).is_success()) {
    shell.printErr("error: ", "failed to create new profile dir '" + folder + "'");
    return true;
  }
  std::string factory;
  ProfileUtils::factory_path(factory);
  if (!FileUtils::copyDir(factory, folder, true, true).is_success())
    shell.printErr("Warning: ", "errors encountered when copying " + factory + " -> " + folder);
  const std::string factoryCerts = factory + "/ca-certs";
  // An empty link target is taken to mean that the factory's certificate folder is a real one;
  // then its files are copied into a folder of the profile's own. A symbolic link skips this step.
  if (FileUtils::readLink(factoryCerts).empty()) {
    const std::string certs = folder + "/ca-certs";
    if (!FileUtils::makeDir(certs, 0700).is_success()) {
      shell.printErr("error: ", "failed to create new profile ca-certs dir '" + certs + "'");
      return true;
    }
    if (!FileUtils::copyDir(factoryCerts, certs, true, true).is_success())
      shell.printErr("Warning: ", "errors encountered when copying " + factoryCerts + " -> " + certs);
  }
  const Applied applied = applyParameters(shell, folder, args, 1, true);
  // Both stops have already printed their message; they differ only in the result handed back to
  // the shell.
  if (applied == Applied::StopTrue) return true;
  if (applied == Applied::StopFalse) return false;
  VelShellProfileCommands::displayProfiles(shell, folder, true);
  return true;
}

bool modifyProfile(VelShell& shell, const std::vector<std::string>& args) {
  size_t index = 1;
  std::string folder;
  bool ok = true;
  if (!findNamed(shell, args, index, folder, ok)) return ok;
  // Asked only when parameters follow the name: "profile modify 2" by itself just shows the
  // profile.
  if (index + 1 < args.size() && !shell.dragonAllows("profile modify")) return false;
  return VelShellProfileCommands::modifyProfileDir(shell, folder, args, index + 1);
}

bool activateProfile(VelShell& shell, const std::vector<std::string>& args) {
  size_t index = 1;
  std::string folder;
  bool ok = true;
  if (!findNamed(shell, args, index, folder, ok)) return ok;
  if (!shell.dragonAllows("profile activate")) return false;
  ProfileUtils::DotCurrentProfile current;
  // Taken before ".current" is rewritten, as the message below names both folders; empty when no
  // valid profile was active.
  const std::string before = current.is_valid() ? current.currentprofile_dir() : std::string();
  std::string dotCurrent;
  ProfileUtils::dotcurrent_path(dotCurrent);
  if (!ProfileUtils::write_dot_current(basename(folder)))
    return shell.printErr("error: ", "error writing current profile info ('" + dotCurrent + "')");
  shell.print("Changed active profile from %s --> %s\n", before.c_str(), folder.c_str());
  shell.print("Restart the Velomar service ('service restart') to use new profile.\n");
  DeviceUtils::resetCachedVars();
  return true;
}

// The order matters: look up, ask permission, show the profile, then confirm, so the user sees
// which folder a number stands for before it goes. Declining counts as success.
bool deleteProfile(VelShell& shell, const std::vector<std::string>& args) {
  size_t index = 1;
  std::string folder;
  bool ok = true;
  if (!findNamed(shell, args, index, folder, ok)) return ok;
  if (!shell.dragonAllows("profile delete")) return false;
  VelShellProfileCommands::displayProfiles(shell, folder, true);
  shell.printColor("Deleting a profile removes its keys and cannot be undone.", Color::BRIGHTRED, true);
  if (!shell.confirmationPrompt("Delete this profile - are you sure? (y/n)")) {
    shell.print("Not deleting profile.\n");
    return true;
  }
  shell.print("Delete profile: %s\n", folder.c_str());
  if (!FileUtils::removeRecursively(folder).is_success())
    shell.printErr("error: ", "error removing directory " + folder);
  return true;
}

}  // namespace

VelShellProfileCommand::VelShellProfileCommand(std::string name, std::string help, std::string usage,
                                               Callback callback, CompletionFunction completion)
    : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_CONFIG, std::move(callback),
                      std::move(completion)) {}

VelShellProfileCommand::~VelShellProfileCommand() = default;

void VelShellProfileCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(VelShellProfileCommand("profile", "manage profiles", kUsage, profile_callback, {}));
}

bool VelShellProfileCommands::profile_callback(VelShell& shell, const std::string& line) {
  // Splits at white space and knows nothing of quotes, so a quoted name with spaces arrives in
  // pieces and is joined later; several spaces inside it become one.
  std::istringstream words(line);
  std::string word;
  words >> word;  // the command word
  std::vector<std::string> args;
  while (words >> word) args.push_back(word);

  if (args.empty() || args[0] == "-h" || args[0] == "help") return shell.showHelpCommand("profile");
  const std::string& sub = args[0];
  if (sub == "list") {
    const bool verbose = args.size() > 1 && (args[1] == "-v" || args[1] == "verbose");
    if (!requireProfilesReadable(shell, "", verbose)) return true;
    return showProfiles(shell, "", verbose, "Available profiles:");
  }
  if (sub == "create") return createProfile(shell, args);
  if (sub != "modify" && sub != "activate" && sub != "delete") return false;
  if (args.size() < 2) {
    shell.printErr("error: ", "profile name or number required (see 'profile list')");
    return shell.showHelpCommand("profile");
  }
  if (sub == "modify") return modifyProfile(shell, args);
  if (sub == "activate") return activateProfile(shell, args);
  return deleteProfile(shell, args);
}

// Takes the quotes off a name that began in `value`, adding words from `args` until one ends in a
// quote. An unquoted value is left as it is. On false, `index` has run to the end of `args` and
// `value` is half joined, so callers must stop.
bool VelShellProfileCommands::joinQuotedProfileName(std::string& value, const std::vector<std::string>& args,
                                                    size_t& index) {
  if (value.empty() || value.front() != '"') return true;
  // A single quote character opens a name and does not also close it, hence the length test; two
  // quotes together give an empty name.
  if (value.size() > 1 && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    return true;
  }
  for (;;) {
    ++index;
    if (index >= args.size()) return false;
    value += " " + args[index];
    if (!args[index].empty() && args[index].back() == '"') break;
  }
  value = value.substr(1, value.size() - 2);
  return true;
}

// Leaves `dir` empty unless it returns true. Caption and number are tried in one pass, so the
// lowest position that fits either wins: for "3", a profile named 3 at position 1 is taken before
// the one at position 3.
bool VelShellProfileCommands::getProfileDirFromNameOrNumber(VelShell& shell, const std::string& text,
                                                            std::string& dir) {
  dir.clear();
  unsigned long number = 0;
  try {
    // Text that does not start as a number, or is too large for one, throws; both become 0, which
    // matches no position because the list counts from 1.
    number = std::stoul(text);
  } catch (const std::exception&) {
    number = 0;
  }
  // The lookup needs captions alone, so no profile's ID, managers or settings have to be readable.
  if (!profilesReadable(
          shell, [](const std::string&) { return false; }, false))
    return false;
  ProfileList list;
  if (!list.unwritten.empty()) return shell.printErr("error: ", unwritableText(list.unwritten));
  if (list.loaded) {
    for (size_t i = 0; i < list.items.size(); ++i) {
      const ProfileInfo* info = list.items[i];
      if (info->caption() == text || (number != 0 && number == i + 1)) {
        dir = ProfileInfo::PROFILES_ROOTDIR + info->dir_title();
        return true;
      }
    }
  }
  return shell.printErr("error: ", "the specified profile was not found (see 'profile list')");
}

// Gives the lowest free number, filling gaps: with profile0001 and profile0003 present the result
// is profile0002. Making the folder is left to the caller.
std::string VelShellProfileCommands::getNewProfileDir() {
  for (unsigned long n = 1;; ++n) {
    std::string digits = std::to_string(n);
    // Pads 12 to 0012. The length test also keeps the subtraction from wrapping around for numbers
    // of five digits or more.
    if (digits.size() < kProfileNumberDigits) digits.insert(0, kProfileNumberDigits - digits.size(), '0');
    const std::string candidate = ProfileInfo::PROFILES_ROOTDIR + "profile" + digits;
    if (!FileUtils::dirExists(candidate)) return candidate;
  }
}

// Must be given the same `dir` and `verbose` as the listing that follows: `verbose` adds
// vantor.conf to the files checked, and an empty `dir` takes in each profile.
bool VelShellProfileCommands::requireProfilesReadable(VelShell& shell, const std::string& dir, bool verbose) {
  const std::string filter = dir.empty() ? std::string() : basename(dir);
  return profilesReadable(
      shell, [&filter](const std::string& title) { return filter.empty() || title == filter; }, verbose);
}

bool VelShellProfileCommands::modifyProfileDir(VelShell& shell, const std::string& dir,
                                               const std::vector<std::string>& args, size_t from) {
  if (from < args.size()) {
    // The last argument is false, so a bad parameter does not remove this existing folder.
    const Applied applied = applyParameters(shell, dir, args, from, false);
    if (applied == Applied::StopTrue) return true;
    if (applied == Applied::StopFalse) return false;
  }
  displayProfiles(shell, dir, true);
  return true;
}

bool VelShellProfileCommands::displayProfiles(VelShell& shell, const std::string& dir, bool verbose) {
  if (!requireProfilesReadable(shell, dir, verbose)) return true;
  return showProfiles(shell, dir, verbose);
}

namespace {
// Runs during static initialisation and only hands over the loader; the command itself is
// registered when that loader is called. The comma expression makes the value true whatever
// addCommandLoader returns.
[[maybe_unused]] const bool profileRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_PROFILE, VelShellProfileCommands::loadCommands), true);
}  // namespace
