// Raw packets from a server go through the client's receive path (packets,
// continuation, the frame cap, NUL cut, parse, the id loop). The input is a
// list of packets, each one length byte and its bytes; packets and the cap
// are made small so short inputs reach the continuation and size rules.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

class SmallPacketClient : public JsonRpcClient {
 public:
  static constexpr size_t kCap = 512;
  SmallPacketClient() : JsonRpcClient("") {
    packetSize_ = 64;
    packetWait_ = 0;  // a missing continuation ends the read at once
    maxFrame_ = kCap;
  }
  void use(int fd) { sockFd_ = fd; }
  int fd() const { return sockFd_; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quietLogging();
    ::setenv("QVL_LOCK_DIR", (std::string(device_fuzz::configDir()) + "/locks").c_str(), 1);
    return true;
  }();
  (void)ready;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  for (size_t at = 0; at < size;) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    if (send(fds[0], data + at + 1, len, MSG_NOSIGNAL) < 0) break;
    at += 1 + len;
  }
  close(fds[0]);
  SmallPacketClient client;
  client.use(fds[1]);
  std::vector<JsonRpcMessage*> messages;
  client.receiveAllResults(3, 0, messages);
  for (JsonRpcMessage* m : messages) {
    device_fuzz::require(m->toString().size() <= SmallPacketClient::kCap);
    delete m;
  }
  // Whatever is left, as notifications, until the stream ends.
  for (int i = 0; i < 64 && client.fd() >= 0; ++i) {
    std::unique_ptr<JsonRpcMessage> m(client.receiveNotification("", 0));
    if (!m) break;
    device_fuzz::require(m->toString().size() <= SmallPacketClient::kCap);
  }
  return 0;  // the client closes its end
}
