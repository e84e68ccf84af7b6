// The test manager as its own program: device files written, listeners
// announced, a session answered and every message printed.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "Background.h"
#include "Subprocess.h"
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
using namespace std::chrono_literals;

TEST(TestMgrTool, ServesTwoDevicesAndPrintsTheirMessages) {
  TempDir dir("tool");
  dir.write("chan.json", "{\"name\":\"dev\"}");
  // A device is given as a folder, with an optional passphrase after a colon. Port 0 lets the
  // system choose a free port, so the real ones must be read from the ready file.
  BackgroundProcess tool({VELOMAR_TESTMGR_BINARY, "--device", dir.file("dev1") + ":phrase one", "--device",
                          dir.file("dev2"), "--tls", "127.0.0.1:0", "--plain", "[::1]:0", "--channel",
                          "vantor:U:attributes=" + dir.file("chan.json"), "--ready", dir.file("ready.json")},
                         dir.file("out"), dir.file("err"));
  // The ready file having content is the sign that the tool is up; if it never comes, the tool's
  // error output explains why.
  ASSERT_TRUE(velomar::test::waitFor([&] { return !readFile(dir.file("ready.json")).empty(); }, kDefaultWait))
      << readFile(dir.file("err"));
  const Json ready = Json::parse(readFile(dir.file("ready.json")));
  // Listeners are listed in the order of the arguments, so entry 0 is the TLS one used below.
  ASSERT_EQ(ready["listeners"].size(), 2u);
  EXPECT_EQ(readFile(dir.file("dev1/keystore_passphrase")), "phrase one\n");
  // Devices served by one manager must not share a certificate.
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
    // With no callback, OpenSSL takes the last argument as the passphrase itself, a NUL-terminated
    // string. It has to be the one given to --device for this folder.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>("phrase one"));
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    // Takes over the certificate and the key read above and frees both at the end of the block, so
    // they must not be freed by hand.
    Credential device{X509Ptr(cert, X509_free), PkeyPtr(key, EVP_PKEY_free), {}};
    ClientTls tls{&device, dir.file("dev1/ca-certs"), 0};
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", ready["listeners"][0]["port"].get<int>(), &tls));
    ASSERT_TRUE(c.write("new_session 0 {\"uid\":\"U\"}\n"));
    // One reader serves the whole connection, and its result is checked for exactly one message
    // before reply[0] is used.
    WireReader reader;
    auto reply = reader.feed(c.readLine());
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(c.write("subscribe 1 " + reply[0].sessionId + " {\"channel\":\"vantor:U:attributes\"}\n"));
    reply = reader.feed(c.readLine());
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].json["data"]["name"], "dev");
  }
  // The output file is written by another process and may lag behind the reply the client has
  // read, hence the wait. "->" marks what the manager sent and "<-" what it received; the number
  // after the verb is the message id.
  EXPECT_TRUE(velomar::test::waitFor(
      [&] { return readFile(dir.file("out")).find("-> 1 status 1 ") != std::string::npos; }, kDefaultWait));
  EXPECT_NE(readFile(dir.file("out")).find("<- 1 new_session 0 {\"uid\":\"U\"}"), std::string::npos);
  ASSERT_TRUE(tool.signal(SIGTERM));
  // SIGTERM is an orderly stop: the tool must exit by itself with 0 rather than die of the signal.
  EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 0);
}

// With --web the TLS listener also answers web requests: the device's
// certificate is granted the file's content, a client without one is not.
TEST(TestMgrTool, TheWebInterfaceAnswersTheDevicesCertificateOnly) {
  TempDir dir("toolweb");
  const std::string page = dir.write("version.json", "{\"version\":\"9.9.9\"}");
  // --web maps a request path to the file whose content answers it.
  BackgroundProcess tool({VELOMAR_TESTMGR_BINARY, "--device", dir.file("dev") + ":phrase", "--tls",
                          "127.0.0.1:0", "--web", "/version=" + page, "--ready", dir.file("ready.json")},
                         dir.file("out"), dir.file("err"));
  ASSERT_TRUE(velomar::test::waitFor([&] { return !readFile(dir.file("ready.json")).empty(); }, kDefaultWait))
      << readFile(dir.file("err"));
  const int port = Json::parse(readFile(dir.file("ready.json")))["listeners"][0]["port"].get<int>();
  FILE* f = std::fopen(dir.file("dev/device.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(dir.file("dev/device.key").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>("phrase"));
  std::fclose(f);
  // Checked before the credential takes the two over, since a null key or certificate would make
  // the first round look like the one without a certificate.
  ASSERT_TRUE(cert != nullptr && key != nullptr);
  Credential device{X509Ptr(cert, X509_free), PkeyPtr(key, EVP_PKEY_free), {}};
  // The TLS connection must succeed in both rounds; the client without a certificate is turned
  // away only by the HTTP answer, 401 instead of 200.
  for (const bool withCert : {true, false}) {
    SCOPED_TRACE(withCert);
    ClientTls tls{withCert ? &device : nullptr, dir.file("dev/ca-certs"), 0};
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port, &tls));
    // The empty line ends the request headers; without it the manager would still be waiting for
    // more.
    ASSERT_TRUE(c.write("GET /version HTTP/1.1\r\nHost: manager\r\n\r\n"));
    EXPECT_EQ(c.readLine(), withCert ? "HTTP/1.1 200 Status\r\n" : "HTTP/1.1 401 Status\r\n");
  }
  ASSERT_TRUE(tool.signal(SIGTERM));
  EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 0);
}

TEST(TestMgrTool, RefusesBadArguments) {
  TempDir dir("tool");
  // In turn: no arguments at all, an address without a port, a port above 65535, an unknown
  // option, and a web path without its leading slash.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--tls", "127.0.0.1"},
                                               {"--plain", "x:99999"},
                                               {"--bogus"},
                                               {"--tls", "127.0.0.1:0", "--web", "version=x"}}) {
    std::vector<std::string> argv{VELOMAR_TESTMGR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    BackgroundProcess tool(argv, dir.file("out"), dir.file("err"));
    // Exit code 2 stands for arguments that cannot be used; a site that cannot be set up ends with
    // 1 instead.
    EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 2);
  }
}

namespace {

// The reply to one request on a plain client of the tool.
WireMessage request(RawClient& c, WireReader& reader, const std::string& line) {
  // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(c.write(line + "\n"));
  // Takes the next line as the reply, so a pushed update still unread on this connection would be
  // mistaken for it. Read pushes before calling this again.
  auto reply = reader.feed(c.readLine());
  EXPECT_EQ(reply.size(), 1u) << line;
  return reply.empty() ? WireMessage{} : reply[0];
}

}  // namespace

TEST(TestMgrTool, SiteServesItsDevicesAndTheControlSocketChangesChannels) {
  TempDir dir("site");
  // Two devices with different peer ids and addresses, so that a value from the wrong one shows in
  // the checks.
  const std::string site = dir.write("site.json", R"({"devices": [
        {"name": "a", "folder": ")" + dir.file("a") + R"(", "device_id": "dev-a", "underlay": "192.0.2.1",
         "host": "10.9.0.1", "peer_id": 21},
        {"name": "b", "folder": ")" + dir.file("b") + R"(", "device_id": "dev-b", "underlay": "192.0.2.2",
         "host": "10.9.0.2", "peer_id": 22}]})");
  const std::string control = dir.file("control");
  BackgroundProcess tool({VELOMAR_TESTMGR_BINARY, "--tls", "127.0.0.1:0", "--plain", "127.0.0.1:0", "--site",
                          site, "--control", control, "--ready", dir.file("ready.json")},
                         dir.file("out"), dir.file("err"));
  ASSERT_TRUE(velomar::test::waitFor([&] { return !readFile(dir.file("ready.json")).empty(); }, 60s))
      << readFile(dir.file("err"));
  const Json ready = Json::parse(readFile(dir.file("ready.json")));
  const std::string uidA = ready["devices"]["a"]["uid"];
  const std::string hitB = ready["devices"]["b"]["hit"];
  // The uid ends in '#' and the device_id. If the '#' were missing, substr would throw and fail
  // the test.
  EXPECT_EQ(uidA.substr(uidA.find('#')), "#dev-a");
  EXPECT_NE(hitB, ready["devices"]["a"]["hit"].get<std::string>());

  // Each device's profile names it and its manager: the site's TLS listener.
  const std::string profile = dir.file("a/qvl/profiles/default/");
  EXPECT_EQ(readFile(profile + "device_id"), "dev-a\n");
  // The address holds the port really bound for ":0", the same one the ready file reports.
  EXPECT_EQ(readFile(profile + "mapconfig.static"),
            "map_uri=https://127.0.0.1:" + std::to_string(ready["listeners"][0]["port"].get<int>()) + "\n");
  EXPECT_EQ(readFile(dir.file("a/qvl/profiles/.current")), "default\n");
  EXPECT_FALSE(readFile(profile + "device.pem").empty());

  RawClient c;
  // Entry 1 is the plain listener, second on the command line, so this client needs no
  // certificate.
  ASSERT_TRUE(c.connect("127.0.0.1", ready["listeners"][1]["port"].get<int>()));
  WireReader reader;
  const std::string session = request(c, reader, "new_session 0 {\"uid\":\"" + uidA + "\"}").sessionId;
  // Gives the channel's data as a copy, which outlives the temporary reply. Data missing from a
  // refused reply comes back as null, so a refusal has to be tested on the reply itself, as for
  // request 7.
  const auto subscribe = [&](int id, const std::string& channel) {
    return request(c, reader,
                   "subscribe " + std::to_string(id) + " " + session + " {\"channel\":\"" + channel + "\"}")
        .json["data"];
  };
  // The other device as a peer: its HIT, its real underlay address, enabled.
  const Json peerB = subscribe(1, "peer:22:attributes");
  EXPECT_EQ(peerB["hit"], hitB);
  EXPECT_EQ(peerB["underlay_ips"][0]["ip"], "192.0.2.2");
  EXPECT_EQ(peerB["enabled"], true);
  // The own host in group 1, both hosts in group 2, a policy joining them on overlay 1.
  EXPECT_EQ(subscribe(2, "vantor:" + uidA + ":devices")["d1"]["ip"], "10.9.0.1/32");
  // This subscription also makes the connection a receiver of the group's updates, which the push
  // further down relies on.
  const Json group = subscribe(3, "device_group:2:attributes");
  EXPECT_EQ(group["m1"]["ip"], "10.9.0.1/32");
  EXPECT_EQ(group["m2"]["ip"], "10.9.0.2/32");
  EXPECT_EQ(group["m2"]["peer_id"], 22);
  EXPECT_EQ(subscribe(4, "vantor:" + uidA + ":policy")["p1"]["overlay"], 1);
  EXPECT_EQ(subscribe(5, "overlay:1:attributes")["enabled"], true);
  // The overlay MTU a manager sets, when the site names none.
  const Json own = subscribe(9, "vantor:" + uidA + ":attributes");
  // Fatal, because the next check looks inside this member of a const object, where a missing key
  // must not be indexed.
  ASSERT_TRUE(own.contains("advanced_networking")) << own.dump();
  EXPECT_EQ(own["advanced_networking"]["overlay_mtu"], 1400) << own.dump();
  EXPECT_EQ(own["peer_id"], 21);

  // "update" reaches the subscriber; "set" and "remove" change what the next subscribe gets.
  const auto send = [&](const std::string& line) {
    // Runs the same program a second time as a client of the control socket: it passes on one
    // line, prints the answer and turns it into an exit code.
    return velomar::test::run({VELOMAR_TESTMGR_BINARY, "--send", control, line});
  };
  // A null member in an update asks for that member to be removed.
  velomar::test::RunResult r = send(R"(update device_group:2:attributes {"m2": null})");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  // Read before the next request, since request() would otherwise take this pushed line for its
  // reply.
  auto pushed = reader.feed(c.readLine());
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].verb, "update");
  EXPECT_EQ(pushed[0].json["channel"], "device_group:2:attributes");
  // The subscriber is sent the null itself, so that it can tell a removed member from one left
  // unchanged.
  EXPECT_TRUE(pushed[0].json["data"]["m2"].is_null());
  EXPECT_EQ(send(R"(set vantor:)" + uidA + R"(:policy {"p2": {"overlay": 2}})").exitCode, 0);
  // "set" replaces the channel instead of merging: p1, present in request 4, is gone. The reply
  // being the next line also shows that no update was pushed to this subscriber.
  EXPECT_EQ(subscribe(6, "vantor:" + uidA + ":policy"), Json({{"p2", {{"overlay", 2}}}}));
  EXPECT_EQ(send("remove peer:22:attributes").exitCode, 0);
  // Uses request() directly, because subscribe() would return null both for missing data and for
  // data that is null.
  EXPECT_FALSE(request(c, reader, "subscribe 7 " + session + " {\"channel\":\"peer:22:attributes\"}")
                   .json.contains("data"));

  // Lines it cannot act on change nothing and say why.
  for (const std::string& line :
       {std::string("bogus peer:21:attributes {}"), std::string("set"),
        std::string("set peer:21:attributes not json"), std::string("update peer:21:attributes [1]")}) {
    r = send(line);
    EXPECT_EQ(r.exitCode, 1) << line;
    // rfind with position 0 matches only at the start, so the answer must begin with "error: ".
    EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << line << ": " << r.out;
  }
  // Three of the refused lines named this channel; its address is still the one from the site
  // file.
  EXPECT_EQ(subscribe(8, "peer:21:attributes")["underlay_ips"][0]["ip"], "192.0.2.1");

  ASSERT_TRUE(tool.signal(SIGTERM));
  EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 0);
  // The tool removes its socket file when it stops, so the send below finds nobody and must fail.
  EXPECT_FALSE(std::filesystem::exists(control));
  EXPECT_EQ(send("remove x").exitCode, 1);
}

TEST(TestMgrTool, RefusesASiteItCannotSetUp) {
  TempDir dir("badsite");
  // Builds one device entry. The peer id is inserted as bare text to become a JSON number, and an
  // empty string leaves the member out.
  const auto device = [&](const std::string& name, const std::string& peerId) {
    return R"({"name": ")" + name + R"(", "folder": ")" + dir.file(name) + R"(", "device_id": "id-)" + name +
           R"(", "underlay": "192.0.2.1", "host": "10.9.0.1")" +
           (peerId.empty() ? "" : ", \"peer_id\": " + peerId) + "}";
  };
  // Valid in itself, so in the last case the missing TLS listener is the only thing left to
  // refuse.
  const std::string good = dir.write("good.json", R"({"devices": [)" + device("a", "21") + "]}");
  // The default listeners suit a correct site; a case overrides them only when the listeners are
  // what is wrong.
  struct Case {
    std::string what, site;
    std::vector<std::string> listeners{"--tls", "127.0.0.1:0"};
  };
  // The entries are evaluated in order, and the files are written while the list is built. The
  // case with both a folder and a public key creates key.pub holding "x", which the case after it
  // uses as its file without a key, so those two must stay in this order.
  for (const Case& c : std::vector<Case>{
           {"no file", dir.file("missing.json")},
           {"no devices", dir.write("empty.json", R"({"devices": []})")},
           {"no peer id", dir.write("nopeer.json", R"({"devices": [)" + device("a", "") + "]}")},
           {"a repeated peer id",
            dir.write("twice.json", R"({"devices": [)" + device("a", "21") + "," + device("b", "21") + "]}")},
           {"an overlay MTU below 1280",
            dir.write("mtu.json", R"({"overlay_mtu": 1279, "devices": [)" + device("a", "21") + "]}")},
           {"an overlay MTU that is no number",
            dir.write("mtutext.json", R"({"overlay_mtu": "1400", "devices": [)" + device("a", "21") + "]}")},
           {"both a folder and a public key",
            dir.write("both.json", R"({"devices": [{"name": "a", "folder": ")" + dir.file("a") +
                                       R"(", "public_key": ")" + dir.write("key.pub", "x") +
                                       R"(", "device_id": "x", "underlay": "192.0.2.1", "host": "10.9.0.1",
                                       "peer_id": 21}]})")},
           {"a public key file without a key",
            dir.write("nokey.json", R"({"devices": [{"name": "a", "public_key": ")" + dir.file("key.pub") +
                                        R"(", "device_id": "x", "underlay": "192.0.2.1", "host": "10.9.0.1",
                                        "peer_id": 21}]})")},
           {"no TLS listener", good, {"--plain", "127.0.0.1:0"}}}) {
    std::vector<std::string> argv{VELOMAR_TESTMGR_BINARY};
    argv.insert(argv.end(), c.listeners.begin(), c.listeners.end());
    argv.insert(argv.end(), {"--site", c.site});
    BackgroundProcess tool(argv, dir.file("out"), dir.file("err"));
    // The arguments themselves are well formed, so the exit code is 1 and not the 2 for bad
    // arguments.
    EXPECT_EQ(tool.wait(60s).exitCode, 1) << c.what;
    EXPECT_FALSE(readFile(dir.file("err")).empty()) << c.what;
  }
}

// Devices of one's own: each made with its own key pair, the manager given
// only the public half, listening without client certificates as a device
// without one needs; the manager's authority and the ready file written
// where asked, a bare name into the working folder.
TEST(TestMgrTool, SiteServesDevicesKnownByTheirPublicKeys) {
  TempDir dir("ownsite");
  for (const std::string& id : {"own-1", "own-2"}) {
    // The private half stays in this folder and is not named in the site file; only the exported
    // public half is.
    ASSERT_TRUE(velomar::test::run({"openssl", "genrsa", "-out", dir.file(id + ".key"), "2048"}).ok());
    ASSERT_TRUE(velomar::test::run({"openssl", "pkey", "-in", dir.file(id + ".key"), "-pubout", "-out",
                                    dir.file(id + ".pub")})
                    .ok());
  }
  // The key files are named relative to the folder the tool is started in. The overlay MTU is an
  // explicit null, which must not be treated like a missing one: that gives 1400 in the other site
  // test.
  dir.write("site.json", R"({"overlay_mtu": null, "devices": [
        {"name": "a", "public_key": "own-1.pub", "device_id": "own-1", "underlay": "192.0.2.1",
         "host": "10.9.0.1", "peer_id": 31},
        {"name": "b", "public_key": "own-2.pub", "device_id": "own-2", "underlay": "192.0.2.2",
         "host": "10.9.0.2", "peer_id": 32}]})");
  // The shell is there only to change the working folder. With exec the tool takes the shell's
  // place, so the signal and the exit code at the end are the tool's own.
  BackgroundProcess tool(
      {"sh", "-c",
       "cd '" + dir.path() + "' && exec '" + VELOMAR_TESTMGR_BINARY +
           "' --zerocert 127.0.0.1:0 --site site.json --authority ca.pem --ready ready.json"},
      dir.file("out"), dir.file("err"));
  // Also stops waiting when the tool has exited, so a failed start is reported at once; the check
  // below then tells the two outcomes apart.
  ASSERT_TRUE(velomar::test::waitFor(
      [&] { return !readFile(dir.file("ready.json")).empty() || !tool.running(); }, 60s));
  ASSERT_FALSE(readFile(dir.file("ready.json")).empty()) << readFile(dir.file("err"));
  const Json ready = Json::parse(readFile(dir.file("ready.json")));
  const std::string uidA = ready["devices"]["a"]["uid"];
  EXPECT_EQ(uidA.substr(uidA.find('#')), "#own-1");
  // Worked out here from the key file alone, so the manager's value is compared with an
  // independent one.
  const std::string hitB = publicKeyCredential(readFile(dir.file("own-2.pub"))).hitText();
  EXPECT_EQ(ready["devices"]["b"]["hit"], hitB);
  // No profile is written for such a device.
  EXPECT_FALSE(std::filesystem::exists(dir.file("qvl")));

  // The authority is the one the manager's certificate comes from: a TLS
  // client that trusts it alone gets through, and the session's device
  // needs no certificate.
  const std::string cas = dir.file("cas");
  std::filesystem::create_directories(cas);
  std::filesystem::copy_file(dir.file("ca.pem"), cas + "/ca.pem");
  // OpenSSL looks up an authority in a folder by a file name made from a hash of its subject;
  // rehash creates those names, without which ca.pem would not be found.
  ASSERT_TRUE(velomar::test::run({"openssl", "rehash", cas}).ok());
  ClientTls tls{nullptr, cas, 0};
  RawClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", ready["listeners"][0]["port"].get<int>(), &tls));
  WireReader reader;
  const std::string session = request(c, reader, "new_session 0 {\"uid\":\"" + uidA + "\"}").sessionId;
  ASSERT_FALSE(session.empty());
  // Returns the whole body and leaves it to the caller to pick "data", as subscribe and get both
  // answer with it.
  const auto ask = [&](int id, const std::string& verb, const std::string& body) {
    return request(c, reader, verb + " " + std::to_string(id) + " " + session + " " + body).json;
  };
  // The other device as a peer, by the HIT of its own key, with no certificate to name.
  const Json peerB = ask(1, "subscribe", R"({"channel":"peer:32:attributes"})")["data"];
  EXPECT_EQ(peerB["hit"], hitB);
  EXPECT_EQ(peerB["underlay_ips"][0]["ip"], "192.0.2.2");
  EXPECT_FALSE(peerB.contains("cert_digest")) << peerB.dump();
  // Its public key, by that HIT.
  const Json key = ask(2, "get", R"({"channel":"public_keys::attributes","key":")" + hitB + "\"}")["data"];
  // The PEM text must come back exactly as it is in the file, including its line ends.
  EXPECT_EQ(key[hitB], readFile(dir.file("own-2.pub")));
  // The site's overlay MTU: null, as a manager without one sends it.
  const Json own = ask(3, "subscribe", R"({"channel":"vantor:)" + uidA + R"(:attributes"})")["data"];
  // Presence is checked first, so that the null below is one the manager sent and not a member
  // left out.
  ASSERT_TRUE(own.contains("advanced_networking") && own["advanced_networking"].contains("overlay_mtu"))
      << own.dump();
  EXPECT_TRUE(own["advanced_networking"]["overlay_mtu"].is_null());

  ASSERT_TRUE(tool.signal(SIGTERM));
  EXPECT_EQ(tool.wait(kDefaultWait).exitCode, 0);
}

// With an authority file the manager keeps its authority and its own key
// beside it ("ca.key"): started again in the same folder it writes the same
// authority and shows the same HIT, so a client that trusts the authority
// it was given before the restart gets through after it. A keys file that
// does not hold them is refused, naming it, and the authority is left as
// it was.
TEST(TestMgrTool, KeepsItsAuthorityAcrossRestarts) {
  TempDir dir("keptca");
  const std::string cas = dir.file("cas");
  // What one run leaves to compare with the next. The port is kept too, since ":0" can give each
  // run a different one.
  struct Started {
    std::string authority, hit;
    int port = 0;
  };
  const auto start = [&](const std::string& name) {
    // A ready file left by the run before would end the wait at once and give the old port.
    std::filesystem::remove(dir.file("ready.json"));
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "cd '" + dir.path() + "' && exec '" + VELOMAR_TESTMGR_BINARY +
                                     "' --zerocert 127.0.0.1:0 --authority ca.pem --ready ready.json"},
        dir.file(name + ".out"), dir.file(name + ".err"));
  };
  // Opens a session trusting only the authority in the cas folder, and returns its id. A failed
  // connection gives an empty string, so the caller's check for a session covers the TLS handshake
  // as well.
  const auto session = [&](const Started& s) {
    ClientTls tls{nullptr, cas, 0};
    RawClient c;
    if (!c.connect("127.0.0.1", s.port, &tls)) return std::string();
    WireReader reader;
    return request(c, reader, "new_session 0 {\"uid\":\"U\"}").sessionId;
  };
  std::vector<Started> runs;
  for (const std::string& name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto tool = start(name);
    ASSERT_TRUE(velomar::test::waitFor(
        [&] { return !readFile(dir.file("ready.json")).empty() || !tool->running(); }, 60s));
    ASSERT_FALSE(readFile(dir.file("ready.json")).empty()) << readFile(dir.file(name + ".err"));
    const Json ready = Json::parse(readFile(dir.file("ready.json")));
    runs.push_back({readFile(dir.file("ca.pem")), ready["manager_hit"].get<std::string>(),
                    ready["listeners"][0]["port"].get<int>()});
    // Copied after the first run only. The second run is then met by a client holding the earlier
    // authority, which is the case under test.
    if (runs.size() == 1) {
      // What an operator does on a device: the authority into its trusted folder.
      std::filesystem::create_directories(cas);
      std::filesystem::copy_file(dir.file("ca.pem"), cas + "/ca.pem");
      ASSERT_TRUE(velomar::test::run({"openssl", "rehash", cas}).ok());
    }
    EXPECT_FALSE(session(runs.back()).empty());
    // The first tool has to be gone before the loop starts the second, so that the second takes
    // its keys from the files.
    ASSERT_TRUE(tool->signal(SIGTERM));
    EXPECT_EQ(tool->wait(kDefaultWait).exitCode, 0);
  }
  EXPECT_FALSE(runs[0].authority.empty());
  EXPECT_EQ(runs[1].authority, runs[0].authority);
  EXPECT_EQ(runs[1].hit, runs[0].hit);
  // Exactly read and write for the owner: the mask keeps all nine permission bits, so a bit set
  // for group or others fails the comparison.
  EXPECT_EQ(std::filesystem::status(dir.file("ca.key")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string keys = readFile(dir.file("ca.key"));
  // Cuts the file at its last PEM block. What comes before it stays intact, leaving a file that
  // reads well but lacks one of the two keys.
  const std::string noManagerKey = keys.substr(0, keys.rfind("-----BEGIN"));
  // An empty file, text that is no key, a file cut in half, and one without its last key. The
  // trace shows the size to tell them apart, for example 0 for the first and 10 for the second.
  for (const std::string& damaged :
       {std::string(), std::string("not a key\n"), keys.substr(0, keys.size() / 2), noManagerKey}) {
    SCOPED_TRACE(damaged.size());
    dir.write("ca.key", damaged);
    auto tool = start("damaged");
    // No signal is sent: the tool has to give up by itself, and not make new keys in place of the
    // damaged ones.
    EXPECT_EQ(tool->wait(60s).exitCode, 1);
    EXPECT_NE(readFile(dir.file("damaged.err")).find("ca.key"), std::string::npos)
        << readFile(dir.file("damaged.err"));
    // A new authority written here would lock out the devices that trust the old one.
    EXPECT_EQ(readFile(dir.file("ca.pem")), runs[0].authority);
  }
}
