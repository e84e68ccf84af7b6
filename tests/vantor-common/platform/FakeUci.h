// The test build's stand-in for OpenWrt's `uci` (tests/support/fakeuci),
// first on PATH over a configuration folder of the test's own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/ScopedEnv.h"

namespace platform_test {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// On the host: the built program first on PATH, over `configDir`.
class FakeUci {
 public:
  explicit FakeUci(const std::string& configDir)
      : path_("PATH",
              (std::filesystem::path(VELOMAR_FAKE_UCI).parent_path().string() + ":" + std::getenv("PATH"))
                  .c_str()),
        dir_("UCI_CONFIG_DIR", configDir.c_str()) {}

 private:
  velomar::test::ScopedEnv path_;
  velomar::test::ScopedEnv dir_;
};

// The program's bytes, taken before a FakeRoot hides the build tree.
inline std::string fakeUciProgram() {
  return readAll(VELOMAR_FAKE_UCI);
}

// Inside a FakeRoot: the program as "/opt/fakeuci/uci", first on PATH, over
// "/etc/config" as on OpenWrt.
inline void installFakeUci(const std::string& program) {
  std::filesystem::create_directories("/opt/fakeuci");
  std::filesystem::create_directories("/etc/config");
  std::ofstream("/opt/fakeuci/uci", std::ios::binary | std::ios::trunc) << program;
  ::chmod("/opt/fakeuci/uci", 0755);
  ::setenv("PATH", "/opt/fakeuci:/usr/bin:/bin", 1);
  ::unsetenv("UCI_CONFIG_DIR");
}

}  // namespace platform_test
