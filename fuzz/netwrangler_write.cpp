// "platform.json" from outside text written out as systemd-networkd files.
// The link names come from the manager: whatever they hold, every file lands
// as a plain file directly inside the writer's folder, nothing appears
// beside it, and a second pass leaves the same files behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "vantor-common/platform/NetWrangler.h"

namespace {

namespace fs = std::filesystem;
using device_fuzz::require;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const fs::path config = device_fuzz::configDir();
  // The writer's folder two levels down, so an escape by ".." shows.
  const fs::path outer = config / "out";
  const fs::path network = outer / "network";
  std::error_code ec;
  fs::remove_all(outer, ec);
  fs::create_directories(network);
  device_fuzz::writeFile("platform.json", std::string(reinterpret_cast<const char*>(data), size));
  const std::set<std::string> configBefore = entries(config);

  std::set<std::string> first;
  for (int pass = 0; pass < 2; ++pass) {
    NetWranglerSystemd writer;
    writer.setNetworkDir(network.string());
    (void)writer.Write();
    require(entries(outer) == std::set<std::string>{"network"});
    require(entries(config) == configBefore);
    for (const auto& e : fs::directory_iterator(network)) {
      require(e.is_regular_file() && !e.is_symlink());
      const std::string name = e.path().filename();
      require(name.rfind("60-", 0) == 0);
    }
    if (pass == 0)
      first = entries(network);
    else
      require(entries(network) == first);
  }
  return 0;
}
