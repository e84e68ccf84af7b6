// Feeds manager bytes to a connected manager connection while tracked
// requests wait for their replies (ids 100 to 103: a tracked publish, a
// resendable publish, a get and a subscribe), in chunks the fuzzer chooses:
// no crash, every handler ends at most once, nothing answered is kept.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2StatusHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

class FuzzConnection : public M2Connection {
 public:
  using M2Connection::M2Connection;
  void open() {
    connectionState = CONNECTED;
    setSessionId("s");
  }
  void close() { connectionState = DISCONNECTED; }
  size_t waiting() {
    std::lock_guard lock(stateMutex);
    return statusHandlers.size();
  }
};

class FuzzClient : public M2Client {
 public:
  FuzzClient() : M2Client([](M2Client* self) { return new FuzzConnection(self); }) {}
  FuzzConnection& conn() { return *static_cast<FuzzConnection*>(getConnection()); }
  void handlePollResponse(M2Message* message) override {
    if (message == nullptr || message->getType() == M2_STATUS) std::abort();
  }
};

JsonHash* body() {
  auto* b = new JsonHash;
  b->add("channel", "c");
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < 2) return 0;
  uint32_t seed = data[0] | (data[1] << 8);
  data += 2;
  size -= 2;

  FuzzClient client;
  FuzzConnection& conn = client.conn();
  conn.open();
  M2Message::idgen = 100;
  int answers = 0;
  auto count = [&answers](const M2Message* reply, const M2Message*) {
    if (reply == nullptr) std::abort();
    ++answers;
  };
  conn.sendM2(new M2StatusHandler(new M2Message(M2_PUBLISH, "s", body(), M2_SUCCESS), count, 60, true),
              QVL_M2_TRACK_REPLY);
  conn.sendM2(new M2StatusHandler(new M2Message(M2_PUBLISH, "s", body(), M2_SUCCESS), count, 60, true),
              QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
  conn.get("public_keys::attributes", "2001:10::1", true, count);
  conn.subscribe("a:1:b", "3");
  if (conn.waiting() != 4) std::abort();

  size_t pos = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(size - pos, 1 + (seed >> 16) % 300);
    // A copy of exactly the chunk, so ASan catches reads past it.
    std::vector<char> chunk(data + pos, data + pos + n);
    conn.handlePollData(chunk.data(), static_cast<unsigned>(chunk.size()));
    pos += n;
  }
  conn.checkExpiredStatusHandlers();
  if (answers > 3 || conn.waiting() + static_cast<size_t>(answers) > 4) std::abort();
  conn.close();
  return 0;
}
