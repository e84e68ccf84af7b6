// Start and stop of the plug-in's handler thread and the path of the agent's
// lines to it: one "plugin-mh" however often it is started, a greeting for
// the agent at each start, lines lost before the handler exists, handled in
// order afterwards (also from several threads), and queued unhandled once
// the plug-in has closed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "PluginTestSupport.h"
#include "Subprocess.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using namespace std::chrono_literals;
using plugintest::QueueTaker;
using velomar::test::waitFor;

constexpr auto kBound = 30s;

int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    count += text == name;
  }
  closedir(dir);
  return count;
}

// The "yrd_version" values that "plugin-mh" handled, in handling order.
std::vector<std::string> handledVersions(GlobalCapture& capture) {
  std::vector<std::string> out;
  for (const CapturedLine& line : capture.snapshot()) {
    if (line.source != "plugin" || line.level != QVL_LOGLEVEL_DEBUG) continue;
    const size_t at = line.content.find(R"("version":")");
    if (line.content.find("yrd_version") == std::string::npos || at == std::string::npos) continue;
    const size_t start = at + 11;
    out.push_back(line.content.substr(start, line.content.find('"', start) - start));
  }
  return out;
}

class PluginThread : public testing::Test {
 protected:
  void SetUp() override {
    HipConfigPlugin::getInstance();  // sets the logger up before the capture
    BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_DEBUG);
    // Earlier cases of this process leave their lines to the agent queued.
    QueueTaker::take(*M2MsgHandler::getInstance());
  }
  void TearDown() override {
    hipcfg_close();
    BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_DEFAULT);
  }
};

TEST_F(PluginThread, StartedTwiceOneThreadTwoGreetings) {
  hipcfg_start();
  hipcfg_start();
  ASSERT_TRUE(waitFor([] { return threadsNamed("plugin-mh") >= 1; }, kBound));
  EXPECT_EQ(threadsNamed("plugin-mh"), 1);
  // The agent's dispatcher does not run here: its queue shows the greetings.
  const std::vector<std::string> greetings = QueueTaker::take(*M2MsgHandler::getInstance());
  EXPECT_EQ(greetings, std::vector<std::string>(2, R"({"msg":"hello","source":"hip"})"));

  EXPECT_EQ(hipcfg_close(), 0);
  EXPECT_EQ(threadsNamed("plugin-mh"), 0) << "joined by the close";
  EXPECT_EQ(hipcfg_close(), 0) << "a second close has nothing to stop";
}

TEST_F(PluginThread, CloseWithoutStartDoesNothing) {
  EXPECT_EQ(hipcfg_close(), 0);
  EXPECT_EQ(hipcfg_close(), 0);
  EXPECT_EQ(threadsNamed("plugin-mh"), 0);
}

TEST_F(PluginThread, LinesBeforeTheHandlerAreLostLaterOnesHandledInOrder) {
  // Only a process that has not made the handler yet can lose a line.
  if (velomar::test::rerunAlone()) return;
  GlobalCapture capture;
  HipConfigFifoWriter* writer = HipConfigFifoWriter::getInstance();
  writer->yrdVersion("early");  // no handler yet: lost without a trace
  hipcfg_start();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([writer, t] {
      for (int i = 0; i < kEach; ++i) writer->yrdVersion(std::to_string(t) + "-" + std::to_string(i));
    });
  for (std::thread& s : senders) s.join();
  ASSERT_TRUE(waitFor([&] { return handledVersions(capture).size() == kThreads * kEach; }, kBound))
      << handledVersions(capture).size();

  std::map<int, int> next;
  for (const std::string& v : handledVersions(capture)) {
    ASSERT_NE(v, "early");
    const int thread = std::stoi(v.substr(0, v.find('-')));
    const int index = std::stoi(v.substr(v.find('-') + 1));
    EXPECT_EQ(index, next[thread]) << "thread " << thread << " out of order";
    next[thread] = index + 1;
  }
}

TEST_F(PluginThread, AfterCloseLinesQueueUnhandled) {
  GlobalCapture capture;
  hipcfg_start();
  HipConfigFifoWriter::getInstance()->yrdVersion("before");
  ASSERT_TRUE(waitFor([&] { return handledVersions(capture).size() == 1; }, kBound));
  EXPECT_EQ(hipcfg_close(), 0);

  HipConfigFifoWriter::getInstance()->yrdVersion("after");
  EXPECT_EQ(QueueTaker::take(*ConfigMsgHandler::getInstance()),
            std::vector<std::string>{R"({"msg":"yrd_version","version":"after"})"});
  EXPECT_EQ(handledVersions(capture), std::vector<std::string>{"before"});
}

TEST_F(PluginThread, CloseShutsTheLocalServerDown) {
  // The process's server is made once and stays shut down: not in a process
  // whose later cases make their own.
  if (velomar::test::rerunAlone()) return;
  char dir[] = "/tmp/plugin-rpc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/velomar.sock";
  JsonRpcServer::initialize(path, true);
  JsonRpcServer* server = JsonRpcServer::get_instance();
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->isShutdown());
  EXPECT_EQ(hipcfg_close(), 0);
  EXPECT_TRUE(server->isShutdown());
  server->shutdownAndWait();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
