/*
 * Writes the profile folder and the ".current" file naming it, and builds command lines that start
 * with the shell's path and end with the caller's arguments.
 */
#include "ShellHarness.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Paths.h"

namespace fs = std::filesystem;

namespace velomar::test {

std::string makeCurrentProfile(const std::string& name) {
  const fs::path root = "/opt/qvl/profiles";
  // An existing folder is accepted, so a further call with another name just switches the current
  // profile.
  fs::create_directories(root / name);
  std::ofstream current(root / ".current", std::ios::trunc);
  current << name << "\n";
  if (!current) throw std::runtime_error("cannot write " + (root / ".current").string());
  return (root / name).string();
}

std::vector<std::string> velshArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{velshLink()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> hipShellArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{hipBinary(), "-s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace velomar::test
