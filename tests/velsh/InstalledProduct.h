// The product as `cmake --install` of this build tree lays it out, for tests
// of the files installed with it (report script, platform script, constants
// file). Inside runInPrivateMounts only: the install goes to a DESTDIR
// under "/opt/qvl", and the files are then copied to their installed places
// (the test's own tmpfs and writable overlays), never the machine's.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Paths.h"
#include "PrivateMounts.h"

namespace installed {

namespace fs = std::filesystem;

// The DESTDIR holding the installed tree (default prefix, /usr/local).
inline std::string installProduct() {
  const fs::path tree = fs::path(velomar::test::hipBinary()).parent_path().parent_path();
  const std::string dest = "/opt/qvl/.destdir";
  fs::remove_all(dest);
  const std::string cmd = "DESTDIR=" + dest + " cmake --install " + tree.string() + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return dest;
}

// Copies installed files (or links) of `dest` to their places, over one
// writable layer on each system folder.
inline void place(const std::string& dest, const std::vector<std::string>& paths) {
  std::set<std::string> layered;
  for (const std::string& path : paths) {
    const std::string folder = fs::path(path).parent_path().string();
    fs::create_directories(folder);
    if (folder.rfind("/opt/qvl", 0) != 0 && layered.insert(folder).second)
      velomar::test::writableOverlay(folder);
    fs::copy(dest + path, path, fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
  }
}

}  // namespace installed
