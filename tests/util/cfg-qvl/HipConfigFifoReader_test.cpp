// The FIFO reader of configuration lines, which the product never starts:
// started here on a real pipe, fed by the buffered FIFO writer, it queues
// messages for the handler, drops greetings, and answers a line without a
// message name with a greeting to the agent.
#include "util/cfg-qvl/HipConfigFifoReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "Background.h"
#include "PluginTestSupport.h"
#include "TempDir.h"
#include "map2/client/M2MsgHandler.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "vantor-common/msg/BufferedFifoWriter.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using plugintest::QueueTaker;
using velomar::test::TempDir;
using velomar::test::waitFor;

TEST(HipConfigFifoReaderTest, QueuesMessagesDropsGreetingsAndGreetsAfterBadLines) {
  TempDir dir("cfgfifo");
  const std::string path = dir.file("hipconfig-fifo");
  ConfigMsgHandler* handler = ConfigMsgHandler::getInstance();  // not started: its queue shows the lines
  HipConfigFifoReader reader("hipconfig-fifo", path);
  reader.run();
  struct stat st {};
  ASSERT_TRUE(waitFor([&] { return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode); }, 30s));

  GlobalCapture capture;
  BufferedFifoWriter writer(path);
  // Kept until the reader has the pipe open, then written in order.
  writer.sendMessage("{\"msg\":\"hello\",\"source\":\"vnm2\"}\n", true);
  writer.sendMessage("{\"msg\":\"yrd_version\",\"version\":\"1\"}\n", true);
  writer.sendMessage("{\"no_msg\":1}\n", true);
  writer.sendMessage("{\"msg\":\"reset config\"}\n", true);
  ASSERT_TRUE(waitFor(
      [&] {
        writer.flush();
        return writer.pending().empty();
      },
      30s));

  std::vector<std::string> queued;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const std::string& t : QueueTaker::take(*handler)) queued.push_back(t);
        return queued.size() >= 2;
      },
      30s));
  EXPECT_EQ(queued, (std::vector<std::string>{R"({"msg":"yrd_version","version":"1"})",
                                              R"({"msg":"reset config"})"}));
  EXPECT_EQ(QueueTaker::take(*M2MsgHandler::getInstance()),
            std::vector<std::string>{R"({"msg":"hello","source":"hip"})"});
  bool warned = false;
  for (const CapturedLine& line : capture.snapshot())
    warned |=
        line.content.find("Bad JSON received on HipConfigFifoReader. Re-sending hello") != std::string::npos;
  EXPECT_TRUE(warned);
  reader.shutDown();
}

}  // namespace
