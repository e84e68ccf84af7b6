// Shared pieces of the local RPC tests. Endpoints read the current profile's
// configuration (and take its lock) when they are made, so every test that
// makes one runs inside runInPrivateMounts.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "support/Listening.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "support/ThreadRecord.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace rpctest {

constexpr long kSecond = 1000000;

inline bool logged(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// The server's thread binds a moment after listen(); the limit only ends a
// wait for one that never will.
inline bool waitForPath(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + velomar::test::kListenGiveUp;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(10000);
  }
  return true;
}

// The file appears at bind, a moment before the server listens.
using velomar::test::connectOnceListening;

// A listening server on a socket in a fresh folder.
struct ServerHarness {
  velomar::test::TempDir dir{"rpc"};
  std::string path = dir.file("s.sock");
  std::unique_ptr<JsonRpcServer> server;

  ServerHarness() {
    server = std::make_unique<JsonRpcServer>(path);
    EXPECT_TRUE(server->listen());
    EXPECT_TRUE(waitForPath(path));
  }
  std::unique_ptr<JsonRpcClient> client() const {
    auto c = std::make_unique<JsonRpcClient>(path);
    EXPECT_TRUE(connectOnceListening(*c));
    return c;
  }
};

// A bare sequenced-packet connection, for peers that misbehave on purpose.
inline int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const auto until = std::chrono::steady_clock::now() + velomar::test::kListenGiveUp;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != ECONNREFUSED || std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return -1;
    }
    ::usleep(20000);  // bound, not yet listening
  }
  return fd;
}

// Runs body in a forked child; its result is the child's exit status.
inline pid_t forkChild(const std::function<int()>& body) {
  pid_t pid = velomar::test::forkAlone();
  if (pid == 0) {
    const int code = body();
    velomar::test::recordThreadsOfChild();
    ::_exit(code);
  }
  return pid;
}

inline int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Request and wait for its reply; the reply's text, or "" when none came.
inline std::string call(JsonRpcClient& client, const std::string& method, const std::string& params,
                        long timeout = 5 * kSecond) {
  const int id = client.sendRequest(method, params);
  if (id < 0) return "";
  std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, timeout));
  return reply ? reply->toString() : "";
}

}  // namespace rpctest
