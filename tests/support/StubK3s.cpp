/*
 * Installs a shell script at kPath and talks to it only through files in dir_. Each reply adds a
 * numbered pair, the expected words and the text to print, and the script appends every call to a
 * file that calls() parses back.
 */
#include "support/StubK3s.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/PrivateMounts.h"

namespace velomar::test {

StubK3s::StubK3s() {
  writableOverlay("/usr/local/bin");
  const std::string d = dir_.path();
  std::ofstream(kPath, std::ios::trunc)
      << "#!/bin/sh\n"
      << "d='" << d << "'\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/calls\"; done\n"
      << "printf '%s\\n' '--end--' >> \"$d/calls\"\n"
      << "for f in \"$d\"/args.*; do\n"
      << "  [ -e \"$f\" ] || continue\n"
      << "  if [ \"$(cat \"$f\")\" = \"$*\" ]; then cat \"$d/out.${f##*.}\"; exit 0; fi\n"
      << "done\n"
      << "exit 1\n";
  ::chmod(kPath, 0755);
}

void StubK3s::reply(const std::vector<std::string>& args, const std::string& output) {
  std::string line;
  // Has to equal the script's "$*": {"get", "pods"} becomes "get pods".
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  const std::string n = std::to_string(replies_++);
  dir_.write("args." + n, line);
  dir_.write("out." + n, output);
}

std::vector<std::vector<std::string>> StubK3s::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_.file("calls"));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    // The marker closes one call, so a call without arguments gives an empty list.
    if (line == "--end--") {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

}  // namespace velomar::test
