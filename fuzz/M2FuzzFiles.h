// A work folder of the fuzz run's own for the manager-discovery targets:
// configuration folder and lock files live in it; removed at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"

inline const std::string& m2FuzzFolder() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/velomar-fuzz-m2-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    static std::string made = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    ::setenv("QVL_LOCK_DIR", (made + "/locks").c_str(), 1);
    ::setenv("QVL_CONFIG_DIR", made.c_str(), 1);
    DeviceUtils::resetPaths();
    return made;
  }();
  return dir;
}

inline std::string m2FuzzWrite(const std::string& name, const std::string& text) {
  const std::string path = m2FuzzFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}
