#include "PrivateMounts.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Paths.h"
#include "Subprocess.h"
#include "ThreadRecord.h"

namespace fs = std::filesystem;

namespace velomar::test {
namespace {

[[noreturn]] void childFail(const std::string& what) {
  std::fprintf(stderr, "private mounts: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(nullptr);
  _exit(3);
}

void mountTmpfs(const std::string& path) {
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0) childFail("tmpfs on " + path);
}

// Covers `path` with a tmpfs. A missing path gets its mount point on a tmpfs
// laid over its nearest existing ancestor (inside this namespace only), except
// below /tmp, where creating the folder is harmless.
void coverWithTmpfs(const std::string& wanted) {
  std::error_code ec;
  fs::path path = fs::weakly_canonical(wanted, ec);
  if (ec) path = wanted;
  if (fs::is_directory(path, ec)) {
    mountTmpfs(path);
    return;
  }
  if (path.parent_path() == "/tmp") {
    fs::create_directories(path, ec);
    mountTmpfs(path);
    return;
  }
  fs::path ancestor = path.parent_path();
  while (!fs::is_directory(ancestor, ec) && ancestor != ancestor.root_path())
    ancestor = ancestor.parent_path();
  if (ancestor == ancestor.root_path()) childFail("no place to mount " + wanted);
  mountTmpfs(ancestor);
  fs::create_directories(path, ec);
  if (ec) childFail("mkdir " + path.string());
  mountTmpfs(path);
}

// A writable copy of /etc/iproute2 with the default routing table names.
void privateIproute2() {
  const fs::path etc = "/etc/iproute2";
  const fs::path copy = "/run/.velomar-iproute2";
  std::error_code ec;
  fs::create_directories(copy, ec);
  if (fs::is_directory(etc, ec)) fs::copy(etc, copy, fs::copy_options::recursive, ec);
  if (!fs::exists(copy / "rt_tables")) {
    std::ofstream(copy / "rt_tables") << "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n";
  }
  if (!fs::is_directory(etc, ec)) {
    coverWithTmpfs(etc.string());
  }
  if (mount(copy.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0) childFail("bind " + etc.string());
}

// A folder held open across the covering, to be put back where it was if a
// tmpfs laid over one of its ancestors hid it.
struct KeptFolder {
  std::string path;
  int fd;
};

std::vector<KeptFolder> holdFolders(const std::vector<std::string>& paths) {
  std::vector<KeptFolder> kept;
  for (const std::string& path : paths) {
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) kept.push_back({path, fd});
  }
  return kept;
}

void putBack(const std::vector<KeptFolder>& kept) {
  for (const KeptFolder& k : kept) {
    struct stat held {
    }, now{};
    const bool same = fstat(k.fd, &held) == 0 && stat(k.path.c_str(), &now) == 0 &&
                      held.st_dev == now.st_dev && held.st_ino == now.st_ino;
    if (!same) {
      std::error_code ec;
      fs::create_directories(k.path, ec);
      const std::string source = "/proc/self/fd/" + std::to_string(k.fd);
      if (mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        childFail("bind " + k.path + " back");
    }
    close(k.fd);
  }
}

void enterPrivateMounts(const PrivateMountOptions& opts) {
  if (unshare(CLONE_NEWNS) != 0) childFail("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("make / private");
  // The build and source trees stay in sight when they lie below a covered
  // folder (a checkout under /tmp): bodies run and install what was built.
  // The source tree first: a build tree inside it is back in sight with it.
  const fs::path tests = testsSourceDir();
  const std::vector<KeptFolder> kept =
      holdFolders({tests.parent_path().string(), fs::path(hipBinary()).parent_path().parent_path().string()});
  for (const auto& p : privateSystemPaths()) {
    if (p == "/etc/iproute2/rt_tables") continue;
    coverWithTmpfs(p);
  }
  // Depends on /run being private already: the copy lives there.
  privateIproute2();
  for (const auto& p : opts.extraTmpfs) coverWithTmpfs(p);
  putBack(kept);
}

// Collects the body's failures for the exit status and prints each one at
// once: a child killed by the parent's deadline still shows where it was.
class PrintingReporter : public ::testing::ScopedFakeTestPartResultReporter {
 public:
  explicit PrintingReporter(::testing::TestPartResultArray* results)
      : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, results) {}
  void ReportTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                   r.message());
    ScopedFakeTestPartResultReporter::ReportTestPartResult(r);
  }
};

}  // namespace

const std::vector<std::string>& privateSystemPaths() {
  static const std::vector<std::string> paths{"/opt/qvl", "/var/run", "/tmp/lock", "/etc/iproute2/rt_tables"};
  return paths;
}

int runInPrivateMountsStatus(const std::function<void()>& body, const PrivateMountOptions& opts) {
  std::fflush(nullptr);
  // The body runs whole in the child: no other thread may run here.
  pid_t pid = forkAlone();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Nothing the body prints may wait in a buffer that dies with the child.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    int code = 0;
    // Failures are collected here and reported through the exit status, since
    // the child's results never reach the parent's test.
    ::testing::TestPartResultArray results;
    {
      PrintingReporter collect(&results);
      try {
        enterPrivateMounts(opts);
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "private mounts: body threw: %s\n", e.what());
        code = 2;
      } catch (...) {
        std::fprintf(stderr, "private mounts: body threw an unknown exception\n");
        code = 2;
      }
    }
    for (int i = 0; i < results.size(); ++i)
      if (results.GetTestPartResult(i).failed() && code == 0) code = 1;
    recordThreadsOfChild();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void writableOverlay(const std::string& folder) {
  // The layers live on the namespace's own /run.
  static int count = 0;
  const fs::path layers = "/run/.velomar-overlay-" + std::to_string(++count);
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  const std::string options = "lowerdir=" + folder + ",upperdir=" + (layers / "upper").string() +
                              ",workdir=" + (layers / "work").string();
  if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0)
    throw std::runtime_error("overlay on " + folder + ": " + std::strerror(errno));
}

void useProfile(const std::string& name) {
  fs::create_directories("/opt/qvl/profiles/" + name);
  std::ofstream("/opt/qvl/profiles/.current") << name << "\n";
}

void runInPrivateMounts(const std::function<void()>& body, const PrivateMountOptions& opts) {
  int code = runInPrivateMountsStatus(body, opts);
  EXPECT_EQ(code, 0) << "test body failed in its private mount namespace (1: a failed "
                        "assertion, 2: an exception, 3: the mounts, 128+n: signal n)";
}

SmallTmpfs::SmallTmpfs(size_t bytes) {
  char pattern[] = "/tmp/velomar-small-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    throw std::runtime_error("cannot mount a tmpfs on " + path_);
}

SmallTmpfs::SmallTmpfs(size_t bytes, const std::string& at) : path_(at), made_(false) {
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    throw std::runtime_error("cannot mount a tmpfs on " + path_);
}

SmallTmpfs::~SmallTmpfs() {
  ::umount(path_.c_str());
  if (made_) ::rmdir(path_.c_str());
}

void SmallTmpfs::fill() {
  std::FILE* f = std::fopen(file(".filler").c_str(), "a");
  if (f == nullptr) return;
  static const char block[512] = {};
  while (std::fwrite(block, 1, sizeof(block), f) == sizeof(block) && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

void SmallTmpfs::makeRoom() {
  ::unlink(file(".filler").c_str());
}

}  // namespace velomar::test
