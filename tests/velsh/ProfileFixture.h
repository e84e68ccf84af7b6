// Profile folders, a factory profile and small files for the tests of the
// manager, configuration and profile commands. Inside runInPrivateMounts
// only: the profiles root "/opt/qvl//profiles/" is the test's own.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace profilefix {

namespace fs = std::filesystem;

inline const std::string kRoot = "/opt/qvl//profiles/";

inline void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

inline std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void putExecutable(const std::string& path, const std::string& text) {
  put(path, text);
  ::chmod(path.c_str(), 0755);
}

// A profile folder with its display name (none when empty) and files.
inline std::string makeProfile(const std::string& folder, const std::string& caption,
                               const std::string& managers = "", const std::string& deviceId = "") {
  const std::string dir = kRoot + folder;
  fs::create_directories(dir);
  if (!caption.empty()) put(dir + "/profile_name", caption + "\n");
  if (!managers.empty()) put(dir + "/mapconfig.static", managers);
  if (!deviceId.empty()) put(dir + "/device_id", deviceId + "\n");
  return dir;
}

// The factory profile: two files, a link and a "ca-certs" folder.
inline void makeFactory() {
  const std::string dir = kRoot + ".factory";
  put(dir + "/vantor.conf", "log_level=info\n");
  put(dir + "/hip.conf", "# factory\n");
  fs::create_directories(dir + "/ca-certs");
  put(dir + "/ca-certs/root.pem", "ROOT\n");
  put("/run/factory-shared.pem", "SHARED\n");
  std::error_code ec;
  fs::create_symlink("/run/factory-shared.pem", dir + "/shared.pem", ec);
}

}  // namespace profilefix
