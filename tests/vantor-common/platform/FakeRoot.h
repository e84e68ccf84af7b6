// A file tree that stands for "/" in platform tests, so code that reads
// fixed host paths ("/etc/os-release", "/proc/cpuinfo", "/sys/class/leds/...",
// "/usr/sbin/dmidecode", the storage folders) reads the test's files.
//
// Use it only inside runInPrivateMounts: it mounts a tmpfs under the private
// "/run", lends it the host's libraries and a shell (so fake programs run),
// and chroots the forked child into it. Nothing reaches the host, and the
// tree vanishes with the child.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "vantor-common/platform/ProductProbe.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace platform_test {

namespace fs = std::filesystem;

class FakeRoot {
 public:
  // `osName` is the NAME of "/etc/os-release": "Debian GNU/Linux" makes a
  // gateway service host, "OpenWrt" a device that is not one.
  explicit FakeRoot(const std::string& osName) {
    const std::string root = "/run/velomar-fakeroot-" + std::to_string(::getpid());
    fs::create_directories(root);
    check(::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755"), "tmpfs " + root);
    for (const char* lib : {"/usr/lib", "/usr/lib64"}) {
      if (!fs::is_directory(lib)) continue;
      const std::string target = root + lib;
      fs::create_directories(target);
      check(::mount(lib, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), std::string("bind ") + lib);
      check(::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            std::string("read-only ") + lib);
    }
    fs::create_directories(root + "/usr/bin");
    fs::create_directories(root + "/usr/sbin");
    fs::copy_file("/usr/bin/dash", root + "/usr/bin/sh");
    fs::copy_file("/usr/bin/cat", root + "/usr/bin/cat");
    for (const char* name : {"bin", "sbin", "lib", "lib64"})
      fs::create_symlink(std::string("usr/") + name, root + "/" + name);
    // The process's lock folder is fixed at its first lock, which an earlier
    // test of the process may have taken outside this tree.
    std::string locks;
    FileUtils::lockdir_path(locks);
    for (const std::string& dir :
         {std::string("/etc"), std::string("/proc/1"), std::string("/sys/class"), locks,
          std::string("/opt/qvl/etc"), std::string("/opt/qvl/state"), std::string("/var")})
      fs::create_directories(root + dir);
    check(::chroot(root.c_str()), "chroot");
    check(::chdir("/"), "chdir");
    ::setenv("QVL_CONFIG_DIR", "/opt/qvl/etc/", 1);
    ::setenv("QVL_STATE_DIR", "/opt/qvl/state/", 1);
    write("/etc/os-release", "NAME=\"" + osName + "\"\nID=test\n");
    DeviceUtils::resetCachedVars();
  }

  // Writes a file, making its folders.
  static void write(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, mode);
  }

  // A program at `path` that prints `output` (through cat, so any bytes pass).
  static void program(const std::string& path, const std::string& output) {
    write(path + ".out", output);
    write(path, "#!/bin/sh\nexec cat '" + path + ".out'\n", fs::perms(0755));
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static void check(int rc, const std::string& what) {
    if (rc != 0) throw std::runtime_error("fake root: " + what + ": " + std::strerror(errno));
  }
};

}  // namespace platform_test
