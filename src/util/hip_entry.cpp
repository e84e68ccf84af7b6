// Process entry: one executable is both the shell and the daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hip/hip_funcs.h"
#include "linux/hip_linux_umh.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_profile_lock.h"
#include "util/hip_version.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/os/HeapTrim.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

// Options taking a value, and flags. The daemon's own option pass checks
// them properly; here a plain substring test only finds the first argument
// that is neither, which decides what runs.
constexpr std::string_view kValueOptions = "-t-nc-mt-p-wd-conf";
constexpr std::string_view kFlagOptions = "-v-vv-q-d-r1-nr-u-g-noevp";

constexpr const char* kLockFile = "/var/run/hip.pid";
// Held open, with its lock, for the life of the process.
int lockFd = -1;
// The process that holds the lock: a detached daemon is not its launcher.
pid_t lockOwner = -1;

// Every way out through exit() or main's return leaves no pid file behind.
void releaseAtExit() {
  if (lockFd >= 0 && ::getpid() == lockOwner) hip_releaselock();
}

// exit_process ends the process without exit handlers.
void removePidAtExitProcess() {
  if (lockFd >= 0 && ::getpid() == lockOwner) ::unlink(kLockFile);
}

void writePid(int fd) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
  if (::lseek(fd, 0, SEEK_SET) == 0 && n > 0) {
    if (::write(fd, text, static_cast<size_t>(n)) != n) return;
  }
}

// Held for the life of the process (hip_profile_lock.h).
bool acquireProfileLock() {
  const hip_profile_lock lock = hip_lock_profile(DeviceUtils::getConfigPath("hip.lock"));
  if (!lock.notice.empty()) std::fprintf(stderr, "%s\n", lock.notice.c_str());
  if (!lock.proceed) std::fprintf(stderr, "%s\n", lock.message.c_str());
  return lock.proceed;
}

bool started_as_shell(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return false;
  const char* base = std::strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  return std::strcmp(base, "velsh") == 0;
}

}  // namespace

void print_usage() {
  // One call, which holds stdout's lock throughout: the agent's threads may
  // already be logging to stdout, and no log line may land inside the usage.
  std::printf(
      "hip v%s daemon [options]\n"
      "Available options are:\n"
      "  -s\t launch Velshell CLI\n"
      "  -V\t print the version and revision\n"
      "  -d\t run in the background (detached)\n"
      "  -v\t log at DEBUG (-vv: TRACE, -q: ERROR only)\n"
      "  -p PORT\t the HIP and ESP UDP port (default 10500)\n"
      "  -conf FILE\t read the settings from FILE instead of the profile's hip.conf\n"
      "  -nc N\t N data-plane workers (-1: one per processor)\n"
      "  -wd DIR\t work in DIR instead of the current profile's folder\n"
      "  -nr\t no retransmission of HIP control packets\n"
      "\n",
      HIP_VERSION);
}

int hip_main(int argc, char** argv, int (*shell_main)(int argc, char** argv)) {
  if (started_as_shell(argc, argv)) return shell_main(argc, argv);

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (kValueOptions.find(arg) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (kFlagOptions.find(arg) != std::string_view::npos) continue;

    if (arg == "-V") {
      std::printf("velomar v%s daemon\n", HIP_VERSION);
      std::printf("Revision: %s\n", HIP_REVISION);
      return 0;
    }
    if (arg == "-s") return shell_main(argc, argv);
    print_usage();
    std::fflush(stdout);
    std::exit(0);
  }

  // Before any thread: a large manager update goes back to the system as
  // it is freed.
  qvl::mapLargeBlocks();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "hip: the daemon must run as root (started with user id %d)\n",
                 static_cast<int>(::geteuid()));
    return 1;
  }
  if (hip_acquirelock() != 1) std::exit(1);
  // Every folder of the device resolves once, to the profile's: the first
  // path asked for (the profile lock's) must find it entered, or they all
  // fall back to the folder the daemon was started from.
  if (!hip_enter_profile()) std::exit(1);
  if (!acquireProfileLock()) std::exit(1);
  init_hip(argc, argv);

  globalstate_push("hipd_state", "finished");
  // The writer stops here: its file must not keep saying "stopping".
  globalstate_write_report(DeviceUtils::getStatePath("hipvars.txt").c_str());
  globalstate_stop();
  // A thread left running may still write its statistics rows.
  if (hip_agent_left_running()) hip_exit_after_stop(0);
  hip_tmctx_uninit(&hip_tmctx_singleton);
  return 0;
}

int hip_acquirelock() {
  // Not the shared lock-file helper: that one makes its files 0666, which a pid
  // file must not be. No link is followed into a file elsewhere.
  const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  int rc = -1;
  if (fd >= 0) {
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (fd >= 0 && err == EWOULDBLOCK) {
      std::printf("%s: another instance of hip is already running, exiting.\n", "hip_acquirelock");
      std::fflush(stdout);
      return 4;
    }
    std::fprintf(stderr, "%s: failed to lock hip pid file (%s): %s\n", "hip_acquirelock", kLockFile,
                 std::strerror(err));
    return 3;
  }
  // The lock is ours: what an earlier instance wrote goes.
  if (::ftruncate(fd, 0) != 0)
    std::fprintf(stderr, "%s: failed to truncate lock file %s: %s\n", "hip_acquirelock", kLockFile,
                 std::strerror(errno));
  writePid(fd);
  lockFd = fd;
  lockOwner = ::getpid();
  static const bool registered = std::atexit(releaseAtExit) == 0;
  (void)registered;
  set_exit_process_cleanup(removePidAtExitProcess);
  return 1;
}

int hip_releaselock() {
  // Only the holder removes it: another instance's file stays.
  if (lockFd < 0) return 2;
  fileutils_remove_file(kLockFile);
  ::close(lockFd);
  lockFd = -1;
  return 2;
}

void hip_lock_update_pid() {
  if (lockFd < 0) return;
  lockOwner = ::getpid();
  if (::ftruncate(lockFd, 0) != 0) return;
  writePid(lockFd);
}

void hip_finalize() {
  rtnl_routes_finalize();
  // The children the daemon started run in its process group.
  ::kill(-::getpid(), SIGINT);
  ::waitpid(-1, nullptr, WNOHANG);
  hipcfg_close();
}
