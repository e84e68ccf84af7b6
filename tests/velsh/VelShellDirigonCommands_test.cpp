// The manager command: the connection status view from the state and
// settings files, the new manager list through the profile command, the
// connect request to the agent, and the reachability check with the real
// nslookup and curl against a DNS server and an HTTPS server of the test's own.
#include "velsh/VelShellDirigonCommands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DnsTestServer.h"
#include "HttpsTestServer.h"
#include "Netns.h"
#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "RpcShellSupport.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using profilefix::get;
using profilefix::put;

namespace {

// The manual clock's wall time, in seconds since 1970.
constexpr long kNow = 1'700'000'000;

struct StatusFiles {
  const char* mapState;  // null: no such file
  const char* managers;
  const char* dnsSrv;
  const char* vantorConf;
};

void lay(const World& w, const StatusFiles& f) {
  const std::pair<const char*, const char*> files[] = {{"map.state", f.mapState},
                                                       {"mapconfig.static", f.managers},
                                                       {"dns_srv", f.dnsSrv},
                                                       {"vantor.conf", f.vantorConf}};
  for (const auto& [name, text] : files) {
    fs::remove(w.profile + "/" + name);
    if (text != nullptr) put(w.profile + "/" + name, text);
  }
}

std::string summary(World& w) {
  w.out.take();
  dirigon_status_print(w.shell, false);
  return w.out.take();
}

std::string detail(World& w) {
  w.out.take();
  dirigon_status_print(w.shell, true);
  return w.out.take();
}

}  // namespace

TEST(VelShellDirigon, ConnectionAge) {
  struct Case {
    const char* text;
    long now;
    bool ok;
    long age;
  } cases[] = {
      {"1699999995", kNow * 1000000, true, 5000000},
      {"0", 5000000, true, 5000000},
      {"1700000010", kNow * 1000000, true, -10000000},
      {"", kNow * 1000000, false, 0},
      {"soon", kNow * 1000000, false, 0},
      {"-5", kNow * 1000000, false, 0},
      {"12abc", kNow * 1000000, false, 0},
      {" 12", kNow * 1000000, false, 0},
      // Seconds whose microseconds do not fit, and more digits than any long.
      {"9300000000000", kNow * 1000000, false, 0},
      {"99999999999999999999", kNow * 1000000, false, 0},
      {"9223372036854", LONG_MIN + 1, false, 0},
  };
  for (const auto& c : cases) {
    long age = 0;
    EXPECT_EQ(dirigon_connection_age(c.text, c.now, age), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(age, c.age) << c.text;
    }
  }
}

TEST(VelShellDirigon, StatusViewDetail) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    put(w.profile + "/device_id", "DEV-1\n");
    lay(w, {"map.url=https://192.0.2.2:8096\nmap.connected=true\nmap.connected_at=1699999995\n"
            "map.disconnected_mode=true\nmap.disconnected_timeout=30\n",
            "map_uri=https://192.0.2.2:8096\nmap_uri_2=wss://relay.test:443\n",
            "map_uri=https://srv.test:8096\n",
            "http_proxy=http://ops:secret@proxy.test:3128\nhttp_proxy_dns=192.0.2.53\n"});
    EXPECT_EQ(detail(w),
              "Configured Dirigon URL(s): \n"
              "  https://192.0.2.2:8096\n"
              "  wss://relay.test:443\n"
              "\nActive Dirigon URL: https://192.0.2.2:8096\n"
              "\nConnection status: Connected (5 secs)\n"
              "WebSocket relay: (not used)\n"
              "Dirigon DNS SRV: https://srv.test:8096\n"
              "Websocket relay http_proxy: http://ops:<redacted>@proxy.test:3128\n"
              "DNS for http_proxy: 192.0.2.53\n"
              "Disconnected mode: on\n"
              "Reconnect interval (minutes): 30\n"
              "Velomar Device ID: DEV-1\n");

    // In colour the state carries its own colour and the reset.
    w.shell.colorEnabled = true;
    std::string green, reset;
    w.shell.colorStr(lineedit::Color::GREEN, green);
    w.shell.colorStr(lineedit::Color::DEFAULT, reset);
    EXPECT_EQ(summary(w), green + "Connected (5 secs)" + reset + " (https://192.0.2.2:8096)\n");
  });
}

TEST(VelShellDirigon, StatusViewCases) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const char* two = "map_uri=https://192.0.2.2:8096\nmap_uri_2=https://192.0.2.3:8096\n";
    struct Case {
      const char* name;
      StatusFiles files;
      bool withoutModeCapability;
      const char* summary;
      std::vector<std::string> shown;
      std::vector<std::string> absent;
    } cases[] = {
        {"connected a few seconds ago",
         {"map.url=https://192.0.2.1:8096\nmap.connected=true\nmap.connected_at=1699999995\n", nullptr,
          nullptr, nullptr},
         false,
         "Connected (5 secs) (https://192.0.2.1:8096)\n",
         {"Connection status: Connected (5 secs)\n"},
         {}},
        {"two managers, no state file",
         {nullptr, two, nullptr, nullptr},
         false,
         "Disconnected (https://192.0.2.2:8096(2))\n",
         {"\nActive Dirigon URL: (none)\n", "  https://192.0.2.3:8096\n",
          "Connection status: Disconnected\n"},
         {}},
        {"nothing at all",
         {nullptr, nullptr, nullptr, nullptr},
         false,
         "Disconnected (none configured)\n",
         {"Configured Dirigon URL(s): \n  (none)\n\nActive Dirigon URL: (none)\n",
          "WebSocket relay: (not used)\n", "Dirigon DNS SRV: (not used)\n",
          "Websocket relay http_proxy: (not set)\n", "DNS for http_proxy: (not set)\n",
          "Disconnected mode: off\n"},
         {"Reconnect interval"}},
        {"local relay address replaced by the relay",
         {"map.url=https://127.0.0.1:8096\nmap.relay=wss://relay.test:443\n", nullptr, nullptr, nullptr},
         false,
         "Disconnected (wss://relay.test:443)\n",
         {"WebSocket relay: wss://relay.test:443\n"},
         {}},
        {"local relay address without a relay stays",
         {"map.url=https://127.0.0.1:8096\n", nullptr, nullptr, nullptr},
         false,
         "Disconnected (https://127.0.0.1:8096)\n",
         {},
         {}},
        {"connected is not exactly true",
         {"map.url=https://192.0.2.1:8096\nmap.connected=TRUE\n", nullptr, nullptr, nullptr},
         false,
         "Disconnected (https://192.0.2.1:8096)\n",
         {},
         {}},
        {"connection time not a number",
         {"map.url=https://192.0.2.1:8096\nmap.connected=true\nmap.connected_at=soon\n", nullptr, nullptr,
          nullptr},
         false,
         "Connected (https://192.0.2.1:8096)\n",
         {},
         {}},
        {"connection time negative",
         {"map.url=https://192.0.2.1:8096\nmap.connected=true\nmap.connected_at=-5\n", nullptr, nullptr,
          nullptr},
         false,
         "Connected (https://192.0.2.1:8096)\n",
         {},
         {}},
        {"connection time too large for microseconds",
         {"map.url=https://192.0.2.1:8096\nmap.connected=true\nmap.connected_at=9300000000000\n", nullptr,
          nullptr, nullptr},
         false,
         "Connected (https://192.0.2.1:8096)\n",
         {},
         {}},
        {"connection time too large for any number",
         {"map.url=https://192.0.2.1:8096\nmap.connected=true\nmap.connected_at=99999999999999999999999\n",
          nullptr, nullptr, nullptr},
         false,
         "Connected (https://192.0.2.1:8096)\n",
         {},
         {}},
        {"mode off on a device without the capability",
         {"map.url=https://192.0.2.1:8096\nmap.disconnected_mode=false\nmap.disconnected_timeout=30\n",
          nullptr, nullptr, nullptr},
         true,
         "Disconnected (https://192.0.2.1:8096)\n",
         {},
         {"Disconnected mode", "Reconnect interval"}},
        {"mode off with the capability, with its interval",
         {"map.url=https://192.0.2.1:8096\nmap.disconnected_timeout=30\n", nullptr, nullptr, nullptr},
         false,
         "Disconnected (https://192.0.2.1:8096)\n",
         {"Disconnected mode: off\nReconnect interval (minutes): 30\n"},
         {}},
        {"mode on without the capability",
         {"map.url=https://192.0.2.1:8096\nmap.disconnected_mode=true\n", nullptr, nullptr, nullptr},
         true,
         "Disconnected (https://192.0.2.1:8096)\n",
         {"Disconnected mode: on\n"},
         {"Reconnect interval"}},
        {"service record file of another form",
         {nullptr, two, "server=https://srv.test:8096\n", "http_proxy=http://proxy.test:3128\n"},
         false,
         "Disconnected (https://192.0.2.2:8096(2))\n",
         {"Dirigon DNS SRV: (not used)\n", "Websocket relay http_proxy: http://proxy.test:3128\n"},
         {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      DeviceUtils::resetCachedVars();
      if (c.withoutModeCapability) DeviceUtils::removeCapability("disconnected_mode");
      lay(w, c.files);
      EXPECT_EQ(summary(w), c.summary);
      const std::string text = detail(w);
      for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n---\n" << text;
      for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n---\n" << text;
    }
  });
}

TEST(VelShellDirigon, SubcommandWords) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* line;
      bool ok;
      const char* startsWith;  // null: nothing printed
    } cases[] = {
        {"dirigon", true,
         "dirigon :\ndirigon status                    - show Dirigon settings and status\n"},
        {"dirigon bogus", false, nullptr},
        {"dirigon STATUS", false, nullptr},
        {"dirigon status extra words", true, "Configured Dirigon URL(s): \n"},
        {"dirigon set", true,
         "error: the 'dirigon' setting for a profile can be modified but not deleted; see 'help profile'\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      w.out.take();
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      const std::string out = w.out.take();
      if (c.startsWith == nullptr)
        EXPECT_EQ(out, "");
      else
        EXPECT_EQ(out.rfind(c.startsWith, 0), 0u) << out;
    }
  });
}

// The new list goes to the current profile, shown as "profile modify" shows
// it, and no other: not "Lab", which "Lab One" unquoted would name.
TEST(VelShellDirigon, SetWritesTheCurrentProfile) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    put(w.profile + "/profile_name", "Lab One\n");
    put(w.profile + "/mapconfig.static", "map_uri=https://192.0.2.9:8096\n");
    const std::string other = profilefix::makeProfile("other", "Lab", "map_uri=https://198.51.100.1:8096\n");

    w.out.take();
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon set 192.0.2.1 wss://192.0.2.2"));
    const std::string out = w.out.take();
    EXPECT_EQ(get(w.profile + "/mapconfig.static"),
              "map_uri=https://192.0.2.1:8096\nmap_uri_2=wss://192.0.2.2:443\n");
    EXPECT_EQ(get(other + "/mapconfig.static"), "map_uri=https://198.51.100.1:8096\n");
    EXPECT_EQ(out.rfind("Setting Dirigon URL:\n  https://192.0.2.1:8096\n  wss://192.0.2.2:443\n\n"
                        "Profile 2 (active):\n  Name:      Lab One\n",
                        0),
              0u)
        << out;
    EXPECT_NE(
        out.find("\nOK\nConfigured Dirigon URL(s): \n  https://192.0.2.1:8096\n  wss://192.0.2.2:443\n"),
        std::string::npos)
        << out;

    // A second address that does not parse: the first was shown, nothing changes.
    EXPECT_FALSE(w.shell.dispatchCommand("dirigon set 192.0.2.7 bad^host 192.0.2.8"));
    EXPECT_EQ(w.out.take(), "Setting Dirigon URL:\n  https://192.0.2.7:8096\ninvalid URL:bad^host\n");
    EXPECT_EQ(get(w.profile + "/mapconfig.static"),
              "map_uri=https://192.0.2.1:8096\nmap_uri_2=wss://192.0.2.2:443\n");

    // A remote session changes the managers only in dragon mode.
    w.shell.remoteSession = true;
    EXPECT_FALSE(w.shell.dispatchCommand("dirigon set 192.0.2.7"));
    EXPECT_EQ(w.out.take(),
              "error: 'dirigon set' is disabled in this remote session; enable it with 'dragon'\n");
    w.shell.remoteSession = false;

    // Without a current profile, or with one whose folder is gone, there is
    // no profile to write.
    const std::string noProfile =
        "Setting Dirigon URL:\n  https://192.0.2.7:8096\n\n"
        "error: failed to determine current profile name; see 'profile list' command\n";
    put(profilefix::kRoot + ".current", "gone\n");
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon set 192.0.2.7"));
    EXPECT_EQ(w.out.take(), noProfile);
    EXPECT_FALSE(fs::exists(profilefix::kRoot + "gone"));
    fs::remove(profilefix::kRoot + ".current");
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon set 192.0.2.7"));
    EXPECT_EQ(w.out.take(), noProfile);
    EXPECT_EQ(get(w.profile + "/mapconfig.static"),
              "map_uri=https://192.0.2.1:8096\nmap_uri_2=wss://192.0.2.2:443\n");
    EXPECT_EQ(get(other + "/mapconfig.static"), "map_uri=https://198.51.100.1:8096\n");
  });
}

// The current profile is the folder ".current" names, whatever its caption
// says: the README's profile has none, and a caption can name another
// profile (one of two with the same caption, before a list has made them
// unique; another profile's number in the list; blanks the line's words
// lose).
TEST(VelShellDirigon, SetFindsTheCurrentProfileByItsFolder) {
  VELOMAR_REQUIRE_ROOT();
  const std::string others = "map_uri=https://198.51.100.1:8096\n";
  struct Case {
    const char* name;
    const char* caption;       // of the current profile; null: no "profile_name"
    const char* otherCaption;  // of the one other profile; null: none
  } cases[] = {
      {"no name file, as the README makes it", nullptr, nullptr},
      {"no name file beside another profile", nullptr, "Lab"},
      {"the caption of another profile", "Lab", "Lab"},
      {"the number of another profile", "1", "0"},
      {"a caption with two blanks", "Lab  One", "Lab One"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withShell([&](World& w) {
      put(w.profile + "/mapconfig.static", "map_uri=https://192.0.2.9:8096\n");
      if (c.caption != nullptr) put(w.profile + "/profile_name", std::string(c.caption) + "\n");
      std::string current = w.profile;
      std::string other;
      if (c.otherCaption != nullptr) {
        other = profilefix::makeProfile("other", c.otherCaption, others);
        // Of two folders with one caption, the first listed keeps it: the
        // current one is the other.
        std::vector<std::string> order;
        ProfileInfo::profile_folders(order);
        ASSERT_EQ(order.size(), 2u);
        if (c.caption != nullptr && std::string(c.caption) == c.otherCaption && order[0] == "test") {
          std::swap(current, other);
          put(current + "/mapconfig.static", "map_uri=https://192.0.2.9:8096\n");
          put(other + "/mapconfig.static", others);
          put(profilefix::kRoot + ".current", "other\n");
        }
      }

      w.out.take();
      EXPECT_TRUE(w.shell.dispatchCommand("dirigon set 192.0.2.1"));
      const std::string out = w.out.take();
      EXPECT_EQ(get(current + "/mapconfig.static"), "map_uri=https://192.0.2.1:8096\n") << out;
      if (!other.empty()) EXPECT_EQ(get(other + "/mapconfig.static"), others) << out;
      EXPECT_EQ(w.shell.errorsReported, 0) << out;
      // The profile shown is the current one, then "OK".
      EXPECT_NE(out.find(" (active):\n"), std::string::npos) << out;
      EXPECT_NE(out.find("Directory: " + profilefix::kRoot + fs::path(current).filename().string() + "\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("\nOK\n"), std::string::npos) << out;
    });
  }
}

TEST(VelShellDirigon, SyncAsksTheAgentToConnect) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* name;
      std::function<void(velomar::test::TestDaemon&)> serve;
      bool silent;
      const char* startsWith;
    } cases[] = {
        {"answered", [](auto& d) { d.answer("map_control", R"({"connected":false})"); }, false,
         "Dirigon sync (reconnect) started...\n\nConfigured Dirigon URL(s): \n"},
        {"error reply", [](auto& d) { d.fail("map_control", -32000, "not enrolled"); }, false,
         "error: not enrolled (-32000)\n"},
        {"no reply", [](auto& d) { d.silent("map_control"); }, true, "error: failed to receive a response\n"},
    };
    size_t handled = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.serve(*w.daemon);
      w.out.take();
      ++handled;
      const bool ok = c.silent
                          ? w.runPastSilence(handled, [&] { return w.shell.dispatchCommand("dirigon sync"); })
                          : w.shell.dispatchCommand("dirigon sync now");
      EXPECT_TRUE(ok);
      const std::string out = w.out.take();
      EXPECT_EQ(out.rfind(c.startsWith, 0), 0u) << out;
      // Only an accepted request is followed by the status view.
      if (!c.silent) {
        EXPECT_EQ(out.find("Velomar Device ID") != std::string::npos, c.startsWith[0] == 'D');
      }
    }
    const auto sent = w.daemon->requests("map_control");
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) EXPECT_EQ(canonical(r.params), canonical(R"({"command":"connect"})"));
  });
}

namespace {

// A client namespace whose resolver is a DNS server in a second namespace,
// reached over a veth pair; the thread that makes it works inside the client
// namespace until it goes.
struct ResolverWorld {
  velomar::test::TestNetns server{"vdns"}, client{"vdnc"};
  std::string serverIf = velomar::test::uniqueIfName("vds"), clientIf = velomar::test::uniqueIfName("vdc");
  velomar::test::VethPair link{&server, serverIf, &client, clientIf};
  std::unique_ptr<velomar::test::DnsTestServer> dns;
  std::unique_ptr<LXNS::ScopedNamespace> inside;

  ResolverWorld() {
    put("/run/velsh-resolv.conf", "nameserver 10.53.1.1\noptions timeout:1 attempts:1\n");
    if (::mount("/run/velsh-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot lay the resolver file");
    server.ip({"addr", "add", "10.53.1.1/24", "dev", serverIf});
    client.ip({"addr", "add", "10.53.1.2/24", "dev", clientIf});
    client.ip({"link", "set", "lo", "up"});
    dns = std::make_unique<velomar::test::DnsTestServer>(server.name(), "10.53.1.1");
    inside = std::make_unique<LXNS::ScopedNamespace>(client.name(), "velsh test");
  }
  ~ResolverWorld() { inside.reset(); }
};

}  // namespace

// A TCP port on loopback that refuses connections while it is held: bound,
// never listening.
// A TCP socket bound to a free port on loopback, listening or not.
int loopbackSocket(bool listening, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      (listening && ::listen(fd, 4) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot hold a port on loopback");
  }
  port = ntohs(at.sin_port);
  return fd;
}

class ClosedPort {
 public:
  ClosedPort() : fd_(loopbackSocket(false, port_)) {}
  ~ClosedPort() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  uint16_t port_ = 0;  // before fd_: its construction sets it
  int fd_;
};

// A TCP server on loopback that answers each connection with a plain HTTP
// refusal at once, as a manager's port without TLS would.
class NotTlsServer {
 public:
  NotTlsServer() : fd_(loopbackSocket(true, port_)) {
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        constexpr char kRefusal[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        (void)!::write(client, kRefusal, sizeof kRefusal - 1);
        ::close(client);
      }
    });
  }
  ~NotTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  uint16_t port_ = 0;  // before fd_: its construction sets it
  int fd_;
  std::thread thread_;
};

// Names looked up by the real nslookup, managers checked by the real curl
// against loopback HTTPS servers; addresses skip the lookup, "wss://" is
// checked as "https://", other schemes are skipped. A check that fails
// says why: the HTTP code, or the error it met on the way.
TEST(VelShellDirigon, PingLooksUpAndChecksEachManager) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::writableOverlay("/usr/bin");
    fs::remove(VelShellDirigonCommands::kResolvectl);
    ASSERT_TRUE(fs::exists(VelShellDirigonCommands::kNslookup));
    ASSERT_TRUE(fs::exists(VelShellDirigonCommands::kCurl));
    ResolverWorld net;
    using velomar::test::DnsTestServer;
    net.dns->setRule("mgr.test", 1, {DnsTestServer::Reply::Answers, {velomar::test::dnsA("127.0.0.1", 60)}});
    net.dns->setRule("mgr.test", 28, {DnsTestServer::Reply::Answers, {}});
    velomar::test::HttpsTestServer up, down;
    const NotTlsServer plain;
    up.setStatus("/m2_check", 200);
    up.setStatus("/", 200);
    down.setStatus("/m2_check", 503);
    const ClosedPort closed;
    const std::string upPort = std::to_string(up.port()), downPort = std::to_string(down.port());
    const std::string plainPort = plain.port();
    put(w.profile + "/mapconfig.static",
        "map_uri=https://mgr.test:" + upPort + "\nmap_uri_2=https://127.0.0.1:" + downPort +
            "\nmap_uri_3=wss://127.0.0.1:" + upPort +
            "\nmap_uri_4=hip://[fd00::1]\nmap_uri_5=https://nx.test:1\nmap_uri_6=https://127.0.0.1:" +
            closed.port() + "\nmap_uri_7=https://127.0.0.1:" + plainPort + "\n");

    w.out.take();
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
    const std::string out = w.out.take();
    const std::vector<std::string> expected = {
        "Dirigon: mgr.test\n  name lookup (nslookup): OK\n",
        "\nName:\tmgr.test\nAddress: 127.0.0.1\n  TLS connect (curl): OK (https://mgr.test:" + upPort +
            ")\n\n",
        "Dirigon: 127.0.0.1\n  name lookup: (skipping IP address)\n  TLS connect (curl): failed "
        "(https://127.0.0.1:" +
            downPort + ") (HTTP code 503)\n\n",
        "  TLS connect (curl): OK (https://127.0.0.1:" + upPort + ")\n\n",
        "Dirigon: fd00::1\n  name lookup: (skipping IP address)\n  TLS connect (curl): (skipping for "
        "hip://[fd00::1])\n",
        "Dirigon: nx.test\n  name lookup (nslookup): failed\n",
        "  TLS connect (curl): failed (https://nx.test:1) (name not found)\n\n",
        "Dirigon: 127.0.0.1\n  name lookup: (skipping IP address)\n  TLS connect (curl): failed "
        "(https://127.0.0.1:" +
            closed.port() + ") (cannot connect: Connection refused)\n\n",
        "  TLS connect (curl): failed (https://127.0.0.1:" + plainPort + ") (TLS handshake failed)\n",
    };
    size_t at = 0;
    for (const auto& part : expected) {
      const size_t found = out.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing in order: " << part << "\n---\n" << out;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(out.substr(out.size() - 1), "\n");

    // The managers' paths and the header each request carried.
    std::vector<std::string> upPaths;
    for (const auto& r : up.requests()) {
      upPaths.push_back(r.method + " " + r.path);
      EXPECT_NE(r.head.find("\r\nX-QVL-Proxy: true"), std::string::npos) << r.head;
    }
    EXPECT_EQ(upPaths, (std::vector<std::string>{"HEAD /m2_check", "HEAD /"}));
    ASSERT_EQ(down.requests().size(), 1u);
    EXPECT_EQ(down.requests()[0].path, "/m2_check");
    EXPECT_GE(net.dns->queries("mgr.test", 1), 1);
    // For scripts: a manager that failed fails the command (exit 255), and
    // managers that all pass leave it good.
    EXPECT_GT(w.shell.errorsReported, 0);
    const int before = w.shell.errorsReported;
    put(w.profile + "/mapconfig.static", "map_uri=https://127.0.0.1:" + upPort + "\n");
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
    EXPECT_NE(w.out.take().find("TLS connect (curl): OK"), std::string::npos);
    EXPECT_EQ(w.shell.errorsReported, before);
  });
}

// A manager's URL as the check shows it: a password replaced as in the
// support report, the host taken after the user information (after its
// last "@"), control bytes escaped, and an error of curl's named by its
// text.
TEST(VelShellDirigon, PingShowsUrlsWithoutPasswordsOrControlBytes) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::writableOverlay("/usr/bin");
    fs::remove(VelShellDirigonCommands::kResolvectl);
    fs::remove(VelShellDirigonCommands::kNslookup);
    ASSERT_TRUE(fs::exists(VelShellDirigonCommands::kCurl));
    velomar::test::HttpsTestServer up, down;
    up.setStatus("/m2_check", 200);
    down.setStatus("/m2_check", 503);
    const std::string upPort = std::to_string(up.port()), downPort = std::to_string(down.port());
    const std::string skipped = "  name lookup: (skipping IP address)\n";
    const std::string badUrl = " (URL using bad/illegal format or missing URL)\n";
    const struct {
      const char* shape;
      std::string uri;
      std::string printed;
    } cases[] = {
        {"password, failed check", "https://ops:pw-5e1c3a@127.0.0.1:" + downPort,
         "Dirigon: 127.0.0.1\n" + skipped +
             "  TLS connect (curl): failed (https://ops:<redacted>@127.0.0.1:" + downPort +
             ") (HTTP code 503)\n"},
        {"password, passed check", "https://ops:pw-5e1c3a@127.0.0.1:" + upPort,
         "Dirigon: 127.0.0.1\n" + skipped +
             "  TLS connect (curl): OK (https://ops:<redacted>@127.0.0.1:" + upPort + ")\n"},
        {"password holding \":\" and \"@\"", "https://ops:pw:9@x@127.0.0.1:1",
         "Dirigon: 127.0.0.1\n" + skipped +
             "  TLS connect (curl): failed (https://ops:<redacted>@127.0.0.1:1)" + badUrl},
        {"control bytes in the host", "https://mgr\x1b[2J.test\x07:1",
         "Dirigon: mgr\\x1b[2J.test\\x07\n  name lookup: (resolvectl/nslookup not available)\n"
         "  TLS connect (curl): failed (https://mgr\\x1b[2J.test\\x07:1)" +
             badUrl},
        {"control bytes in a skipped URL", "hip://[fd00::1]/\x1b]0;title\x07",
         "Dirigon: fd00::1\n  name lookup: (skipping IP address)\n"
         "  TLS connect (curl): (skipping for hip://[fd00::1]/\\x1b]0;title\\x07)"},
        {"an error without a reason of its own", "foo://127.0.0.1:1",
         "Dirigon: 127.0.0.1\n" + skipped +
             "  TLS connect (curl): failed (foo://127.0.0.1:1) (Unsupported protocol)\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.shape);
      put(w.profile + "/mapconfig.static", "map_uri=" + c.uri + "\n");
      w.out.take();
      EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
      const std::string out = w.out.take();
      EXPECT_EQ(out, c.printed);
      EXPECT_EQ(out.find("pw-5e1c3a"), std::string::npos);
      EXPECT_EQ(out.find("pw:9"), std::string::npos);
    }
  });
}

// The manager's name is in the hosts file only: the check (curl) reaches it
// and gets 200, while the lookup of its name (resolvectl or nslookup, which
// ask the name servers) fails. The lookup's failure fails the command all
// the same: the agent asks the name servers.
TEST(VelShellDirigon, PingFailsWhenOnlyTheNameLookupFails) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::writableOverlay("/usr/bin");
    ResolverWorld net;
    net.dns->setRule("hosts.test", 1, {velomar::test::DnsTestServer::Reply::NxDomain, {}});
    net.dns->setRule("hosts.test", 28, {velomar::test::DnsTestServer::Reply::NxDomain, {}});
    put("/run/velsh-hosts", "127.0.0.1 hosts.test\n");
    ASSERT_EQ(::mount("/run/velsh-hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    velomar::test::HttpsTestServer server;
    server.setStatus("/m2_check", 200);
    const std::string url = "https://hosts.test:" + std::to_string(server.port());
    put(w.profile + "/mapconfig.static", "map_uri=" + url + "\n");
    struct Case {
      const char* tool;
      const char* resolvectl;  // a stand-in's script; null: none (nslookup asks)
    } cases[] = {{"nslookup", nullptr},
                 {"resolvectl", "#!/bin/sh\necho \"$3: resolve call failed: '$3' not found\" >&2\nexit 1\n"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool);
      fs::remove(VelShellDirigonCommands::kResolvectl);
      if (c.resolvectl != nullptr)
        profilefix::putExecutable(VelShellDirigonCommands::kResolvectl, c.resolvectl);
      const int before = w.shell.errorsReported;
      w.out.take();
      EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
      const std::string out = w.out.take();
      EXPECT_NE(out.find(std::string("  name lookup (") + c.tool + "): failed\n"), std::string::npos) << out;
      EXPECT_NE(out.find("  TLS connect (curl): OK (" + url + ")\n"), std::string::npos) << out;
      EXPECT_EQ(w.shell.errorsReported, before + 1) << out;
    }
  });
}

// What each way a check fails is called; a connect that failed names the
// system's error, of the last address tried.
TEST(VelShellDirigon, ACheckThatFailsSaysWhy) {
  const std::string refused =
      "*   Trying [::1]:8096...\n* connect to ::1 port 8096 failed: Network is unreachable\n"
      "*   Trying 127.0.0.1:8096...\n* connect to 127.0.0.1 port 8096 failed: Connection refused\n"
      "* Failed to connect to localhost port 8096 after 0 ms: Couldn't connect to server\n";
  const struct {
    int status;
    std::string trace;
    const char* said;
  } cases[] = {
      {0, "", ""},
      {6, "* Could not resolve host: nx.test\n", "name not found"},
      {5, "", "proxy name not found"},
      {7, refused, "cannot connect: Connection refused"},
      {7, "* Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server\n",
       "cannot connect"},
      {28, "", "timed out"},
      {35, "* OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number\n", "TLS handshake failed"},
      {60, "", "the manager's certificate was refused"},
      {58, "", "the device's certificate or key cannot be used"},
      {56, "", "the connection was closed or reset"},
      {-1, "", "curl could not be run"},
      {3, "", "URL using bad/illegal format or missing URL"},
      {250, "", "curl error 250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(dirigon_curl_failure(c.status, c.trace), c.said);
  }
}

// The check shows the manager the device's certificate and key, as the
// agent's session does (a manager that asks for them refuses a check
// without); the pass phrase reaches curl on its standard input, never on
// its command line. A device without a certificate shows none.
TEST(VelShellDirigon, PingShowsTheDevicesIdentityAsItsSessionDoes) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::writableOverlay("/usr/bin");
    const std::string args = "/run/curl-args", input = "/run/curl-input";
    profilefix::putExecutable(VelShellDirigonCommands::kCurl,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + args +
                                  "; done\ncat > " + input + "\nprintf 200\n");
    put(w.profile + "/mapconfig.static", "map_uri=https://127.0.0.1:8096\n");
    put(w.profile + "/keystore_passphrase", "s3cret \"phrase\\\n");
    struct Case {
      const char* name;
      bool certificate;
    } cases[] = {{"provisioned", true}, {"zero certificate", false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(args);
      fs::remove(input);
      if (c.certificate)
        put(DeviceUtils::getMapDeviceCertPath(), "cert\n");
      else
        fs::remove(DeviceUtils::getMapDeviceCertPath());
      w.out.take();
      EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
      EXPECT_NE(w.out.take().find("TLS connect (curl): OK"), std::string::npos);
      const std::string given = get(args);
      EXPECT_EQ(given.find("s3cret"), std::string::npos) << given;
      if (c.certificate) {
        EXPECT_EQ(given.rfind("--config\n-\n", 0), 0u) << given;
        EXPECT_EQ(get(input), "cert = \"" + DeviceUtils::getMapDeviceCertPath() + "\"\nkey = \"" +
                                  DeviceUtils::getMapPrivateKeyPath() +
                                  "\"\npass = \"s3cret \\\"phrase\\\\\"\n");
      } else {
        EXPECT_EQ(given.find("--config"), std::string::npos) << given;
        EXPECT_EQ(get(input), "");
      }
    }
  });
}

// Host names and URLs from the server file reach the tools as single
// arguments: nothing in them is run by a shell.
TEST(VelShellDirigon, PingRunsNoShell) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::writableOverlay("/usr/bin");
    const std::string record = "/run/velsh-args";
    // A stand-in resolver that records its arguments one to a line.
    profilefix::putExecutable(VelShellDirigonCommands::kResolvectl,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + record +
                                  "; done\necho \"$3: 192.0.2.1\"\n");
    velomar::test::HttpsTestServer server;
    server.setStatus("/m2_check", 200);
    const std::string port = std::to_string(server.port());
    const std::string hostile =
        "https://127.0.0.1:" + port + "/$(touch${IFS}/run/pwned)`touch${IFS}/run/pwned2`";
    // The named manager is not checked over TLS (its scheme is skipped), so
    // nothing asks the host's own resolver.
    put(w.profile + "/mapconfig.static", "map_uri=hip://mgr.test\nmap_uri_2=" + hostile + "\n");

    w.out.take();
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
    const std::string out = w.out.take();
    EXPECT_NE(out.find("  name lookup (resolvectl): OK\nmgr.test: 192.0.2.1\n"), std::string::npos) << out;
    EXPECT_EQ(get(record), "query\n--\nmgr.test\n");
    EXPECT_FALSE(fs::exists("/run/pwned"));
    EXPECT_FALSE(fs::exists("/run/pwned2"));
    // The URL arrived whole, its path included.
    bool whole = false;
    for (const auto& r : server.requests())
      whole = whole || r.path.find("touch${IFS}/run/pwned2`/m2_check") != std::string::npos;
    EXPECT_TRUE(whole) << out;
  });
}

TEST(VelShellDirigon, PingWithoutToolsOrManagers) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.out.take();
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
    EXPECT_EQ(w.out.take(), "no Dirigons configured - first use 'dirigon set'\n");

    velomar::test::writableOverlay("/usr/bin");
    for (const char* tool : {VelShellDirigonCommands::kResolvectl, VelShellDirigonCommands::kNslookup,
                             VelShellDirigonCommands::kCurl})
      fs::remove(tool);
    put(w.profile + "/mapconfig.static", "map_uri=https://mgr.test\nm2_uri=unix:/run/m2.sock\n");
    EXPECT_TRUE(w.shell.dispatchCommand("dirigon ping"));
    EXPECT_EQ(w.out.take(),
              "Dirigon: mgr.test\n"
              "  name lookup: (resolvectl/nslookup not available)\n"
              "  TLS connect (curl): (curl not available)\n"
              "\nDirigon: /run/m2.sock\n"
              "  name lookup: (resolvectl/nslookup not available)\n"
              "  TLS connect (curl): (curl not available)\n");
  });
}

// The command as an operator uses it: through a terminal, in colour.
TEST(VelShellDirigon, ThroughTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    put(profile + "/profile_name", "Home\n");
    put(profile + "/mapconfig.static", "map_uri=https://192.0.2.2:8096\n");
    put(profile + "/map.state", "map.url=https://192.0.2.2:8096\nmap.connected=true\nmap.connected_at=" +
                                    std::to_string(::time(nullptr) - 3600) + "\n");
    velomar::test::TestDaemon daemon;
    daemon.answer("map_control", R"({"connected":true})");
    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv());
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    p->send("dirigon status\r");
    ASSERT_TRUE(p->expect("Connection status: ")) << p->output();
    ASSERT_TRUE(p->expect("Connected (1 hr)")) << p->output();
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    p->send("dirigon sync\r");
    ASSERT_TRUE(p->expect("Dirigon sync (reconnect) started...")) << p->output();
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    p->send("dirigon set 192.0.2.5:9000\r");
    ASSERT_TRUE(p->expect("  https://192.0.2.5:9000")) << p->output();
    ASSERT_TRUE(p->expect("OK")) << p->output();
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    p->send("dirigon nonsense\r");
    ASSERT_TRUE(p->expect(": error with command")) << p->output();
    p->send("quit\r");
    EXPECT_EQ(p->wait(), 0) << p->output();
    EXPECT_EQ(get(profile + "/mapconfig.static"), "map_uri=https://192.0.2.5:9000\n");
    EXPECT_EQ(daemon.requests("map_control").size(), 1u);
  });
}
