// The profile folder's instance lock on real files: it is taken, or the
// start ends with one line; it never lets a start go on unlocked, and no
// program the daemon starts keeps it.
#include "util/hip_profile_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/Root.h"
#include "support/TempDir.h"

namespace {

using velomar::test::TempDir;

constexpr uid_t kOtherUser = 65534;

struct Held {
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

// Another open of the file holding its lock, as another process would.
int holdLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

struct Refusal {
  const char* name;
  // Makes what stands at "hip.lock" in the folder; returns the path to lock.
  std::function<std::string(const TempDir&, Held&)> make;
  const char* message;  // the whole line, "<path>" for the lock's path
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.name;
}

std::string withPath(std::string text, const std::string& path) {
  const size_t at = text.find("<path>");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

class ProfileLockRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProfileLockRefusal, EndsTheStartInOneLine) {
  VELOMAR_REQUIRE_ROOT();
  TempDir dir{"plock"};
  Held held;
  const std::string target = dir.write("elsewhere", "keep\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string path = GetParam().make(dir, held);

  const hip_profile_lock lock = hip_lock_profile(path);
  EXPECT_FALSE(lock.proceed);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.message, withPath(GetParam().message, path));
  EXPECT_EQ(lock.message.find('\n'), std::string::npos);
  // Nothing followed a name to another file.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(velomar::test::readFile(target), "keep\n");
}

INSTANTIATE_TEST_SUITE_P(
    HipProfileLock, ProfileLockRefusal,
    ::testing::Values(
        Refusal{"symbolic_link",
                [](const TempDir& d, Held&) {
                  const std::string p = d.file("hip.lock");
                  EXPECT_EQ(::symlink(d.file("elsewhere").c_str(), p.c_str()), 0);
                  return p;
                },
                "hip: the profile lock <path> is a symbolic link; remove it, exiting."},
        Refusal{"dangling_link",
                [](const TempDir& d, Held&) {
                  const std::string p = d.file("hip.lock");
                  EXPECT_EQ(::symlink(d.file("nowhere").c_str(), p.c_str()), 0);
                  return p;
                },
                "hip: the profile lock <path> is a symbolic link; remove it, exiting."},
        Refusal{"hard_link",
                [](const TempDir& d, Held&) {
                  const std::string p = d.file("hip.lock");
                  EXPECT_EQ(::link(d.file("elsewhere").c_str(), p.c_str()), 0);
                  return p;
                },
                "hip: the profile lock <path> has other names (hard links); remove it, exiting."},
        Refusal{"folder",
                [](const TempDir& d, Held&) {
                  const std::string p = d.file("hip.lock");
                  EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
                  return p;
                },
                "hip: cannot open the profile lock <path>: Is a directory, exiting."},
        Refusal{"fifo",
                [](const TempDir& d, Held&) {
                  const std::string p = d.file("hip.lock");
                  EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                  return p;
                },
                "hip: the profile lock <path> is not a plain file; remove it, exiting."},
        Refusal{"no_folder", [](const TempDir& d, Held&) { return d.file("gone/hip.lock"); },
                "hip: cannot open the profile lock <path>: No such file or directory, exiting."},
        Refusal{"folder_is_a_file",
                [](const TempDir& d, Held&) { return d.write("plain", "") + "/hip.lock"; },
                "hip: cannot open the profile lock <path>: Not a directory, exiting."},
        // Made the daemon's own, but one who opened it before holds it.
        Refusal{"foreign_and_held",
                [](const TempDir& d, Held& h) {
                  const std::string p = d.file("hip.lock");
                  ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                  EXPECT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
                  h.fd = holdLock(p);
                  return p;
                },
                "hip: the profile lock <path> (owner 65534, mode 0600) is held by a process that opened it, "
                "exiting."}),
    [](const auto& info) { return std::string(info.param.name); });

// The line that names the folder of a running daemon.
TEST(HipProfileLock, AHeldLockNamesTheProfile) {
  VELOMAR_REQUIRE_ROOT();
  TempDir dir{"plock"};
  const std::string path = dir.file("hip.lock");
  const hip_profile_lock first = hip_lock_profile(path);
  ASSERT_TRUE(first.proceed) << first.message;
  const hip_profile_lock second = hip_lock_profile(path);
  EXPECT_FALSE(second.proceed);
  EXPECT_EQ(second.message,
            "hip: another daemon runs on the profile " + dir.path() + "/ (it holds " + path + "), exiting.");
  ::close(first.fd);
}

struct Narrowed {
  const char* name;
  uid_t owner;
  mode_t mode;
  bool notice;
};

class ProfileLockTaken : public ::testing::TestWithParam<Narrowed> {};

// A new file, or one of another user or open to others, is locked and left
// the daemon's alone (root's, 0600), on a close-on-exec descriptor.
TEST_P(ProfileLockTaken, IsTheDaemonsAlone) {
  VELOMAR_REQUIRE_ROOT();
  TempDir dir{"plock"};
  const std::string path = dir.file("hip.lock");
  const Narrowed& c = GetParam();
  if (c.mode != 0) {
    const int made = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::fchown(made, c.owner, c.owner), 0);
    ASSERT_EQ(::fchmod(made, c.mode), 0);
    ::close(made);
  }
  const hip_profile_lock lock = hip_lock_profile(path);
  ASSERT_TRUE(lock.proceed) << lock.message;
  ASSERT_GE(lock.fd, 0);
  EXPECT_EQ(::fcntl(lock.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(lock.notice.empty(), !c.notice) << lock.notice;
  if (c.notice) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(lock.notice, "hip: narrowed the profile lock " + path + " to the daemon's own (it had owner " +
                               std::to_string(c.owner) + ", mode " + mode + ")");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Held: another open cannot take it.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ::close(lock.fd);
}

INSTANTIATE_TEST_SUITE_P(HipProfileLock, ProfileLockTaken,
                         ::testing::Values(Narrowed{"new_file", 0, 0, false},
                                           Narrowed{"own_private_file", 0, 0600, false},
                                           Narrowed{"own_file_open_to_all", 0, 0666, true},
                                           Narrowed{"own_file_readable_by_group", 0, 0640, true},
                                           Narrowed{"another_users_file", kOtherUser, 0600, true},
                                           Narrowed{"another_users_open_file", kOtherUser, 0644, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program the daemon started outlives it (the daemon crashed): the next
// daemon still gets the lock.
TEST(HipProfileLock, AProgramTheDaemonStartedDoesNotKeepIt) {
  VELOMAR_REQUIRE_ROOT();
  TempDir dir{"plock"};
  const std::string path = dir.file("hip.lock");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    const hip_profile_lock lock = hip_lock_profile(path);
    if (!lock.proceed) ::_exit(2);
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int pid = static_cast<int>(helper);
    if (::write(ready[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(3);
    ::_exit(0);  // as a crash would end it: the lock's descriptor goes with it
  }
  ::close(ready[1]);
  int helper = -1;
  const bool told = ::read(ready[0], &helper, sizeof helper) == static_cast<ssize_t>(sizeof helper);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  ASSERT_TRUE(told);
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The helper runs `sleep` by now: exec closes what is close-on-exec before
  // the program starts, and /proc names the program only after the exec.
  bool execd = false;
  for (int i = 0; i < 2000 && !execd; ++i) {
    execd = velomar::test::readFile("/proc/" + std::to_string(helper) + "/comm") == "sleep\n";
    if (!execd) ::usleep(10'000);
  }
  // The kernel lets go of a closed descriptor's lock on the way back from
  // the exec, a moment after the new name shows: a kept descriptor never
  // lets go.
  hip_profile_lock next = hip_lock_profile(path);
  for (int i = 0; i < 200 && execd && !next.proceed; ++i) {
    ::usleep(10'000);
    next = hip_lock_profile(path);
  }
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(execd);
  EXPECT_TRUE(next.proceed) << next.message;
  if (next.fd >= 0) ::close(next.fd);
}

}  // namespace
