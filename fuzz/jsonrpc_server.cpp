// Raw packets from a client go through the endpoint's read path (packets,
// continuation, the frame cap, NUL cut, parse) and the server's dispatch
// (unknown methods, the statistics query, a handler that throws). The input
// is a list of packets, each one length byte and its bytes; the packet size
// is made small so short inputs reach the continuation rules.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

class SmallPacketServer : public JsonRpcServer {
 public:
  SmallPacketServer() : JsonRpcServer("") {
    packetSize_ = 64;
    packetWait_ = 0;  // a missing continuation ends the read at once
  }
};

std::string lockDir;

void removeLockDir() {
  std::error_code ec;
  std::filesystem::remove_all(lockDir, ec);
}

bool prepare() {
  // Configuration reads take a lock file: keep it out of the system's folder.
  char tmpl[] = "/tmp/fuzz-jsonrpc-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    lockDir = tmpl;
    setenv("QVL_LOCK_DIR", tmpl, 1);
    std::atexit(removeLockDir);
  }
  quietLogging();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = prepare();
  (void)ready;
  static SmallPacketServer server;
  static JsonRpcDispatcher::Binding echo("fuzz_echo", [](JsonRpcMessage* m) {
    const JsonNode* p = m->get("params");
    m->replyResult(p ? p->toString() : "null");
  });
  static JsonRpcDispatcher::Binding throws("fuzz_throw",
                                           [](JsonRpcMessage*) { throw std::runtime_error("x"); });

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  for (size_t at = 0; at < size;) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    if (send(fds[0], data + at + 1, len, MSG_NOSIGNAL) < 0) break;
    at += 1 + len;
  }
  close(fds[0]);
  JsonRpcDispatcher* dispatcher = JsonRpcDispatcher::getInstance();
  while (JsonRpcMessage* m = server.readMessage(0, fds[1])) {
    m->setServer(&server);
    dispatcher->dispatchMessage(m);
  }
  close(fds[1]);
  return 0;
}
