// The agent's FIFO reader over a pipe in the test's folder: lines become
// messages of the dispatch thread "m2mh" (whose queue no thread empties
// here), and "reconnect" restarts the real client's connection to a test
// manager when a session is up or the request is forced.
#include "map2/client/M2FifoReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2MsgHandler.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

using cacheupdatetest::QueuedMessages;
using clienttest::eventually;

const char kPassPhraseM2FifoReader[] = "fifo reader test pass phrase";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class M2FifoReaderTest : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    startClient(kPassPhraseM2FifoReader);
    QueuedMessages::take(dispatcher);
    path = folder.dir.path() + "/agent-fifo";
    reader = std::make_unique<M2FifoReader>("agent-fifo", path);
    reader->run();
    ASSERT_TRUE(eventually([&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }));
    // Blocks until the reader has its end open.
    writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
  }
  void TearDown() override {
    if (writer >= 0) ::close(writer);
    reader.reset();
    dropClient();
    QueuedMessages::take(dispatcher);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The messages queued for "m2mh", as the JSON model writes them, taken.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& m : QueuedMessages::take(dispatcher)) out.push_back(m->toString());
    return out;
  }

  // Whether a "reconnect" was queued for "m2mh" (a session queues messages of its own).
  bool reconnectQueued() {
    for (const auto& m : QueuedMessages::take(dispatcher))
      if (m->getMessageName() == "reconnect") return true;
    return false;
  }

  M2MsgHandler& dispatcher = *M2MsgHandler::getInstance();
  std::string path;
  std::unique_ptr<M2FifoReader> reader;
  int writer = -1;
};

TEST_F(M2FifoReaderTest, TheAgentsReaderIsMadeButNotStarted) {
  M2FifoReader* agents = M2FifoReader::getInstance();
  ASSERT_NE(agents, nullptr);
  EXPECT_EQ(M2FifoReader::getInstance(), agents);
  EXPECT_FALSE(exists(DeviceUtils::getRunPath("vnm2-fifo"))) << "nothing creates or reads vnm2-fifo";
}

TEST_F(M2FifoReaderTest, EachWholeLineReachesTheDispatchThreadUnchangedAndInOrder) {
  const std::string first = R"({"msg":"restart_hip"})";
  const std::string second = R"({"msg":"reload_config","feature":"HipConfig"})";
  // Two lines in one write, and the start of a third.
  send(first + "\n" + second + "\n" + R"({"msg":"check_onl)");
  ASSERT_TRUE(eventually([&] { return QueuedMessages::count(dispatcher) >= 2; }));
  EXPECT_EQ(queued(),
            (std::vector<std::string>{JsonMessage(first).toString(), JsonMessage(second).toString()}));

  // The third waits for its line end; a line that is no JSON is still queued.
  send("ine\"}\nnot json\n");
  ASSERT_TRUE(eventually([&] { return QueuedMessages::count(dispatcher) >= 2; }));
  const auto messages = QueuedMessages::take(dispatcher);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->getMessageName(), "check_online");
  EXPECT_EQ(messages[1]->getMessageName(), "");
  EXPECT_EQ(client->conn().getConnectionState(), M2Connection::DISCONNECTED);
}

TEST_F(M2FifoReaderTest, ReconnectWithoutASessionIsIgnoredUnlessForced) {
  const std::string ignored = "ignoring reconnect request because vnm2 is not connected to MAP";
  send(R"({"msg":"reconnect"})"
       "\n"
       R"({"msg":"reconnect","force":false})"
       "\n");
  ASSERT_TRUE(eventually([&] { return log.count(ignored) == 2; }));
  EXPECT_EQ(client->conn().getConnectionState(), M2Connection::DISCONNECTED);
  EXPECT_FALSE(reconnectQueued()) << "handled by the reader, not queued";

  send(R"({"msg":"reconnect","force":true})"
       "\n");
  ASSERT_TRUE(client->waitSessions(1));
  EXPECT_EQ(log.count(ignored), 2);
  EXPECT_FALSE(reconnectQueued());
}

TEST_F(M2FifoReaderTest, ReconnectWithASessionStartsANewOne) {
  client->conn().connect();
  ASSERT_TRUE(client->waitSessions(1));
  send(R"({"msg":"reconnect"})"
       "\n");
  ASSERT_TRUE(client->waitSessions(2));
  EXPECT_NE(mgr->waitForConnection(1), nullptr) << "a second connection";
  EXPECT_EQ(mgr->sessions().size(), 2u);
  EXPECT_FALSE(log.has("ignoring reconnect request"));
  EXPECT_FALSE(reconnectQueued());
}

}  // namespace
