// Runs a test body where the system's fixed paths are the test's own.
//
// The body runs in a forked child inside a private mount namespace, in which
// "/opt/qvl", "/var/run" (and so "/run"), "/tmp/lock" and any extra folders
// are fresh tmpfs mounts and "/etc/iproute2" is a private, writable copy
// with an "rt_tables" file. Nothing the body writes there reaches the host,
// network namespaces it names under "/var/run/netns" vanish with the child,
// and two daemons started from two such bodies do not see each other's
// files. GoogleTest failures in the child fail the calling test.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velomar::test {

struct PrivateMountOptions {
  std::vector<std::string> extraTmpfs;  // more folders to cover with tmpfs
};

// The fixed paths covered in every private mount namespace.
const std::vector<std::string>& privateSystemPaths();

void runInPrivateMounts(const std::function<void()>& body, const PrivateMountOptions& opts = {});

// Inside a body only: lays a writable layer over an existing folder (a
// system one such as "/usr/bin", whose files stay visible), so the body can
// add files there that the host never sees.
void writableOverlay(const std::string& folder);

// Inside a body only: makes "/opt/qvl/profiles/<name>" the current profile.
void useProfile(const std::string& name = "p1");

// The same, returning how the child ended instead of failing the test:
// 0 passed, 1 a failed assertion, 2 an exception, 3 the mounts could not be
// made, 128+n ended by signal n, -1 no child.
int runInPrivateMountsStatus(const std::function<void()>& body, const PrivateMountOptions& opts = {});

// Inside a body only: a small tmpfs on a fresh folder, which fill() packs
// to the brim so that every write of a new block fails with ENOSPC.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes = 16 * 1024);
  // Over `at`, an existing folder, which stays when it is unmounted.
  SmallTmpfs(size_t bytes, const std::string& at);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void fill();
  void makeRoom();

 private:
  std::string path_;
  bool made_ = true;
};

}  // namespace velomar::test
