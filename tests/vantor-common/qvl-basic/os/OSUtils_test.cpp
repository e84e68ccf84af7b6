/*
 * Runs the operating system helpers against real kernel objects: loopback and Unix sockets, a high
 * descriptor number, network interfaces, a forked child and a temporary file. Log lines are part
 * of the expected behaviour, so tests hold a GlobalCapture and search it with hasLineOSUtils().
 * The restart case runs in a child because the call ends its process, and the fake interface lives
 * in private mounts. Tests that change the descriptor limit or the service flag set it back at
 * their end.
 */
#include "vantor-common/qvl-basic/os/OSUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// At file scope because alwaysShutdown() is passed as a plain function and has nowhere else to
// keep its count. A test resets it before use.
int shutdownChecks = 0;

bool alwaysShutdown() {
  ++shutdownChecks;
  return true;
}

// Matches the start of a line only, so details that follow the fixed text, such as an error
// reason, do not matter.
bool hasLineOSUtils(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.content.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

TEST(OSUtilsPoll, ConnectingSocketBecomesWritable) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The bind used port 0, so the kernel picked a free port. This reads it back into addr for the
  // connect below.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(OSUtils::setSocketNonblocking(fd), 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // A nonblocking connect may return before the connection stands, so its result is not checked;
  // becoming writable is the sign that it finished. The listener never accepts, as its backlog is
  // enough to complete the handshake.
  EXPECT_EQ(OSUtils::pollSocketIO(fd, OSUtils::kPollWrite, 5, nullptr), OSUtils::kPollWrite);
  EXPECT_EQ(OSUtils::closesocket(fd), 0);
  // The descriptor is closed by now, so the call has to report failure.
  EXPECT_EQ(OSUtils::setSocketNonblocking(fd), -1);
  ::close(listener);
}

TEST(OSUtilsPoll, IdleFailedAndAbandonedWaits) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(OSUtils::pollSocketIO(pair[0], OSUtils::kPollRead, 2, nullptr), OSUtils::kPollTimeout);

  // With no time to wait the answer is a plain 0, the same value that a failing select() gives
  // further down.
  EXPECT_EQ(OSUtils::pollSocketIO(pair[0], OSUtils::kPollRead, 0, nullptr), 0);

  GlobalCapture capture;
  shutdownChecks = 0;
  EXPECT_EQ(OSUtils::pollSocketIO(pair[0], OSUtils::kPollRead, 5, &alwaysShutdown), OSUtils::kPollTimeout);
  // One yes is enough to give up the 5 second wait. The result reads like an ordinary timeout, and
  // only the log line tells the two apart.
  EXPECT_EQ(shutdownChecks, 1);
  EXPECT_TRUE(hasLineOSUtils(capture.lines, "abandoning pollSocketIO because of shutdown"));

  ::close(pair[1]);
  // With the peer closed, a read would give end of file and a write would fail, both without
  // blocking, so both bits are reported.
  EXPECT_EQ(OSUtils::pollSocketIO(pair[0], OSUtils::kPollRead | OSUtils::kPollWrite, 1, nullptr),
            OSUtils::kPollRead | OSUtils::kPollWrite);
  ::close(pair[0]);
  // A closed descriptor gives 0 and a log line, not kPollTimeout.
  EXPECT_EQ(OSUtils::pollSocketIO(pair[0], OSUtils::kPollRead, 5, nullptr), 0);
  EXPECT_TRUE(hasLineOSUtils(capture.lines, "OSUtils::pollSocketIO select() returned error"));
}

// A standard fd_set covers descriptors 0 to 1023, so waiting on number 2000 shows that the poll is
// not bound by that size.
TEST(OSUtilsPoll, DescriptorsAbove1023) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
  if (lim.rlim_cur < 2100) {
    // Only the soft limit is raised, since dup2() refuses a target number at or above it. lim
    // keeps the old value for the end of the test.
    struct rlimit raised = {2100, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::dup2(pair[0], 2000), 2000);
  EXPECT_EQ(OSUtils::pollSocketIO(2000, OSUtils::kPollWrite, 1, nullptr), OSUtils::kPollWrite);
  // Nothing was readable until the peer sent this byte.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(OSUtils::pollSocketIO(2000, OSUtils::kPollRead, 1, nullptr), OSUtils::kPollRead);
  ::close(2000);
  ::close(pair[0]);
  ::close(pair[1]);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(OSUtilsAddress, PtonAgnostic) {
  sockaddr_storage out{};
  EXPECT_FALSE(OSUtils::ptonAgnostic("", reinterpret_cast<sockaddr*>(&out)));
  ASSERT_TRUE(OSUtils::ptonAgnostic("10.1.2.3", reinterpret_cast<sockaddr*>(&out)));
  ASSERT_EQ(out.ss_family, AF_INET);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // In host order each part of the address is one byte: 10, 1, 2, 3 is 0x0a, 0x01, 0x02, 0x03.
  EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x0a010203u);
  EXPECT_EQ(OSUtils::ntopAgnostic(v4), "10.1.2.3");
  ASSERT_TRUE(OSUtils::ptonAgnostic("fe80::1", reinterpret_cast<sockaddr*>(&out)));
  ASSERT_EQ(out.ss_family, AF_INET6);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  EXPECT_EQ(v6->sin6_addr.s6_addr[0], 0xfe);
  EXPECT_EQ(v6->sin6_addr.s6_addr[15], 0x01);

  GlobalCapture capture;
  EXPECT_FALSE(OSUtils::ptonAgnostic("not an address!", reinterpret_cast<sockaddr*>(&out)));
  EXPECT_TRUE(hasLineOSUtils(capture.lines, "ptonAgnostic failed"));
  // Zeroed, so the family is AF_UNSPEC: the result is empty and nothing is logged.
  sockaddr_in none{};
  EXPECT_EQ(OSUtils::ntopAgnostic(&none), "");
  EXPECT_FALSE(hasLineOSUtils(capture.lines, "Failed to convert address to string"));
  none.sin_family = AF_INET6;
  EXPECT_EQ(OSUtils::ntopAgnostic(&none), "");
  EXPECT_TRUE(hasLineOSUtils(capture.lines, "Failed to convert address to string"));
  EXPECT_EQ(OSUtils::ntopAgnostic(nullptr), "");
}

TEST(OSUtilsText, SmallConversions) {
  const unsigned char mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(OSUtils::MACAddrToString(mac), "00:1A:2B:3C:4D:5E");
  EXPECT_STREQ(OSUtils::lineSeparator(), "\n");
  EXPECT_EQ(OSUtils::pathSeparator(), '/');
  EXPECT_EQ(OSUtils::ifNameToIndex("lo"), 1u);
  // Index 0 means that there is no such interface; real ones start at 1.
  EXPECT_EQ(OSUtils::ifNameToIndex("velomar-none0"), 0u);
  // One day in seconds after the epoch, which is 2 January 1970, hence day 2 below.
  time_t t = 86400;
  struct tm out {};
  ASSERT_NE(OSUtils::qvlGmtime_r(&t, &out), nullptr);
  EXPECT_EQ(out.tm_mday, 2);
  EXPECT_EQ(OSUtils::qvlGmtime_r(nullptr, &out), nullptr);
  EXPECT_EQ(OSUtils::qvlGmtime_r(&t, nullptr), nullptr);
  EXPECT_TRUE(OSUtils::privateKeyFilePostProcess("/x"));
}

TEST(OSUtilsNic, LoopbackAndBrokenFiles) {
  OSUtils::NicInfo info;
  ASSERT_TRUE(OSUtils::getNicInfo("lo", info));
  EXPECT_EQ(info.hwaddr, "00:00:00:00:00:00");
  EXPECT_GT(info.mtu, 0);
  // info still holds the values of lo, so the checks below show that a failed lookup clears them.
  EXPECT_FALSE(OSUtils::getNicInfo("velomar-none0", info));
  EXPECT_EQ(info.hwaddr, "");
  EXPECT_EQ(info.mtu, 0);
}

TEST(OSUtilsNic, MtuThatIsNoNumber) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::PrivateMountOptions opts;
  // An empty tmpfs over the real folder lets the test make up an interface from plain files.
  opts.extraTmpfs = {"/sys/class/net"};
  velomar::test::runInPrivateMounts(
      [] {
        ASSERT_EQ(::mkdir("/sys/class/net/fake0", 0755), 0);
        FILE* f = std::fopen("/sys/class/net/fake0/address", "w");
        std::fputs("02:00:00:00:00:01\n", f);
        std::fclose(f);
        f = std::fopen("/sys/class/net/fake0/mtu", "w");
        std::fputs("lots\n", f);
        std::fclose(f);
        BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_DEBUG);
        GlobalCapture capture;
        // Filled with old values to show the clearing. The address file is valid, but an MTU that
        // does not convert empties hwaddr as well.
        OSUtils::NicInfo info{"old", 9};
        EXPECT_FALSE(OSUtils::getNicInfo("fake0", info));
        EXPECT_EQ(info.hwaddr, "");
        EXPECT_EQ(info.mtu, 0);
        EXPECT_TRUE(hasLineOSUtils(capture.lines, "getNicInfo: Could not convert MTU to int"));
      },
      opts);
}

TEST(OSUtilsProcess, RestartDaemonLogsAndExitsZero) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = velomar::test::forkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 2);
    // Standard error is the pipe by now, so the child's log lines reach the parent. The reboot
    // call must not return, or the child would run on into the parent's code.
    BasicLog::set_emitter(BasicLog::Emitter::make_emitter("stderr", nullptr));
    OSUtils::reboot("ignored");
  }
  ::close(out[1]);
  // The parent's write end had to be closed first: while it is open, read() never reports the end
  // and the loop would hang.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Waiting only after the pipe is drained keeps the child from blocking on a full pipe.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("Restarting HIP daemon"), std::string::npos) << text;
  EXPECT_NE(text.find("OSUtils::restartDaemon: simply terminating now"), std::string::npos) << text;
}

TEST(OSUtilsProcess, RunningAsServiceFlag) {
  EXPECT_TRUE(OSUtils::setRunningAsService(true));
  EXPECT_TRUE(OSUtils::isRunningAsService());
  EXPECT_EQ(setRunningAsService(0), 0);
  EXPECT_FALSE(OSUtils::isRunningAsService());
  // The flat function reduces a nonzero argument to 1, so 7 does not come back as 7.
  EXPECT_EQ(setRunningAsService(7), 1);
  EXPECT_TRUE(OSUtils::isRunningAsService());
  // The flag belongs to the process, so it is cleared for the tests that follow.
  OSUtils::setRunningAsService(false);
  GlobalCapture capture;
  EXPECT_EQ(OSUtils::lastRebootTime(), -1);
  EXPECT_TRUE(
      hasLineOSUtils(capture.lines, "OSUtils::lastRebootTime() is not implemented on this platform."));
}

TEST(OSUtilsProcess, TempFile) {
  std::string name = OSUtils::makeTempFile("velomar-os-test");
  ASSERT_FALSE(name.empty());
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The file already exists when its name is returned, so the caller has to unlink it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::unlink(name.c_str());
}

}  // namespace
