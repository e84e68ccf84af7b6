/*
 * Joins a line editor to the device shell: it loads history and settings, hooks in completion,
 * hints and highlighting, and prints coloured messages, files and tables. The history and settings
 * paths come from getHomePath, so without a current profile neither is loaded or saved. The print
 * helpers take their colour codes from colorStr, which gives empty text while colorEnabled is
 * false, so one format string serves both cases.
 */
#include "velsh/VelShell.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

using lineedit::Color;

namespace {

bool stdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace

// Members are initialised in the order the class declares them, so highlightRules must stay
// declared before compiledRules_, which is built from it.
VelShell::VelShell()
    : productType([] { return DeviceUtils::getProductType(); }),
      platformCode([] { return DeviceUtils::getPlatform(); }),
      hasCapability([](const std::string& name) { return DeviceUtils::haveCapability(name); }),
      highlightRules(defaultHighlightRules()),
      compiledRules_(compileHighlightRules(highlightRules)) {}

VelShell::~VelShell() = default;

void VelShell::initialize() {
  install_window_change_handler();
  std::string path;
  if (getHomePath(path, historyFile)) history_load(path);
  // Set before config_load, which touches it only when the file has a "color" entry; otherwise
  // this value stands.
  colorEnabled = stdoutIsTerminal();
  if (getHomePath(path, rcFile)) config_load(path);
  set_max_history_size(kMaxHistory);
  set_max_hint_rows(kMaxHintRows);
  std::string profile;
  if (ProfileUtils::current_profile_path(profile) && FileUtils::dirExists(profile)) {
    if (chdir(profile.c_str()) != 0) {
      // The files are found by full path; the working folder is a convenience.
    }
  }
  set_word_break_characters(" \t.,%!;:=*~^'\"/?<>|[](){}");
  set_completion_count_cutoff(128);
  set_double_tab_completion(false);
  set_complete_on_empty(true);
  set_beep_on_ambiguous_completion(false);
  installHooks();
}

// The hooks capture this, so the object must stay at its address for as long as the editor may
// call them.
void VelShell::installHooks() {
  set_completion_callback(
      [this](const std::string& line, int& contextLen) { return tabCompletionHook(line, contextLen); });
  set_hint_callback([this](const std::string& line, int& contextLen, Color& colour) {
    return hintHook(line, contextLen, colour);
  });
  set_highlighter_callback(
      [this](const std::string& line, std::vector<Color>& colours) { syntaxHighlighterHook(line, colours); });
}

bool VelShell::getHomePath(std::string& out, const std::string& name) {
  // Without a current profile there is no folder: the files are not put
  // anywhere else (the base library would give "/" and the name).
  std::string folder;
  // The folder is fetched only as a test; file_in_current builds the path itself.
  if (!ProfileUtils::current_profile_path(folder)) {
    out.clear();
    return false;
  }
  return ProfileUtils::file_in_current(out, name);
}

bool VelShell::history_save() {
  std::string path;
  if (!getHomePath(path, historyFile)) return false;
  return LineEditor::history_save(path);
}

void VelShell::config_load(const std::string& path) {
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(path, values, '=')) return;
  auto it = values.find("color");
  // The setting can turn colour off but never force it onto a pipe or file. Only the exact text
  // "false" turns it off: "False" or "no" leaves it on at a terminal.
  if (it != values.end()) colorEnabled = stdoutIsTerminal() && it->second != "false";
}

// Writes the file only: a new "color" value does not change colorEnabled until config_load runs
// again.
bool VelShell::setVelshellConfigValue(const std::string& key, const std::string& value) {
  std::string path;
  if (!getHomePath(path, rcFile)) return false;
  return ConfigUtils::setConfigValue(path, key, value);
}

// Reads one word, skipping blank lines, and ignores case: "Yes" gives true, "yep" gives false.
bool VelShell::confirmationPrompt(const std::string& question) {
  print("%s ", question.c_str());
  std::string word;
  if (!(std::cin >> word)) {
    // End of input counts as no; without the clear, each later read from std::cin would fail at
    // once.
    std::cin.clear();
    return false;
  }
  DeviceUtils::toLower(word);
  return word == "y" || word == "yes";
}

std::string VelShell::ansi_color_sequence(Color c, bool term256) {
  return lineedit::ansiColorSequence(c, term256);
}

// The result lives in one static buffer, so it holds only until the next call.
const char* VelShell::ansi_color(Color c) {
  static char buffer[32];
  std::string seq = ansi_color_sequence(c, lineedit::terminalHas256Colors());
  std::snprintf(buffer, sizeof buffer, "%s", seq.c_str());
  return buffer;
}

const char* VelShell::colorStr(Color c, char* buffer, int size) const {
  if (size <= 0 || buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (colorEnabled) {
    // Cut to the caller's buffer, as snprintf would.
    const std::string seq = ansi_color(c);
    // One byte is kept for the terminator: a size of 16 takes at most 15 characters.
    const size_t n = std::min(seq.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, seq.data(), n);
    buffer[n] = '\0';
  }
  return buffer;
}

std::string& VelShell::colorStr(Color c, std::string& out) const {
  out = colorEnabled ? ansi_color(c) : "";
  return out;
}

// Use this at most once per print call: two results share one buffer and would both show the same
// colour. Helpers that need several colours pass their own buffers.
const char* VelShell::colorStr(Color c) const {
  static char buffer[16];
  return colorStr(c, buffer, sizeof buffer);
}

// Always returns false, so a failing caller can return its result directly. Unlike printWarning,
// it also counts the error.
bool VelShell::printErr(const char* prefix, const char* message) {
  printWarning(prefix ? prefix : "", message ? message : "");
  ++errorsReported;
  return false;
}

void VelShell::printWarning(const std::string& prefix, const std::string& message) {
  char c1[16], c2[16], c3[16];
  print("%s%s%s%s%s\n", colorStr(Color::BRIGHTRED, c1, sizeof c1), prefix.c_str(),
        colorStr(Color::RED, c2, sizeof c2), message.c_str(), colorStr(Color::DEFAULT, c3, sizeof c3));
}

void VelShell::printColor(const char* text, Color colour, bool newline) {
  char c1[16], c2[16];
  // The colour is reset before the newline, so it does not run into the next line.
  print("%s%s%s%s", colorStr(colour, c1, sizeof c1), text ? text : "",
        colorStr(Color::DEFAULT, c2, sizeof c2), newline ? "\n" : "");
}

// True says nothing about how the command ended, as its result is not looked at.
bool VelShell::showCmdOutput(const std::string& command, Color colour) {
  print("%s", colorStr(Color::BRIGHTBLUE));
  std::string output;
  DeviceUtils::runCmdOutput(command, output, true);
  print("%s\n", colorStr(colour));
  if (!output.empty()) print("%s", output.c_str());
  print("%s\n", colorStr(Color::DEFAULT));
  return true;
}

bool VelShell::showFile(const std::string& path, const std::string& title) {
  if (!title.empty()) {
    char c1[16], c2[16];
    print("%s%s%s\n", colorStr(Color::BRIGHTBLUE, c1, sizeof c1), title.c_str(),
          colorStr(Color::DEFAULT, c2, sizeof c2));
  }
  // A missing file counts as success, with the title already printed; only a failed read gives
  // false.
  if (!FileUtils::fileExists(path)) return true;
  std::vector<std::string> lines;
  if (!FileUtils::readTextFile(lines, path).is_success()) return false;
  for (const auto& line : lines) print("%s\n", line.c_str());
  return true;
}

// Returns the width used, so a later table can be passed it and line up. With width 0, labels "IP"
// and "Gateway" give 7, and "IP" gets five spaces. The longest label gets no gap, so any space
// before the value must be in the label or the width. A label longer than a given width is not
// cut.
unsigned long VelShell::printPairs(const std::vector<std::pair<std::string, std::string>>& rows,
                                   const std::map<std::string, std::string>& values, Color labelColour,
                                   Color valueColour, unsigned long width, bool onOff) {
  if (width == 0) {
    for (const auto& row : rows) width = std::max<unsigned long>(width, row.first.size());
    if (rows.empty()) return 0;
  }
  char c1[16], c2[16];
  for (const auto& [label, key] : rows) {
    std::string padded = label;
    if (padded.size() < width) padded.append(width - padded.size(), ' ');
    print("%s%s", colorStr(labelColour, c1, sizeof c1), padded.c_str());
    auto it = values.find(key);
    std::string value;
    // A missing key leaves the value empty, even with onOff, so it differs from "off". With onOff
    // only the exact text "true" shows as "on".
    if (it != values.end())
      value = onOff ? (it->second == "true" ? "on" : "off") : escape_control_characters(it->second);
    print("%s%s\n", colorStr(valueColour, c2, sizeof c2), value.c_str());
  }
  return width;
}
