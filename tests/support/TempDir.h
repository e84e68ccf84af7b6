// A fresh folder for one test, removed with everything in it afterwards.
// A folder that cannot be removed, or one under which a mount was left in
// the host's mount namespace, fails the test.
#pragma once

#include <string>
#include <vector>

namespace velomar::test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Removes a file or a whole tree; true when nothing is left. Mounts inside
// are taken off first; while one stays the tree is left as it is.
bool removeTree(const std::string& path);

// Mount points at or below `path` in this process's mount namespace.
std::vector<std::string> mountsUnder(const std::string& path);

// Whether this process is in the mount namespace the test program started
// in (the host's, for a test run by CTest), not a private one.
bool inHostMountNamespace();

}  // namespace velomar::test
