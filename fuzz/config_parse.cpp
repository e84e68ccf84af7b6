// Reads outside text as a key=value file, as a stream and from disk, then
// rewrites it: whatever was read must read back the same after a rewrite of
// the same values, after setting a new key and after removing it again; and a
// rewrite of what a file already holds must leave it untouched.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

namespace {

using Values = ConfigUtils::Values;

// Lock files and the file under test live in a folder of this run's own.
const std::string& configPath() {
  static const std::string path = [] {
    const std::string& dir = fuzzWorkFolder("config");
    ::setenv("QVL_LOCK_DIR", (dir + "/locks").c_str(), 1);
    return dir + "/fuzz.conf";
  }();
  return path;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

Values readBack(const std::string& path) {
  Values values;
  if (!ConfigUtils::getConfig(path, values, '=')) std::abort();
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Values parsed;
  for (char separator : {'=', '\t'}) {
    Values values;
    std::istringstream in(text);
    if (!ConfigUtils::getConfig(in, values, separator)) std::abort();
    if (separator == '=') parsed = values;
  }
  // Files are read as text lines that end at a NUL; the stream keeps them.
  if (std::memchr(data, '\0', size) != nullptr) return 0;

  const std::string& path = configPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (readBack(path) != parsed) std::abort();

  if (!ConfigUtils::writeConfig(path, parsed, '=')) std::abort();
  if (readBack(path) != parsed) std::abort();
  const std::string settled = contents(path);
  if (!ConfigUtils::writeConfig(path, parsed, '=')) std::abort();
  if (contents(path) != settled) std::abort();

  std::string key = "fuzz.added";
  while (parsed.count(key)) key += "+";
  if (!ConfigUtils::setConfigValue(path, key, " a \"b\" ")) std::abort();
  Values added = parsed;
  added[key] = " a \"b\" ";
  if (readBack(path) != added) std::abort();
  if (!ConfigUtils::removeConfigValue(path, key, '=')) std::abort();
  if (readBack(path) != parsed) std::abort();
  return 0;
}
