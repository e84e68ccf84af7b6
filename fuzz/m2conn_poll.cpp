// Feeds manager bytes to a connected manager connection while tracked
// requests wait for their replies (ids 100 to 104: a tracked publish, a
// resendable publish, a get, a subscribe and a new_session), in chunks the
// fuzzer chooses: no crash, every handler ends at most once, nothing answered
// is kept. A reply to new_session may open a session, ask for a signature or
// for a wait (on a clock whose waits end at once), and each of those leaves
// at most one new_session waiting.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2StatusHandler.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

class FuzzConnection : public M2Connection {
 public:
  using M2Connection::M2Connection;
  void open() {
    connectionState = CONNECTED;
    setSessionId("s");
  }
  void close() { connectionState = DISCONNECTED; }
  void askForSession() { sendNewSession(std::string()); }
  size_t waiting() {
    qvl::ScopedLock lock(stateMutex);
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
  // The connection is under test, not the client: a session or a subscribe
  // reply sends nothing more.
  void connected(const M2Message*, const bool*) override {}
  void handleSubscriptionStatus(const M2Message*, const M2Message*, bool) override {}
};

// Time moves only when code waits: a wait ends at once at its deadline.
class JumpingClock final : public qvl::Clock {
 public:
  int64_t monotonicTicks() const override { return mono_.load(); }
  int64_t wallTicks() const override { return 1'700'000'000'000'000 + mono_.load(); }
  void sleepMicros(int64_t micros) const override { mono_ += micros > 0 ? micros : 0; }
  int waitReadable(std::span<pollfd> fds, int64_t deadline) const override {
    const int ready = ::poll(fds.data(), fds.size(), 0);
    if (ready == 0 && deadline > mono_.load()) mono_.store(deadline);
    return ready;
  }

 private:
  mutable std::atomic<int64_t> mono_{1'000'000'000};
};

// The identity and state files a session writes go to a folder of the fuzzer's own.
void useWorkFolder() {
  static const bool done = [] {
    const std::string& dir = fuzzWorkFolder("m2conn_poll");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    static JumpingClock clock;
    qvl::setClock(&clock);
    return true;
  }();
  (void)done;
}

JsonHash* body() {
  auto* b = new JsonHash;
  b->add("channel", "c");
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  useWorkFolder();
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
  conn.askForSession();
  if (conn.waiting() != 5) std::abort();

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
  if (answers > 3 || conn.waiting() + static_cast<size_t>(answers) > 5) std::abort();
  conn.close();
  return 0;
}
