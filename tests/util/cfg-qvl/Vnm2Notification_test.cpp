// Reports to the agent as JSON-RPC notifications over the real local server
// of the current profile: nothing before the server's socket exists (and
// the next call tries again), and a server that restarted is reached again
// within the same call.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentSocket.h"
#include "Background.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::runInPrivateMounts;
using velomar::test::waitFor;

// The params of each "t.report" the servers received, in order.
struct Received {
  std::mutex mutex;
  std::vector<std::string> params;
  size_t count() {
    std::lock_guard lock(mutex);
    return params.size();
  }
};

TEST(Vnm2Notification, NoServerYetThenSentThenResentAfterARestart) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::useProfile();
    EXPECT_FALSE(HipConfigPlugin::sendVnm2Notification("t.report", R"({"data":"AA=="})"))
        << "no socket file yet";

    Received received;
    JsonRpcDispatcher::Binding binding("t.report", [&](JsonRpcMessage* m) {
      std::lock_guard lock(received.mutex);
      received.params.push_back(m->getObjectValue("params") ? m->getObjectValue("params")->toString() : "");
    });
    {
      JsonRpcServer server(plugintest::kAgentSocket);
      ASSERT_TRUE(server.listen());
      ASSERT_TRUE(waitFor(plugintest::agentSocketListening, 30s));
      // The first call found nothing to keep; this one connects.
      EXPECT_TRUE(HipConfigPlugin::sendVnm2Notification("t.report", R"({"data":"AQ=="})"));
      ASSERT_TRUE(waitFor([&] { return received.count() == 1; }, 30s));
      server.shutdownAndWait();
    }
    JsonRpcServer restarted(plugintest::kAgentSocket);
    ASSERT_TRUE(restarted.listen());
    ASSERT_TRUE(waitFor(plugintest::agentSocketListening, 30s));
    // The kept connection went with the old server: one reconnect, one resend.
    EXPECT_TRUE(HipConfigPlugin::sendVnm2Notification("t.report", R"({"data":"Ag=="})"));
    ASSERT_TRUE(waitFor([&] { return received.count() == 2; }, 30s));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.params, (std::vector<std::string>{R"({"data":"AQ=="})", R"({"data":"Ag=="})"}));
    restarted.shutdownAndWait();
  });
}

TEST(Vnm2Notification, ServerGoneForGoodGivesFalse) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::useProfile();
    {
      JsonRpcServer server(plugintest::kAgentSocket);
      ASSERT_TRUE(server.listen());
      ASSERT_TRUE(waitFor(plugintest::agentSocketListening, 30s));
      EXPECT_TRUE(HipConfigPlugin::sendVnm2Notification("t.report", "{}"));
      server.shutdownAndWait();
    }
    ::unlink(plugintest::kAgentSocket);
    EXPECT_FALSE(HipConfigPlugin::sendVnm2Notification("t.report", "{}"));
  });
}

}  // namespace
