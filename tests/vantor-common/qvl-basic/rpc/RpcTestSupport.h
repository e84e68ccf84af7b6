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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Subprocess.h"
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

inline bool waitForPath(const std::string& path, long usec = 5 * kSecond) {
  for (long waited = 0; waited < usec; waited += 10000) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// The file appears at bind, a moment before the server listens: a refused
// connection is tried again, within a bound that holds on a loaded machine.
inline bool connectOnceListening(JsonRpcClient& c) {
  bool connected = false;
  for (int i = 0; i < 1500 && !(connected = c.connect()); ++i) ::usleep(20000);
  return connected;
}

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
  for (int i = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
    if (errno != ECONNREFUSED || i >= 1500) {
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
