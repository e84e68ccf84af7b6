/*
 * Checks the text form of the capability record and then runs the real probes twice as root inside
 * private mounts. Standard error is sent to a file around both calls, so that the probes' messages
 * can be compared with what the record says. The small helpers read that file, look for the
 * firewall tools, and list namespaces and links that a probe could have left.
 */
#include "vantor-common/qvl-basic/linux/LinuxNetCapabilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

TEST(LinuxNetCapabilities, StreamForm) {
  std::ostringstream out;
  out << linux_net_capabilities{true, false, false, false};
  EXPECT_EQ(out.str(), "ipv4_transparent yes, ipv6_nat_masqurade no, ipv6_route no, ipv6_transparent no");
  std::ostringstream all;
  all << linux_net_capabilities{false, true, true, true};
  EXPECT_EQ(all.str(), "ipv4_transparent no, ipv6_nat_masqurade yes, ipv6_route yes, ipv6_transparent yes");
}

std::string readFileLinuxNetCapabilities(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened gives an empty string, because nothing is inserted from its
  // buffer.
  s << in.rdbuf();
  return s.str();
}

bool onPath(const char* tool) {
  return velomar::test::run({"/bin/sh", "-c", std::string("command -v ") + tool}).ok();
}

std::vector<std::string> testNamespaces() {
  std::vector<std::string> out;
  // A missing directory counts as no leftover namespaces, since the list then stays empty.
  if (DIR* d = opendir("/var/run/netns")) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("test_", 0) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

std::string threadNamespace() {
  char buf[64] = {};
  // readlink adds no terminating zero, so one byte of the zeroed buffer is held back to end the
  // string.
  return readlink("/proc/thread-self/ns/net", buf, sizeof buf - 1) > 0 ? buf : "";
}

TEST(LinuxNetCapabilities, ProbesAnswerAndLeaveNothingBehind) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TempDir dir;
  const std::string errFile = dir.path() + "/stderr";
  const bool iptables = onPath("iptables"), ip6tables = onPath("ip6tables");
  velomar::test::runInPrivateMounts([&] {
    const std::string before = threadNamespace();
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The copy keeps the real standard error reachable; without it the later dup2 could not put it
    // back for the rest of the run.
    const int saved = dup(2);
    dup2(fd, 2);
    linux_net_capabilities caps = detect_linux_net_capabilities();
    std::cerr.flush();
    const std::string first = readFileLinuxNetCapabilities(errFile);
    linux_net_capabilities again = detect_linux_net_capabilities();
    std::cerr.flush();
    const std::string second = readFileLinuxNetCapabilities(errFile);
    dup2(saved, 2);
    close(saved);
    close(fd);

    // The file is not truncated between the calls, so first and second are equal only if the
    // second call appended nothing.
    EXPECT_EQ(first, second) << "the second call probes nothing";
    EXPECT_EQ(std::memcmp(&caps, &again, sizeof caps), 0);
    // Routing netlink alone decides the route probe; this kernel has it.
    EXPECT_TRUE(caps.ipv6_route) << first;
    if (!iptables) {
      EXPECT_FALSE(caps.ipv4_transparent);
      EXPECT_NE(first.find("detect_ipv4_transparent failed: create DIVERT chain"), std::string::npos)
          << first;
    }
    if (!ip6tables) {
      EXPECT_FALSE(caps.ipv6_nat_masqurade);
      EXPECT_FALSE(caps.ipv6_transparent);
      EXPECT_NE(first.find("detect_ipv6_nat_masqurade failed: add ipv6 masquerade rule"), std::string::npos);
      EXPECT_NE(first.find("detect_ipv6_transparent failed: create DIVERT chain"), std::string::npos);
    }
    EXPECT_EQ(first.find("detect_ipv6_route failed"), std::string::npos);

    EXPECT_TRUE(testNamespaces().empty());
    EXPECT_EQ(threadNamespace(), before);
    const std::string linksAfter = velomar::test::ip({"-o", "link", "show"});
    EXPECT_EQ(linksAfter.find("tap_"), std::string::npos);
  });
}

}  // namespace
