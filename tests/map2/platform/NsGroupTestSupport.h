// Shared by the namespace port group tests: a world inside the private
// mounts where a test namespace stands for the host's own ("default"), the
// "tproxy" routing table is named, and the group's namespace can be looked
// into with the command-line tools.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PortGroupTestSupport.h"
#include "support/Netns.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace pgtest {

using velomar::test::netnsExists;

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class NsWorld {
 public:
  NsWorld() : base("pgbase") {
    in = std::make_unique<LXNS::ScopedNamespace>(base.name(), "test");
    EXPECT_TRUE(LXNS::registerNamespace("default"));
    std::ofstream(kRtTables, std::ios::app) << "200\ttproxy\n";
  }

  // A command inside a registered namespace.
  velomar::test::RunResult exec(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return velomar::test::run(argv);
  }
  std::string out(const std::string& ns, const std::vector<std::string>& argv) const {
    auto r = exec(ns, argv);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }
  // Whether a link of that name is in the namespace.
  bool hasLink(const std::string& ns, const std::string& ifname) const {
    return exec(ns, {"ip", "link", "show", "dev", ifname}).ok();
  }
  bool hereHasLink(const std::string& ifname) const {
    Netlink nl;
    Netlink::LinkInfo info;
    return nl.getLinkInfo(ifname, info);
  }

  static constexpr const char* kRtTables = "/etc/iproute2/rt_tables";
  velomar::test::TestNetns base;  // the host's namespace as the groups see it
  std::unique_ptr<LXNS::ScopedNamespace> in;
};

// Runs the body in the private mounts with a world around it.
inline void inWorld(const std::function<void(NsWorld&)>& body) {
  isolated([&] {
    NsWorld world;
    body(world);
  });
}

template <class T>
std::unique_ptr<T> build(PortGroup::PortGroupType type, int id = 7) {
  std::unique_ptr<PortGroup> g = PortGroup::buildPortGroup("pg", id, type);
  EXPECT_NE(g, nullptr);
  return std::unique_ptr<T>(static_cast<T*>(g.release()));
}

}  // namespace pgtest

namespace pgtest {

// A TCP listener made inside a namespace (a socket stays in the namespace it
// was made in). Connections are bounded by 20-second socket time-outs.

namespace detail {

inline void timeouts(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace detail

inline int listenIn(const std::string& ns, int port) {
  LXNS::ScopedNamespace in(ns, "test");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  detail::timeouts(fd);
  return fd;
}

inline bool connectFrom(const std::string& ns, const std::string& ip, int port, int listener,
                        std::string& seenFrom) {
  int fd;
  {
    LXNS::ScopedNamespace in(ns, "test");
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  detail::timeouts(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  int served = -1;
  if (ok) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    served = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ok = served >= 0;
    char text[INET_ADDRSTRLEN] = {};
    if (ok) seenFrom = inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  }
  char buf[4] = {};
  ok = ok && send(fd, "ping", 4, MSG_NOSIGNAL) == 4 && recv(served, buf, 4, MSG_WAITALL) == 4 &&
       send(served, "pong", 4, MSG_NOSIGNAL) == 4 && recv(fd, buf, 4, MSG_WAITALL) == 4 &&
       std::string(buf, 4) == "pong";
  if (served >= 0) close(served);
  close(fd);
  return ok;
}

}  // namespace pgtest
