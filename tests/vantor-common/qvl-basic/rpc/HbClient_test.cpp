/*
 * Checks the datagrams a heartbeat client sends by binding a socket in a temporary folder as the
 * monitor and comparing each text with its closing NUL. The service name and the sending socket
 * are static in HbClient, so tests call init first and the fixture tears that state down
 * afterwards. No test waits for a heartbeat to fall due: the probe moves the time of the last send
 * instead.
 */
#include "vantor-common/qvl-basic/rpc/HbClient.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "UdpTestSupport.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"

namespace {

using udptest::TestSocket;

// A datagram text with its terminating NUL byte.
std::string z(const std::string& text) {
  // Appends a char, since the literal "\0" would count as an empty C string and add nothing.
  return text + '\0';
}

// Reaches the time of the last registration, so a test need not wait.
struct ProbeClient : HbClient {
  using HbClient::HbClient;
  // A negative value puts the last send in the future, as after a clock set back.
  void sentSecondsAgo(long seconds) { lastSent = static_cast<int64_t>(std::time(nullptr)) - seconds; }
};

class HbClientTest : public ::testing::Test {
 protected:
  HbClientTest() : monitor(SockAddr(std::string("unix://" + dir.file("monitor")))) {}
  ~HbClientTest() override { HbClient::tearDown(); }

  std::string next() {
    std::string got;
    EXPECT_TRUE(monitor.receive(got));
    return got;
  }
  bool nothingSent() {
    std::string got;
    return !monitor.receive(got, 100);
  }
  void init() {
    ASSERT_TRUE(monitor.ok());
    ASSERT_TRUE(HbClient::init("svc", monitor.address()));
    // init itself sends this text; left unread, it would be what the next call to next() returns.
    EXPECT_EQ(next(), z("unregister\nsvc/*\n"));
  }

  // Must stay declared before monitor, whose constructor takes its address from this folder.
  velomar::test::TempDir dir{"hb"};
  TestSocket monitor;
};

TEST_F(HbClientTest, RegistrationTexts) {
  init();
  ProbeClient client;
  client.configure("main", 30);
  EXPECT_EQ(next(), z("register\n{\"service\":\"svc\",\"thread\":\"main\",\"rate\":\"30\"}"));
  client.suspendHeartbeats();
  EXPECT_EQ(next(), z("suspend\nsvc/main\n"));
  client.resumeHeartbeats();
  EXPECT_EQ(next(), z("resume\nsvc/main\n"));
  client.unregisterClient();
  EXPECT_EQ(next(), z("unregister\nsvc/main\n"));
  HbClient::tearDown();
  EXPECT_EQ(next(), z("unregister\nsvc/*\n"));
  EXPECT_FALSE(HbClient::isConfigured());
}

TEST_F(HbClientTest, NamesCannotBreakTheJson) {
  init();
  ProbeClient client;
  client.configure("a\",\"rate\":\"1", 5);
  // The quotes in the name come out escaped, so the text stays inside "thread" and the real rate
  // is still 5.
  const std::string want =
      "register\n{\"service\":\"svc\",\"thread\":\"a\\\",\\\"rate\\\":\\\"1\",\"rate\":\"5\"}";
  EXPECT_EQ(next(), z(want));
}

struct DueCase {
  long ago;
  bool sent;
};

TEST_F(HbClientTest, HeartbeatAfterThreeQuartersOfTheRate) {
  init();
  ProbeClient client;
  client.configure("main", 30);
  next();
  // Three quarters of 30 is 22.5: 22 whole seconds are too few, 23 are enough. A last send 100
  // seconds ahead counts as due too.
  const DueCase cases[] = {{0, false}, {20, false}, {22, false}, {23, true}, {100, true}, {-100, true}};
  for (const DueCase& c : cases) {
    client.sentSecondsAgo(c.ago);
    EXPECT_EQ(client.heartBeat(), c.sent) << c.ago;
    if (c.sent) {
      EXPECT_EQ(next(), z("svc/main 30")) << c.ago;
      EXPECT_FALSE(client.heartBeat()) << "just sent";
    } else {
      EXPECT_TRUE(nothingSent()) << c.ago;
    }
  }
}

TEST_F(HbClientTest, NothingToDo) {
  EXPECT_FALSE(HbClient::unregisterService("svc")) << "before init";
  ProbeClient unconfigured("main", 30);
  unconfigured.sentSecondsAgo(100);
  // True although nothing goes out, so the result alone does not prove a send.
  EXPECT_TRUE(unconfigured.heartBeat());
  EXPECT_TRUE(nothingSent());
  init();
  ProbeClient noRate;
  noRate.sentSecondsAgo(100);
  EXPECT_TRUE(noRate.heartBeat());
  EXPECT_TRUE(nothingSent());
}

TEST_F(HbClientTest, FailedSends) {
  init();
  ProbeClient client;
  client.configure("main", 30);
  next();
  GlobalCapture capture;
  device_test::traceVncommon();
  // Nothing is bound at this path, so sends fail from here on.
  HbClient::udpSock.setAddr(SockAddr(std::string("unix://" + dir.file("gone"))));
  client.sentSecondsAgo(100);
  EXPECT_FALSE(client.heartBeat());
  EXPECT_FALSE(HbClient::unregisterService("svc"));
  client.registerClient();
  EXPECT_NE(device_test::findLine(capture.lines, "HbClient::registerClient() send failed"), nullptr);
  EXPECT_FALSE(client.heartBeat()) << "a registration counts as sent, even when it failed";
}

}  // namespace
