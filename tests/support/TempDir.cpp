#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "RemovedAtExit.h"

namespace velomar::test {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velomar-" + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
  // A threadsafe death test runs the whole case again in a new process,
  // fixture and all, up to the statement that ends it (often by _exit): no
  // destructor removes what that process made. Its fixture is made before
  // the case may choose that style, so the child is known by its flag.
  const bool deathChild =
      ::testing::internal::InDeathTestChild() || !GTEST_FLAG_GET(internal_run_death_test).empty();
  if (deathChild && !removeWhenThisProcessEnds(path_))
    throw std::runtime_error("cannot have " + path_ + " removed at exit");
}

TempDir::~TempDir() {
  const std::vector<std::string> left = mountsUnder(path_);
  // Whatever mounted here touched the host when this process shares the
  // host's mounts; in a private mount namespace it dies with the namespace.
  if (!left.empty() && inHostMountNamespace())
    ADD_FAILURE() << "a mount was left in the host's mount namespace under " << path_ << ": " << left.front();
  if (!removeTree(path_)) ADD_FAILURE() << "cannot remove " << path_;
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in octal.
std::string unescapeMountPath(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> mountsUnder(const std::string& path) {
  std::error_code ec;
  const std::string root = std::filesystem::weakly_canonical(path, ec).string();
  std::vector<std::string> found;
  if (root.empty() || root == "/") return found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, base, point;
    fields >> id >> parent >> device >> base >> point;
    point = unescapeMountPath(point);
    if (point == root || point.rfind(root + "/", 0) == 0) found.push_back(point);
  }
  return found;
}

namespace {

ino_t mountNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// The one the program started in; a forked child keeps the value.
const ino_t startMountNamespace = mountNamespace();

}  // namespace

bool inHostMountNamespace() {
  return startMountNamespace != 0 && mountNamespace() == startMountNamespace;
}

bool removeTree(const std::string& path) {
  // Never recurse into a mounted file system (a namespace's sysfs, a
  // tmpfs): take the mounts off first, deepest first; if one stays, leave
  // the whole tree alone.
  // A point may hold several mounts stacked: a round takes the top ones.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> mounts = mountsUnder(path);
    if (mounts.empty()) break;
    std::sort(mounts.begin(), mounts.end(),
              [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
    for (const std::string& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
  }
  if (!mountsUnder(path).empty()) return false;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !std::filesystem::exists(path, ec);
}

}  // namespace velomar::test
