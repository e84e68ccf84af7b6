// The test manager as its own program: device files written, listeners
// announced, a session answered and every message printed.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>

#include "Background.h"
#include "TempDir.h"
#include "testmgr/Listener.h"
#include "testmgr/Wire.h"
#include "testmgr_client.h"

using namespace velomar::testmgr;
using velomar::test::BackgroundProcess;
using velomar::test::readFile;
using velomar::test::TempDir;
using velomar::testmgr::selftest::ClientTls;
using velomar::testmgr::selftest::RawClient;

TEST(TestMgrTool, ServesTwoDevicesAndPrintsTheirMessages) {
  TempDir dir("tool");
  dir.write("chan.json", "{\"name\":\"dev\"}");
  BackgroundProcess tool({VELOMAR_TESTMGR_BINARY, "--device", dir.file("dev1") + ":phrase one", "--device",
                          dir.file("dev2"), "--tls", "127.0.0.1:0", "--plain", "[::1]:0", "--channel",
                          "vantor:U:attributes=" + dir.file("chan.json"), "--ready", dir.file("ready.json")},
                         dir.file("out"), dir.file("err"));
  ASSERT_TRUE(velomar::test::waitFor([&] { return !readFile(dir.file("ready.json")).empty(); }, kDefaultWait))
      << readFile(dir.file("err"));
  const Json ready = Json::parse(readFile(dir.file("ready.json")));
  ASSERT_EQ(ready["listeners"].size(), 2u);
  EXPECT_EQ(readFile(dir.file("dev1/keystore_passphrase")), "phrase one\n");
  EXPECT_NE(readFile(dir.file("dev1/device.pem")), readFile(dir.file("dev2/device.pem")));

  // A device with the files the tool wrote gets through TLS and verifies the manager.
  X509* cert = nullptr;
  {
    FILE* f = std::fopen(dir.file("dev1/device.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(dir.file("dev1/device.key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>("phrase one"));
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    Credential device{X509Ptr(cert, X509_free), PkeyPtr(key, EVP_PKEY_free), {}};
    ClientTls tls{&device, dir.file("dev1/ca-certs"), 0};
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", ready["listeners"][0]["port"].get<int>(), &tls));
    ASSERT_TRUE(c.write("new_session 0 {\"uid\":\"U\"}\n"));
    WireReader reader;
    auto reply = reader.feed(c.readLine());
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(c.write("subscribe 1 " + reply[0].sessionId + " {\"channel\":\"vantor:U:attributes\"}\n"));
    reply = reader.feed(c.readLine());
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].json["data"]["name"], "dev");
  }
  EXPECT_TRUE(velomar::test::waitFor(
      [&] { return readFile(dir.file("out")).find("-> 1 status 1 ") != std::string::npos; }, kDefaultWait));
  EXPECT_NE(readFile(dir.file("out")).find("<- 1 new_session 0 {\"uid\":\"U\"}"), std::string::npos);
  ASSERT_TRUE(tool.signal(SIGTERM));
  EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 0);
}

TEST(TestMgrTool, RefusesBadArguments) {
  TempDir dir("tool");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--tls", "127.0.0.1"}, {"--plain", "x:99999"}, {"--bogus"}}) {
    std::vector<std::string> argv{VELOMAR_TESTMGR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    BackgroundProcess tool(argv, dir.file("out"), dir.file("err"));
    EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 2);
  }
}
