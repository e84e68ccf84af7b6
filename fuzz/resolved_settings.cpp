// Outside DNS settings (from the manager) on their way to systemd-resolved:
// the input's first line is a search domain, each further line a list of
// address bytes. A stand-in busctl records the words it is given; whatever
// reaches it must be a plain host name or plain numbers, one per word.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

const std::string& argsFile() {
  static const std::string path = [] {
    quietLogging();
    const std::string dir = device_fuzz::configDir();
    const std::string bin = dir + "/bin";
    ::mkdir(bin.c_str(), 0700);
    std::ofstream(bin + "/busctl") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/args'\n";
    ::chmod((bin + "/busctl").c_str(), 0700);
    ::setenv("PATH", bin.c_str(), 1);
    return dir + "/args";
  }();
  return path;
}

// The words busctl got, after the fixed head of the call; empty if none.
std::vector<std::string> passed() {
  std::vector<std::string> words;
  std::ifstream in(argsFile());
  for (std::string w; std::getline(in, w);) words.push_back(w);
  ::unlink(argsFile().c_str());
  if (words.size() < 5) return {};
  return std::vector<std::string>(words.begin() + 5, words.end());
}

bool plainName(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

bool plainNumber(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  argsFile();
  std::vector<std::string> lines;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string l; std::getline(in, l) && lines.size() < 8;) lines.push_back(l);
  if (lines.empty()) return 0;

  if (dbus_systemd_resolve1_set_link_domains(7, lines[0].c_str()) == 0) {
    const std::vector<std::string> w = passed();
    // "ia(sb)" index count domain routing-only
    device_fuzz::require(w.size() == 5 && w[3] == std::string(lines[0].c_str()) && plainName(w[3]));
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const int count = static_cast<int>(i);
    if (dbus_systemd_resolve1_set_link_dns(7, count, lines[i].c_str()) != 0) continue;
    const std::vector<std::string> w = passed();
    device_fuzz::require(w.size() == 3 + 6 * size_t(count));
    for (size_t k = 1; k < w.size(); ++k) device_fuzz::require(plainNumber(w[k]));
  }
  return 0;
}
