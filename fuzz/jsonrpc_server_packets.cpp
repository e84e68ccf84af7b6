// A client's packets go through the server's own read path, a packet at a
// time as its listener takes them: accept, per-client frames gathered across
// passes, the frame cap, the stall rule, NUL cut, parse and dispatch. The
// input is one flags byte (bit 0: the client leaves right after sending,
// bit 1: stalls are checked after every pass) and then packets, each one
// length byte and its bytes. Packets and the cap are small, so short inputs
// reach the continuation and size rules. Afterwards the client leaves and
// the server must hold nothing of it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

class PassServer : public JsonRpcServer {
 public:
  static constexpr size_t kCap = 1024;

  explicit PassServer(const std::string& path) : JsonRpcServer(path) {
    packetSize_ = 64;
    packetWait_ = 0;  // a frame with nothing more waiting has stalled
    maxFrame_ = kCap;
    if (!createSocket() || !bindSocket() || ::listen(sockFd_, 16) < 0) std::abort();
  }

  int listening() const { return sockFd_; }

  // One listener pass without waiting: every ready descriptor is served once.
  void pass(bool expire) {
    std::vector<pollfd> set = pollSet();
    if (::poll(set.data(), set.size(), 0) > 0) {
      for (const pollfd& ready : set) {
        bool closed = false;
        JsonRpcMessage* message = takeReady(ready, closed);
        if (message != nullptr) {
          message->setServer(this);
          JsonRpcDispatcher::getInstance()->dispatchMessage(message);
        }
        if (closed) break;
      }
    }
    if (expire) expireFrames();
  }

  size_t watched() { return pollSet().size(); }
};

PassServer& server() {
  static PassServer* made = [] {
    quietLogging();
    const std::string& dir = fuzzWorkFolder("jsonrpc_server_packets");
    // Configuration reads take a lock file: keep it out of the system's folder.
    ::setenv("QVL_LOCK_DIR", dir.c_str(), 1);
    return new PassServer(dir + "/s.sock");
  }();
  return *made;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PassServer& s = server();
  static JsonRpcDispatcher::Binding echo("fuzz_echo", [](JsonRpcMessage* m) {
    const JsonNode* p = m->get("params");
    m->replyResult(p ? p->toString() : "null");
  });
  static JsonRpcDispatcher::Binding throws("fuzz_throw",
                                           [](JsonRpcMessage*) { throw std::runtime_error("x"); });
  if (size == 0) return 0;
  const bool leaveEarly = (data[0] & 1) != 0;
  const bool expireEachPass = (data[0] & 2) != 0;

  const size_t idle = s.watched();
  int client = connectTo(fuzzWorkFolder("jsonrpc_server_packets") + "/s.sock");
  if (client < 0) return 0;
  s.pass(false);  // accepts
  size_t packets = 0;
  for (size_t at = 1; at < size; ++packets) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    if (::send(client, data + at + 1, len, MSG_NOSIGNAL) < 0) break;
    at += 1 + len;
  }
  if (leaveEarly) {
    ::close(client);
    client = -1;
  }
  for (size_t i = 0; i < packets + 2; ++i) s.pass(expireEachPass);
  if (client >= 0) ::close(client);
  // The end of the stream drops the client with whatever it left half-sent.
  for (size_t i = 0; i < packets + 2 && s.watched() > idle; ++i) s.pass(false);
  if (s.watched() != idle) std::abort();
  return 0;
}
