// The real executable started on the inputs an operator gets wrong, and
// stopped at each step of its start-up: one clear line and a clean exit,
// never a crash or a wait that outlasts a SIGTERM. Each run is in private
// mounts (its own "/var/run", "/opt/qvl") and a network namespace of its
// own, with its own agent, which builds the port group of the device link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Background.h"
#include "DnsTestServer.h"
#include "ManagedHost.h"
#include "Paths.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velomar::test::BackgroundProcess;
using velomar::test::has;
using velomar::test::readFile;
using velomar::test::RunResult;
using velomar::test::waitFor;
using velomar::test::writeTextFile;

const std::string kProfileHipStartup = "/opt/qvl/profiles/default/";
const std::string kPidFile = "/var/run/hip.pid";
// Reaching a step of start-up on a loaded machine stays well inside this.
constexpr auto kLongHipStartup = 60s;
// Start-up takes a SIGTERM within a poll. The bound leaves room for the
// sanitizers and a loaded machine, and stays far below the 60 s wait that
// once held the signal up.
constexpr auto kStopBound = 30s;
// A platform.json no port group can come from ends start-up as soon as the
// agent has read it; the bound leaves room for the sanitizers.
constexpr auto kUnusablePlatformBound = 30s;

// A shared link on a dummy underlay and a device link the agent builds a
// port group for.
const char kPlatform[] = R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]}],
 "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"10.77.0.1/24","dns":[]}]},
          {"id":2,"name":"lan","role":"device","interfaces":[]}]})";

struct Options {
  bool provisioned = true;  // the marker that lets a device run without a certificate
  std::string platform = kPlatform;
};

// A device as enrolment leaves it: its profile with settings, device key
// and pass phrase, "platform.json", loopback and a dummy underlay.
class DeviceHipStartup {
 public:
  explicit DeviceHipStartup(const Options& opts = {}) {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare");
    velomar::test::ip({"link", "set", "lo", "up"});
    // Made and removed with the namespace.
    velomar::test::ip({"link", "add", "ul0", "type", "veth", "peer", "name", "ul0p"});
    velomar::test::ip({"addr", "add", "10.77.0.1/24", "dev", "ul0"});
    velomar::test::ip({"link", "set", "ul0", "up"});
    velomar::test::ip({"link", "set", "ul0p", "up"});
    // "default" unregistered, as on a host: the daemon registers it.
    fs::create_directories(kProfileHipStartup);
    writeTextFile(kProfileHipStartup + "hip.conf", "hip_sa_transforms=1,3\nesp_sa_transforms=5\n");
    writeTextFile(kProfileHipStartup + "device_id", "startup-test-device\n");
    writeTextFile(kProfileHipStartup + "vantor.conf", "log_dest=stdout\nlog_level=INFO\ntimestamp=false\n");
    writeTextFile(kProfileHipStartup + "keystore_passphrase", "startup pass phrase\n");
    writeTextFile(kProfileHipStartup + "platform.json", opts.platform);
    if (opts.provisioned) writeTextFile(kProfileHipStartup + "zerocert", "");
    EXPECT_TRUE(ProfileUtils::write_dot_current("default"));
    DeviceUtils::resetPaths();
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    EXPECT_TRUE(ks && ks->generateKey(DeviceUtils::getQVLPrivateKeyFilename()));
  }
  // The port-group namespaces the agent made go with the test's mounts.
  ~DeviceHipStartup() { LXNS::deleteAllNamespaces(""); }

  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{velomar::test::hipBinary()};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<BackgroundProcess>(argv, dir_.file("out"), dir_.file("err"));
  }
  // Started by another command (`ip netns exec <ns>`, `nsenter ...`).
  std::unique_ptr<BackgroundProcess> startUnder(std::vector<std::string> launcher) {
    launcher.push_back(velomar::test::hipBinary());
    return std::make_unique<BackgroundProcess>(launcher, dir_.file("out"), dir_.file("err"));
  }

 private:
  velomar::test::TempDir dir_{"hipstart"};
};

bool sanitizerReport(const RunResult& r) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "Segmentation fault"})
    if (has(r.out, mark) || has(r.err, mark)) return true;
  return false;
}

// The lines logged above WARNING.
std::vector<std::string> errorLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    for (const char* level : {"[ERROR", "[FATAL", "[CRIT", "[ALERT", "[EMERG"})
      if (line.rfind(level, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What a run must not leave: the pid file, a TAP device of the daemon, the
// agent's socket, a namespace other than "default" and the port groups'
// ("ovlN"), which the agent keeps for the next start to take over.
void expectNothingLeft() {
  EXPECT_FALSE(fs::exists(kPidFile)) << "the pid file stayed";
  std::vector<std::string> names;
  LXNS::getNamespaces(names);
  for (const std::string& n : names)
    EXPECT_TRUE(n == "default" || n.rfind("ovl", 0) == 0) << "namespace " << n;
  const RunResult taps = velomar::test::run({"ip", "-o", "link", "show", "type", "tun"});
  EXPECT_EQ(taps.out, "") << "TAP devices stayed";
  EXPECT_FALSE(fs::exists(kProfileHipStartup + "velomar.sock")) << "the agent's socket stayed";
}

// --- Identity -------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::function<void()> spoil;
  const char* reason;
};

std::ostream& operator<<(std::ostream& os, const KeyCase& c) {
  return os << c.name;
}

class HipStartupKey : public ::testing::TestWithParam<KeyCase> {};

// No segmentation fault while the agent still builds the port groups, one
// line naming the file and why, the settings' load said failed once,
// status 1, and the pid file gone.
TEST_P(HipStartupKey, EndsWithOneLineNamingTheFile) {
  VELOMAR_REQUIRE_ROOT();
  const KeyCase c = GetParam();
  velomar::test::runInPrivateMounts([&c] {
    DeviceHipStartup device;
    c.spoil();
    RunResult r = device.start()->wait(kLongHipStartup);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    const std::string line =
        "Cannot load the device key " + kProfileHipStartup + "device.key: " + c.reason + "\n";
    EXPECT_EQ(countOf(r.out, line), 1) << r.out;
    EXPECT_EQ(countOf(r.out, "Error initializing hip config.\n"), 1) << r.out;
    expectNothingLeft();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HipStartupKey,
    ::testing::Values(
        KeyCase{"missing", [] { fs::remove(kProfileHipStartup + "device.key"); },
                "No such file or directory"},
        KeyCase{"corrupt",
                [] {
                  writeTextFile(kProfileHipStartup + "device.key",
                                "-----BEGIN PRIVATE KEY-----\nnot a key\n");
                },
                "it holds no readable PEM private key (damaged or not a key)"},
        KeyCase{"empty", [] { writeTextFile(kProfileHipStartup + "device.key", ""); }, "the file is empty"},
        KeyCase{"damaged_encrypted",
                [] {
                  writeTextFile(kProfileHipStartup + "device.key",
                                "-----BEGIN ENCRYPTED PRIVATE KEY-----\nbm90IGEga2V5\n"
                                "-----END ENCRYPTED PRIVATE KEY-----\n");
                },
                "it cannot be decrypted (wrong pass phrase or damaged file)"},
        KeyCase{
            "wrong_pass_phrase",
            [] { writeTextFile(kProfileHipStartup + "keystore_passphrase", "another phrase\n"); },
            "it cannot be decrypted with the pass phrase in \"keystore_passphrase\" (wrong pass phrase)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Why a start failed, where an operator looks first ---------------------

struct StartFailureCase {
  const char* name;
  Options opts;
  // Spoils the device; what it returns is held while the daemon runs.
  std::function<std::shared_ptr<void>()> spoil;
  std::vector<std::string> options;
  std::string line;             // why, in the log's words
  bool logOnStderrToo = false;  // also started with the log on standard error
  bool keyUnreadable = false;   // the key store's own line comes first
};

std::ostream& operator<<(std::ostream& os, const StartFailureCase& c) {
  return os << c.name;
}

class HipStartupFailure : public ::testing::TestWithParam<StartFailureCase> {};

// The README's profile logs to a file, which `systemctl status` does not
// show: a start that ends with status 1 writes its one line to standard
// error too, in the words of the log, last and once. A device key that
// cannot be loaded adds the key store's own line with the crypto
// library's text before it, once, and nothing else of the library's. With
// the log on standard error itself the line is there once.
TEST_P(HipStartupFailure, SaysWhyOnStandardErrorAsWell) {
  VELOMAR_REQUIRE_ROOT();
  const StartFailureCase c = GetParam();
  std::vector<std::string> dests{"hip.log"};
  if (c.logOnStderrToo) dests.push_back("stderr");
  for (const std::string& dest : dests) {
    SCOPED_TRACE("log_dest=" + dest);
    velomar::test::runInPrivateMounts([&c, &dest] {
      DeviceHipStartup device(c.opts);
      writeTextFile(kProfileHipStartup + "vantor.conf",
                    "log_dest=" + dest + "\nlog_level=INFO\ntimestamp=false\n");
      const std::shared_ptr<void> held = c.spoil ? c.spoil() : nullptr;
      auto p = device.start(c.options);
      RunResult r = p->wait(kLongHipStartup);
      EXPECT_FALSE(r.timedOut) << r.out << r.err;
      if (r.timedOut) p->signal(SIGKILL);
      EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
      EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
      const std::string keyLine = "\nfailed to load private key!error:";
      EXPECT_EQ(countOf("\n" + r.err, keyLine), c.keyUnreadable ? 1 : 0) << r.err;
      if (!c.keyUnreadable)
        EXPECT_FALSE(has(r.err, "routines:")) << r.err;
      else if (dest != "stderr")
        EXPECT_EQ(countOf(r.err, "routines:"), 1) << r.err;
      if (c.keyUnreadable) EXPECT_LT(("\n" + r.err).find(keyLine), r.err.find(c.line)) << r.err;
      if (dest == "stderr") {
        EXPECT_EQ(countOf(r.err, c.line), 1) << r.err;
        EXPECT_EQ(countOf(r.err, "] " + c.line + "\n"), 1) << "not the log's line\n" << r.err;
        return;
      }
      // Its last line: what `systemctl status` shows last.
      const std::string last = c.line + "\n";
      EXPECT_EQ(countOf(r.err, c.line), 1) << r.err;
      EXPECT_TRUE(r.err.size() >= last.size() &&
                  r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
          << r.err;
      const std::string log = readFile(kProfileHipStartup + "hip.log");
      EXPECT_TRUE(has(log, c.line + "\n")) << log;
    });
  }
}

// A socket bound to the port for as long as it is held.
std::shared_ptr<void> portTaken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    throw std::runtime_error("cannot take the port");
  return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HipStartupFailure,
    ::testing::Values(
        StartFailureCase{
            "platform_json_not_json",
            {.platform = "{\"ports\": [],\n \"links\": [ 1 2 ]}"},
            nullptr,
            {},
            "platform.json is not valid JSON (line 2, column 15): path=/opt/qvl//profiles/default/"
            "platform.json",
            true},
        StartFailureCase{
            "wrong_pass_phrase",
            {},
            [] {
              writeTextFile(kProfileHipStartup + "keystore_passphrase", "another phrase\n");
              return nullptr;
            },
            {},
            "Cannot load the device key " + kProfileHipStartup +
                "device.key: it cannot be decrypted with the pass phrase in \"keystore_passphrase\" "
                "(wrong pass phrase)",
            true,
            true},
        StartFailureCase{"data_plane_file",
                         {},
                         [] {
                           writeTextFile(kProfileHipStartup + "dataplane.conf",
                                         R"({"worker": {"count": 1}})");
                           return nullptr;
                         },
                         {},
                         "Invalid dataplane config: when using worker thread, reader and writer threads are "
                         "required"},
        StartFailureCase{"udp_port_in_use",
                         {},
                         [] { return portTaken(10612); },
                         {"-p", "10612"},
                         "UDP port 10612 is already in use by another program: stop it, or start hip with -p "
                         "<port>"},
        StartFailureCase{"namespace_folder_unusable",
                         {},
                         [] {
                           writeTextFile("/var/run/netns", "");
                           return nullptr;
                         },
                         {},
                         "Unable to register the host network namespace as \"default\"",
                         true},
        StartFailureCase{"no_tap_driver",
                         {},
                         [] {
                           if (::mount("none", "/dev/net", "tmpfs", 0, nullptr) != 0)
                             throw std::runtime_error("cannot hide /dev/net/tun");
                           return nullptr;
                         },
                         {},
                         "Error initializing TAP device in overlay ovl1."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A SIGTERM at each step of start-up -------------------------------------

struct StepCase {
  const char* name;
  Options opts;
  const char* reached;  // the output that shows the step is under way
  const char* stopped;  // the line of the end it takes
  int signal = SIGTERM;
};

std::ostream& operator<<(std::ostream& os, const StepCase& c) {
  return os << c.name;
}

// A stopped run: status 0, no sanitizer report, its end said, the state
// file finished and nothing left behind.
void expectCleanStop(BackgroundProcess& p, const RunResult& r, const char* stopped) {
  EXPECT_FALSE(r.timedOut) << "the stop was not honoured\n" << r.out;
  if (r.timedOut) p.signal(SIGKILL);
  EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
  EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
  EXPECT_TRUE(has(r.out, stopped)) << r.out;
  EXPECT_TRUE(has(readFile(kProfileHipStartup + "hipvars.txt"), "hipd_state=finished"))
      << readFile(kProfileHipStartup + "hipvars.txt");
  expectNothingLeft();
}

class HipStartupSigterm : public ::testing::TestWithParam<StepCase> {};

// SIGTERM (or SIGINT) at each step of start-up: its status, no sanitizer
// report, nothing left behind.
TEST_P(HipStartupSigterm, EndsCleanlyAtEachStep) {
  VELOMAR_REQUIRE_ROOT();
  const StepCase c = GetParam();
  velomar::test::runInPrivateMounts([&c] {
    DeviceHipStartup device(c.opts);
    auto p = device.start();
    ASSERT_TRUE(waitFor([&] { return has(p->wait(1ms).out, c.reached) || !p->running(); }, kLongHipStartup));
    ASSERT_TRUE(p->running()) << p->wait(1ms).out << p->wait(1ms).err;
    ASSERT_TRUE(p->signal(c.signal));
    expectCleanStop(*p, p->wait(kStopBound), c.stopped);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HipStartupSigterm,
    ::testing::Values(StepCase{"before_the_identity",
                               {.provisioned = false},
                               "Waiting for Velomar provisioning to complete",
                               "stopped before the host identity was loaded"},
                      StepCase{"sigint_before_the_identity",
                               {.provisioned = false},
                               "Waiting for Velomar provisioning to complete",
                               "stopped before the host identity was loaded",
                               SIGINT},
                      StepCase{"while_the_features_start", {}, "z2u thread is running", "init_hip: "},
                      // A platform file without links gives the agent no port groups.
                      StepCase{"while_waiting_for_port_groups",
                               {.platform = R"({"ports":[{"label":"p1","type":"wired","num":1,)"
                                            R"("interfaces":[{"ifname":"ul0"}]}]})"},
                               "Port groups not ready",
                               "init_hip: stopped while waiting for the port groups"},
                      StepCase{"while_the_data_plane_starts",
                               {},
                               "Port isolation enabled, waiting for",
                               "init_hip: deinit successful, exiting"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A stop while the manager's name is looked up -----------------------------

// The manager is named by a host name that none of three name servers ever
// answers: the agent's connection thread sits in the look-up, which asks
// the servers one after the other (one try of 3 s at each). A SIGTERM ends
// the look-up where it is: the process is gone before the last server was
// ever asked, which a look-up left to run its course always reaches.
TEST(HipStartup, AStopEndsAManagerNameLookupInProgress) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    const std::string name = "mgr.silent.test";
    writeTextFile(kProfileHipStartup + "mapconfig.static", "map_uri=https://" + name + ":8443\n");
    const std::vector<std::string> servers = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    {
      std::ofstream conf("/run/stop-resolv.conf");
      for (const std::string& s : servers) conf << "nameserver " << s << "\n";
    }
    ASSERT_EQ(::mount("/run/stop-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    using velomar::test::DnsTestServer;
    std::vector<std::unique_ptr<DnsTestServer>> silent;
    for (const std::string& s : servers) {
      silent.push_back(std::make_unique<DnsTestServer>("default", s));
      for (const uint16_t type : {1, 28})
        silent.back()->setRule(name, type, {DnsTestServer::Reply::Silent, {}});
    }
    auto p = device.start();
    ASSERT_TRUE(
        waitFor([&] { return silent.front()->queries(name, 1) > 0 || !p->running(); }, kLongHipStartup))
        << p->wait(1ms).out;
    ASSERT_TRUE(p->running()) << p->wait(1ms).out << p->wait(1ms).err;
    ASSERT_TRUE(p->signal(SIGTERM));
    const RunResult r = p->wait(kStopBound);
    for (const uint16_t type : {1, 28})
      EXPECT_EQ(silent.back()->queries(name, type), 0) << type << "\n" << r.out;
    expectCleanStop(*p, r, "init_hip: ");
  });
}

// --- A restart after a crash -------------------------------------------------

bool running() {
  return has(readFile(kProfileHipStartup + "hipvars.txt"), "hipd_state=running");
}

// "/run" kept over a crash whose mount namespace died: the port group's
// namespace file is left empty, no namespace on it. The next start removes
// it and builds the group anew instead of failing to enter it.
TEST(HipStartup, ARestartReplacesAStalePortGroupNamespaceFile) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    std::string group;
    {
      auto first = device.start();
      ASSERT_TRUE(waitFor([&] { return running() || !first->running(); }, kLongHipStartup))
          << first->wait(1ms).out;
      ASSERT_TRUE(running()) << first->wait(1ms).out;
      std::vector<std::string> names;
      LXNS::getNamespaces(names);
      for (const std::string& n : names)
        if (n != "default") group = n;
      ASSERT_FALSE(group.empty());
      ASSERT_TRUE(first->signal(SIGKILL));
      first->wait(kLongHipStartup);
    }
    // What the crash leaves once its mounts are gone.
    const std::string file = "/var/run/netns/" + group;
    ASSERT_EQ(::umount2(file.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(fs::exists(file));
    fs::remove(kProfileHipStartup + "hipvars.txt");

    auto again = device.start();
    ASSERT_TRUE(waitFor([&] { return running() || !again->running(); }, kLongHipStartup))
        << again->wait(1ms).out;
    ASSERT_TRUE(again->signal(SIGTERM));
    RunResult r = again->wait(kLongHipStartup);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "init_hip: deinit successful, exiting")) << r.out;
    EXPECT_EQ(countOf(r.out, "Removed a namespace file that holds no namespace"), 1) << r.out;
    EXPECT_FALSE(has(r.out, "setns failed")) << r.out;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
  });
}

// --- Where the device's sockets and links are --------------------------------

// A device link with a member: the LAN port "lan0", a veth whose other end
// stays in the device's namespace, with an MTU of its own.
const char kPlatformWithMember[] =
    R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]},
          {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"lan0","mtu":1400}]}],
 "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"10.77.0.1/24","dns":[]}]},
          {"id":2,"name":"lan","role":"device","interfaces":["lan0"]}]})";

// The port group's namespace: the one registered name besides "default".
std::string portGroupNamespace() {
  std::vector<std::string> names;
  LXNS::getNamespaces(names);
  std::string group;
  for (const std::string& n : names)
    if (n != "default") group = n;
  return group;
}

// A command run inside a registered namespace.
RunResult inNamespace(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return velomar::test::run(argv);
}

// The MTU of a link, in the namespace `ns` (empty: here); 0 when it is not there.
int mtuOf(const std::string& ifname, const std::string& ns = "") {
  std::vector<std::string> argv{"ip", "-o", "link", "show", "dev", ifname};
  const RunResult r = ns.empty() ? velomar::test::run(argv) : inNamespace(ns, argv);
  const size_t at = r.out.find(" mtu ");
  return r.ok() && at != std::string::npos ? std::stoi(r.out.substr(at + 5)) : 0;
}

// The warnings a start on what the last clean stop left must not give.
void expectNoLeftoverWarnings(const std::string& out) {
  for (const char* line :
       {"Netlink::InterfaceCache unknown interface", "could not set MTU", "left by a crash",
        "Failed to move interface into namespace", "unable to move back"})
    EXPECT_FALSE(has(out, line)) << line << "\n" << out;
}

// A clean stop keeps the port group's namespace with its member inside for
// the next start to take over; the next start sets the member's MTU where
// it is and says nothing about it. Both starts share "/run" and its mounts,
// as two starts of the unit on one host do.
TEST(HipStartup, ACleanStopLeavesTheLanPortInItsNamespaceForTheNextStart) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device({.platform = kPlatformWithMember});
    velomar::test::ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      fs::remove(kProfileHipStartup + "hipvars.txt");
      auto p = device.start();
      ASSERT_TRUE(waitFor([&] { return running() || !p->running(); }, kLongHipStartup)) << p->wait(1ms).out;
      ASSERT_TRUE(running()) << p->wait(1ms).out << p->wait(1ms).err;
      const std::string group = portGroupNamespace();
      ASSERT_FALSE(group.empty());
      EXPECT_EQ(mtuOf("lan0"), 0) << "the LAN port left the device's namespace";
      EXPECT_EQ(mtuOf("lan0", group), 1400);
      ASSERT_TRUE(p->signal(SIGTERM));
      const RunResult r = p->wait(kStopBound);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "init_hip: deinit successful, exiting")) << r.out;
      EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
      expectNoLeftoverWarnings(r.out);
      // What the stop leaves: the namespace, the LAN port inside it.
      EXPECT_EQ(portGroupNamespace(), group);
      EXPECT_EQ(mtuOf("lan0"), 0);
      ASSERT_GT(mtuOf("lan0", group), 0) << "the LAN port stays in " << group;
      // The next start sets it again.
      ASSERT_TRUE(inNamespace(group, {"ip", "link", "set", "dev", "lan0", "mtu", "1500"}).ok());
    }
  });
}

// On a host without "/run/netns/default": the HIP and ESP sockets are
// bound where the shared link is, none in the port group's namespace, and
// the daemon registers that namespace as "default" for the moves back.
TEST(HipStartup, TheUdpSocketsAreBoundWhereTheSharedLinkIs) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    ASSERT_FALSE(fs::exists("/var/run/netns/default"));
    auto p = device.start();
    ASSERT_TRUE(waitFor([&] { return running() || !p->running(); }, kLongHipStartup)) << p->wait(1ms).out;
    ASSERT_TRUE(running()) << p->wait(1ms).out << p->wait(1ms).err;
    const std::string group = portGroupNamespace();
    ASSERT_FALSE(group.empty());
    const std::string owner = "pid=" + std::to_string(p->pid()) + ",";
    const RunResult here = velomar::test::run({"ss", "-Huanp", "sport", "=", ":10500"});
    EXPECT_EQ(countOf(here.out, owner), 2) << "IPv4 and IPv6\n" << here.out;
    const RunResult there = inNamespace(group, {"ss", "-Huan", "sport", "=", ":10500"});
    EXPECT_TRUE(there.ok()) << there.err;
    EXPECT_EQ(there.out, "") << "in " << group;
    EXPECT_TRUE(LXNS::sameNamespace("default", "/proc/thread-self/ns/net"));
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->wait(kStopBound).exitCode, 0);
  });
}

// --- What "default" holds at start ------------------------------------------

const char kDefaultNs[] = "/var/run/netns/default";
// Where the daemon notes what it registered as "default".
const char kDefaultNote[] = "/var/run/hip.netns-default";

// A daemon of this product started in the namespace "elsewhere" with the
// device's "/var/run", killed once it has registered "default": by
// `nsenter` its registration stays, by `ip netns exec` (a mount namespace
// of its own) only the file the registration was made on.
void leftByADaemonIn(DeviceHipStartup& device, const std::vector<std::string>& launcher) {
  velomar::test::ip({"netns", "add", "elsewhere"});
  velomar::test::ip({"-n", "elsewhere", "link", "set", "lo", "up"});
  auto earlier = device.startUnder(launcher);
  // Logged right after the registration.
  const char* registered = "Linux kernel version detected";
  ASSERT_TRUE(waitFor([&] { return has(earlier->wait(1ms).out, registered) || !earlier->running(); },
                      kLongHipStartup))
      << earlier->wait(1ms).out << earlier->wait(1ms).err;
  ASSERT_TRUE(earlier->running()) << earlier->wait(1ms).out << earlier->wait(1ms).err;
  ASSERT_TRUE(earlier->signal(SIGKILL));
  earlier->wait(kLongHipStartup);
  fs::remove(kProfileHipStartup + "hipvars.txt");
}

// What a start does about what "default" holds.
enum class AtStart {
  refuses,       // another's registration: the start ends
  replaces,      // one the daemon left itself
  removesStale,  // a file that holds no namespace
  registers,     // nothing there: registered as on a first start
};

struct DefaultCase {
  const char* name;
  std::function<void(DeviceHipStartup&)> make;
  AtStart start;
};

std::ostream& operator<<(std::ostream& os, const DefaultCase& c) {
  return os << c.name;
}

class HipStartupDefault : public ::testing::TestWithParam<DefaultCase> {};

// The daemon's sockets and threads return to "default": a start finding
// another namespace registered there ends at once with one line naming
// both (status 1) and leaves the registration as it was. One the product
// left itself, or a file that holds no namespace, is replaced: the device
// comes up with its sockets in its own namespace.
TEST_P(HipStartupDefault, TheDeviceRunsInItsOwnNamespaceOrNotAtAll) {
  VELOMAR_REQUIRE_ROOT();
  const DefaultCase c = GetParam();
  velomar::test::runInPrivateMounts([&c] {
    DeviceHipStartup device;
    c.make(device);
    if (::testing::Test::HasFatalFailure()) return;
    const std::optional<LXNS::NamespaceId> held = LXNS::namespaceIdOf(kDefaultNs);
    const std::optional<LXNS::NamespaceId> own = LXNS::namespaceIdOf("/proc/thread-self/ns/net");
    ASSERT_TRUE(own.has_value());
    auto p = device.start();
    if (c.start == AtStart::refuses) {
      ASSERT_TRUE(held.has_value());
      const RunResult r = p->wait(kLongHipStartup);
      EXPECT_FALSE(r.timedOut) << r.out;
      EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
      EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
      const std::string line = "/var/run/netns/default holds another network namespace (" + held->text() +
                               ") than the daemon's own (" + own->text() +
                               "): the daemon does not start with its sockets there";
      EXPECT_EQ(countOf(r.err, line + "\n"), 1) << r.err;
      const std::vector<std::string> errors = errorLines(r.out);
      ASSERT_EQ(errors.size(), 1u) << r.out;
      EXPECT_TRUE(has(errors[0], line)) << errors[0];
      EXPECT_FALSE(has(r.out, "hipd_state")) << r.out;
      EXPECT_FALSE(running());
      const std::optional<LXNS::NamespaceId> after = LXNS::namespaceIdOf(kDefaultNs);
      EXPECT_TRUE(after.has_value() && *after == *held) << "the registration stays as it was";
      EXPECT_FALSE(fs::exists(kPidFile)) << "the pid file stayed";
      return;
    }
    ASSERT_TRUE(waitFor([&] { return running() || !p->running(); }, kLongHipStartup)) << p->wait(1ms).out;
    ASSERT_TRUE(running()) << p->wait(1ms).out << p->wait(1ms).err;
    EXPECT_TRUE(LXNS::sameNamespace("default", "/proc/thread-self/ns/net"));
    const std::string owner = "pid=" + std::to_string(p->pid()) + ",";
    const RunResult here = velomar::test::run({"ss", "-Huanp", "sport", "=", ":10500"});
    EXPECT_EQ(countOf(here.out, owner), 2) << "IPv4 and IPv6 here\n" << here.out;
    ASSERT_TRUE(p->signal(SIGTERM));
    const RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
    if (c.start == AtStart::replaces) {
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(countOf(r.out, "Replaced the \"default\" registration an earlier run left (" + held->text() +
                                   ") with the daemon's own namespace (" + own->text() + ")\n"),
                1)
          << r.out;
    } else if (c.start == AtStart::removesStale) {
      EXPECT_EQ(countOf(r.out, "Removed a namespace file that holds no namespace"), 1) << r.out;
    } else {
      EXPECT_TRUE(fs::is_regular_file(kDefaultNote)) << "the registration is noted for the next start";
      EXPECT_FALSE(fs::exists(std::string(kDefaultNote) + ".new"));
    }
    if (LXNS::namespaceIdOf("/var/run/netns/elsewhere")) {
      const RunResult there = inNamespace("elsewhere", {"ss", "-Huan", "sport", "=", ":10500"});
      EXPECT_EQ(there.out, "") << "in elsewhere";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HipStartupDefault,
    ::testing::Values(
        DefaultCase{"an_empty_namespace_added_by_ip",
                    [](DeviceHipStartup&) {
                      velomar::test::ip({"netns", "add", "default"});
                    },
                    AtStart::refuses},
        DefaultCase{"a_link_to_another_registered_namespace",
                    [](DeviceHipStartup&) {
                      velomar::test::ip({"netns", "add", "other"});
                      fs::create_symlink("/var/run/netns/other", kDefaultNs);
                    },
                    AtStart::refuses},
        // As a daemon that noted nothing left it.
        DefaultCase{"another_namespace_not_noted",
                    [](DeviceHipStartup& device) {
                      leftByADaemonIn(device, {"nsenter", "--net=/var/run/netns/elsewhere", "--"});
                      fs::remove(kDefaultNote);
                    },
                    AtStart::refuses},
        DefaultCase{"left_by_the_daemon_run_in_another_namespace",
                    [](DeviceHipStartup& device) {
                      leftByADaemonIn(device, {"nsenter", "--net=/var/run/netns/elsewhere", "--"});
                      ASSERT_TRUE(LXNS::sameNamespace("default", "/var/run/netns/elsewhere"));
                    },
                    AtStart::replaces},
        DefaultCase{"left_by_the_daemon_under_ip_netns_exec",
                    [](DeviceHipStartup& device) {
                      leftByADaemonIn(device, {"ip", "netns", "exec", "elsewhere"});
                      ASSERT_TRUE(fs::exists(kDefaultNs));
                      ASSERT_FALSE(LXNS::namespaceIdOf(kDefaultNs).has_value());
                    },
                    AtStart::removesStale},
        // A FIFO is no note of the daemon's, and opening one would block the
        // start before any signal is handled.
        DefaultCase{"left_by_the_daemon_but_the_note_a_fifo",
                    [](DeviceHipStartup& device) {
                      leftByADaemonIn(device, {"nsenter", "--net=/var/run/netns/elsewhere", "--"});
                      fs::remove(kDefaultNote);
                      ASSERT_EQ(::mkfifo(kDefaultNote, 0600), 0);
                    },
                    AtStart::refuses},
        DefaultCase{"a_fifo_at_the_notes_temporary_name",
                    [](DeviceHipStartup&) {
                      ASSERT_EQ(::mkfifo((std::string(kDefaultNote) + ".new").c_str(), 0600), 0);
                    },
                    AtStart::registers},
        // A crash between the file and its bind mount.
        DefaultCase{"a_file_holding_no_namespace",
                    [](DeviceHipStartup&) {
                      fs::create_directories("/var/run/netns");
                      writeTextFile(kDefaultNs, "");
                    },
                    AtStart::removesStale}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Bad input said once ----------------------------------------------------

// kPlatform with one piece of text replaced.
std::string platformWith(const std::string& from, const std::string& to) {
  std::string text = kPlatform;
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("not in the platform: " + from);
  return text.replace(at, from.size(), to);
}

// kPlatform with two pieces replaced.
std::string platformWithBoth(const std::pair<std::string, std::string>& one,
                             const std::pair<std::string, std::string>& two) {
  std::string text = platformWith(one.first, one.second);
  const size_t at = text.find(two.first);
  if (at == std::string::npos) throw std::logic_error("not in the platform: " + two.first);
  return text.replace(at, two.first.size(), two.second);
}

struct PlatformCase {
  const char* name;
  std::string platform;
  const char* report;             // null: the document is good
  bool refused = false;           // not used at all (no port group)
  const char* further = nullptr;  // a second violation, said once too
};

std::ostream& operator<<(std::ostream& os, const PlatformCase& c) {
  return os << c.name;
}

class HipStartupPlatformFile : public ::testing::TestWithParam<PlatformCase> {};

// A "platform.json" that does not parse, or whose types cannot be read, is
// refused: no port group can be built from it, so the daemon ends at once
// with status 1, its one error line the file's fault with its place and
// path, and none of the lines of the parts that could not use it. One that
// parses but breaks the schema is said the same way (a further violation
// once too) and used: the device still builds the port group it configures
// well. The good document starts without a word about it.
TEST_P(HipStartupPlatformFile, ABadOneIsSaidOnceWithItsPlace) {
  VELOMAR_REQUIRE_ROOT();
  const PlatformCase c = GetParam();
  velomar::test::runInPrivateMounts([&c] {
    DeviceHipStartup device({.platform = c.platform});
    auto p = device.start();
    if (c.refused) {
      // Well inside the minute the daemon once waited for port groups.
      RunResult r = p->wait(kUnusablePlatformBound);
      EXPECT_FALSE(r.timedOut) << "the daemon still waits\n" << r.out;
      if (r.timedOut) p->signal(SIGKILL);
      EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
      EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
      const std::vector<std::string> errors = errorLines(r.out + r.err);
      ASSERT_EQ(errors.size(), 1u) << r.out << r.err;
      EXPECT_TRUE(has(errors[0], std::string(c.report) + ": path=")) << errors[0];
      EXPECT_TRUE(has(errors[0], "profiles/default/platform.json")) << errors[0];
      EXPECT_FALSE(has(r.out, "json={")) << "the document is not dumped";
      for (const char* internal :
           {"LinuxNetManager", "LM: ", "Aborting policy", "VNM2", "invalid platform config"})
        EXPECT_FALSE(has(r.out + r.err, internal)) << internal << "\n" << r.out << r.err;
      EXPECT_FALSE(fs::exists(kPidFile)) << "the pid file stayed";
      return;
    }
    ASSERT_TRUE(
        waitFor([&] { return has(p->wait(1ms).out, "Port isolation enabled, waiting for") || !p->running(); },
                kLongHipStartup));
    ASSERT_TRUE(p->running()) << p->wait(1ms).out << p->wait(1ms).err;
    // The agent's further reads of the file.
    if (c.report) ::usleep(1'000'000);
    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    if (!c.report) {
      EXPECT_FALSE(has(r.out, "platform.json: ")) << r.out;
      return;
    }
    EXPECT_EQ(countOf(r.out, std::string(c.report) + ": path="), 1) << r.out;
    if (c.further) EXPECT_EQ(countOf(r.out, std::string(c.further) + ": path="), 1) << r.out;
    EXPECT_TRUE(has(r.out, "profiles/default/platform.json")) << r.out;
    EXPECT_FALSE(has(r.out, "json={")) << "the document is not dumped";
    EXPECT_TRUE(has(r.out, "waiting for 1 overlay namespaces")) << r.out;
    EXPECT_FALSE(has(r.out, "not ready")) << r.out;
    EXPECT_FALSE(has(r.out, "invalid platform")) << r.out;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HipStartupPlatformFile,
    ::testing::Values(PlatformCase{"not_json", "{\"ports\": [],\n \"links\": [ 1 2 ]}",
                                   "platform.json is not valid JSON (line 2, column 15)", true},
                      PlatformCase{"id_not_a_number", platformWith(R"("id":1,)", R"("id":"1",)"),
                                   "platform.json: links[0].id: a number expected, found a string", true},
                      PlatformCase{"id_0_and_an_unknown_role",
                                   platformWith(R"("id":1,"name":"wan","role":"shared")",
                                                R"("id":0,"name":"wan","role":"bogus")"),
                                   "platform.json: links[0].id: ID must be greater than zero"},
                      PlatformCase{"wrong_type", platformWith(R"("num":1)", R"("num":"1")"),
                                   "platform.json: ports[0].num: must be an integer"},
                      PlatformCase{"out_of_range_and_a_second_violation",
                                   platformWithBoth({R"({"ifname":"ul0"})", R"({"ifname":"ul0","mtu":100})"},
                                                    {R"("id":1,)", R"("id":0,)"}),
                                   "platform.json: ports[0].interfaces[0].mtu: can't be less than 1280",
                                   false, "platform.json: links[0].id: ID must be greater than zero"},
                      PlatformCase{"missing_required", platformWith(R"("name":"lan",)", ""),
                                   "platform.json: links[1].name: can't be blank"},
                      PlatformCase{"good", kPlatform, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// What a power cut before write-back left of a platform change's stash: a
// copy of "platform.json" with nothing in it beside an empty marker. The
// start puts nothing back from it, says so, and runs on the live file; it
// does not empty the file and end with status 1 at every start.
TEST(HipStartup, ADamagedPlatformChangeStashLeavesTheLiveFileAndTheStartGoesOn) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    const std::string stash = DeviceUtils::getStatePath("config_stash") + "/req-cut";
    fs::create_directories(stash);
    writeTextFile(stash + "/platform.json", "");
    writeTextFile(stash + "/.absent", "");
    auto p = device.start();
    ASSERT_TRUE(
        waitFor([&] { return has(p->wait(1ms).out, "Port isolation enabled, waiting for") || !p->running(); },
                kLongHipStartup));
    ASSERT_TRUE(p->running()) << p->wait(1ms).out << p->wait(1ms).err;
    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(readFile(kProfileHipStartup + "platform.json"), kPlatform);
    EXPECT_TRUE(velomar::test::lineWith(
        r.out, "WARN", "ReversibleJob: stash damaged - not restored, the files stay as they are"))
        << r.out;
    EXPECT_TRUE(has(r.out, "fault=empty")) << r.out;
    EXPECT_FALSE(has(r.out, "Platform change cut short before it was confirmed")) << r.out;
    EXPECT_FALSE(fs::exists(stash)) << "the stash is dropped";
  });
}

// kPlatform as a change to an address from DHCP left it.
std::string dhcpPlatform() {
  return platformWith(R"("proto":"static","ipaddr":"10.77.0.1/24")", R"("proto":"dhcp")");
}

// What a platform change cut short before it was confirmed leaves: the
// live "platform.json" as the change wrote it, and a sound stash of the
// files before it ("underlay" there was none). The stash's folder.
std::string cutPlatformChange(const std::string& key, const std::string& changed = dhcpPlatform()) {
  const std::string stash = DeviceUtils::getStatePath("config_stash") + "/" + key;
  fs::create_directories(stash);
  for (const std::string name : {"vantor.conf", "hip.conf"})
    fs::copy_file(kProfileHipStartup + name, stash + "/" + name);
  writeTextFile(stash + "/platform.json", kPlatform);
  writeTextFile(stash + "/.absent", "underlay\n");
  writeTextFile(kProfileHipStartup + "platform.json", changed);
  return stash;
}

// A start that gets as far as its port groups, and its stop.
RunResult startAndStop(DeviceHipStartup& device) {
  auto p = device.start();
  EXPECT_TRUE(
      waitFor([&] { return has(p->wait(1ms).out, "Port isolation enabled, waiting for") || !p->running(); },
              kLongHipStartup));
  EXPECT_TRUE(p->running()) << p->wait(1ms).out << p->wait(1ms).err;
  p->signal(SIGTERM);
  RunResult r = p->wait(kStopBound);
  EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
  EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
  return r;
}

void expectRolledBack(const RunResult& r, const std::string& key, const std::string& stash) {
  // Not compared as text: the changed file may be long.
  EXPECT_TRUE(readFile(kProfileHipStartup + "platform.json") == kPlatform) << "platform.json not put back";
  EXPECT_TRUE(velomar::test::lineWith(r.out, "WARN",
                                      "Platform change cut short before it was confirmed - rolled back"))
      << r.out;
  EXPECT_TRUE(has(r.out, "key=" + key)) << r.out;
  EXPECT_FALSE(fs::exists(stash)) << "the stash stayed";
  EXPECT_EQ(readFile(DeviceUtils::getStatePath("platform_rollback")), key + "\n")
      << "the roll-back is not kept for the manager";
}

// The profile on a 1 MiB file system that is full: the start still puts the
// old "platform.json" back from the stash beside it, runs on it and keeps
// the roll-back for the manager.
TEST(HipStartup, APlatformChangeCutShortIsRolledBackOnAFullFileSystem) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    fs::create_directories(kProfileHipStartup);
    velomar::test::SmallTmpfs small(1 << 20, kProfileHipStartup);
    DeviceHipStartup device;
    // Nothing is freed for the rest of the start: the daemon runs on a full
    // profile file system.
    const std::string stash = cutPlatformChange("req-full", dhcpPlatform());
    small.fill();
    expectRolledBack(startAndStop(device), "req-full", stash);
  });
}

// A roll-back that cannot be done ("platform.json" mounted on itself, so
// nothing can be renamed over it) claims nothing: the start says at ERROR
// which file and why, runs on the file as it is and keeps the stash; the
// next start, once the file can be replaced, rolls the change back.
TEST(HipStartup, APlatformRollBackThatCannotBeDoneIsTriedAgainAtTheNextStart) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    const std::string stash = cutPlatformChange("req-busy");
    const std::string live = kProfileHipStartup + "platform.json";
    ASSERT_EQ(::mount(live.c_str(), live.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const RunResult first = startAndStop(device);
    EXPECT_EQ(readFile(live), dhcpPlatform());
    const std::vector<std::string> errors = errorLines(first.out);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
      return has(line, "ReversibleJob: error restoring stashed file") &&
             has(line, "profiles/default/platform.json") && has(line, "Device or resource busy");
    })) << first.out;
    EXPECT_TRUE(velomar::test::lineWith(
        first.out, "ERROR", "ReversibleJob: roll-back not done - the stash is kept for the next start"))
        << first.out;
    EXPECT_FALSE(has(first.out, "rolled back")) << first.out;
    EXPECT_EQ(readFile(stash + "/platform.json"), kPlatform) << "the stash is kept";
    EXPECT_FALSE(fs::exists(DeviceUtils::getStatePath("platform_rollback")));

    ASSERT_EQ(::umount(live.c_str()), 0);
    expectRolledBack(startAndStop(device), "req-busy", stash);
  });
}

// --- What the data plane cannot start with ----------------------------------

// A dataplane.conf whose threads cannot be laid out ends the daemon with the
// status of a start that cannot succeed (the unit does not restart it) and a
// line that says why, and leaves no pid file.
TEST(HipStartup, AnUnusableDataPlaneFileEndsTheDaemonSayingWhy) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    // A worker needs readers and writers.
    writeTextFile(kProfileHipStartup + "dataplane.conf", R"({"worker": {"count": 1}})");
    RunResult r = device.start()->wait(kLongHipStartup);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    EXPECT_EQ(countOf(r.out, "The data plane cannot start with this dataplane.conf: the daemon ends"), 1)
        << r.out;
    EXPECT_FALSE(fs::exists(kPidFile)) << "the pid file stayed";
  });
}

// The UDP port taken by another program: the port and the way to choose
// another are named, and the daemon ends.
TEST(HipStartup, AUdpPortInUseIsNamedWithTheOptionToChooseAnother) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(10611);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    RunResult r = device.start({"-p", "10611"})->wait(kLongHipStartup);
    ::close(taken);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    EXPECT_EQ(countOf(r.out,
                      "UDP port 10611 is already in use by another program: stop it, or start hip with "
                      "-p <port>"),
              1)
        << r.out;
    EXPECT_FALSE(fs::exists(kPidFile)) << "the pid file stayed";
  });
}

// hip.conf's mistakes are warned with the key and the value kept; a
// missing transform is said once.
TEST(HipStartup, SettingsMistakesAreWarnedOnce) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    writeTextFile(kProfileHipStartup + "hip.conf",
                  "esp_sa_transforms=5\nudp_port=70000\noverlay_mtu=abc\nudp_prot=1\n");
    auto p = device.start();
    ASSERT_TRUE(waitFor([&] { return has(p->wait(1ms).out, "Accepted config"); }, kLongHipStartup));
    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(countOf(r.out, "Invalid udp_port '70000' (out of range), keeping 10500"), 1) << r.out;
    EXPECT_EQ(countOf(r.out, "Invalid overlay_mtu 'abc' (not a number), keeping 65535"), 1) << r.out;
    EXPECT_EQ(countOf(r.out, "Unknown key 'udp_prot' (value '1') ignored"), 1) << r.out;
    EXPECT_EQ(countOf(r.out, "No HIP transform configured"), 1) << r.out;
  });
}

// A "vantor.conf" of 200,000 stray keys (a paste gone wrong): the start
// names ten of them and counts the rest in one line, and the log stays
// small (a line for each took 20 MB at every start).
TEST(HipStartup, ManyStrayKeysAreNamedThenCountedInTheLog) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    std::string vantor = "log_dest=hip.log\nlog_level=INFO\ntimestamp=false\n";
    for (int i = 0; i < 200000; ++i) vantor += "stray" + std::to_string(100000 + i) + "=a stray value\n";
    writeTextFile(kProfileHipStartup + "vantor.conf", vantor);
    const std::string log = kProfileHipStartup + "hip.log";
    auto p = device.start();
    ASSERT_TRUE(waitFor([&] { return running() || !p->running(); }, kLongHipStartup)) << readFile(log);
    ASSERT_TRUE(p->signal(SIGTERM));
    const RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    const std::string written = readFile(log);
    EXPECT_EQ(countOf(written, "unknown key 'stray"), 10) << written.substr(0, 4000);
    EXPECT_EQ(countOf(written, "unknown key 'stray100000' (value 'a stray value') ignored\n"), 1);
    EXPECT_EQ(countOf(written, "unknown key 'stray100009' (value 'a stray value') ignored\n"), 1);
    EXPECT_EQ(
        countOf(written, "vantor.conf: 199990 more unknown keys ignored (only the first 10 are named)\n"), 1)
        << written.substr(0, 4000);
    EXPECT_LT(written.size(), 256u * 1024) << written.substr(0, 4000);
    // The log goes somewhere: nothing of it on standard error.
    EXPECT_FALSE(has(r.err, "unknown key")) << r.err.substr(0, 4000);
  });
}

// No log destination: the settings check's lines go to standard error, and
// a value's terminal controls (clear the screen, set the window's title)
// arrive there escaped as in the log file, not as controls.
TEST(HipStartup, ASettingsWarningOnStandardErrorHoldsNoTerminalControls) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    writeTextFile(kProfileHipStartup + "vantor.conf",
                  "log_level=INFO\nlog_dset=\x1b[2J\x1b]0;owned\x07 hip.log\n");
    auto p = device.start();
    ASSERT_TRUE(waitFor([&] { return running() || !p->running(); }, kLongHipStartup)) << p->wait(1ms).err;
    ASSERT_TRUE(p->signal(SIGTERM));
    const RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    EXPECT_EQ(
        countOf(r.err, "vantor.conf: unknown key 'log_dset' (value ' [2J ]0;owned  hip.log') ignored\n"), 1)
        << r.err;
    for (const char control : {'\x1b', '\x07'}) EXPECT_FALSE(has(r.err, std::string(1, control))) << r.err;
  });
}

// The daemon owns its log file: its start marks the run there with two
// empty lines, once; shell commands beside it write nothing into the file
// (a device whose shell is used often had a file of their blank lines and
// stray lines).
TEST(HipStartup, ARunIsMarkedOnceInTheLogFileAndTheShellAddsNothing) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    writeTextFile(kProfileHipStartup + "vantor.conf", "log_dest=hip.log\nlog_level=INFO\ntimestamp=false\n");
    const std::string log = kProfileHipStartup + "hip.log";
    auto p = device.start();
    ASSERT_TRUE(
        waitFor([&] { return has(readFile(log), "Accepted config") || !p->running(); }, kLongHipStartup))
        << readFile(log);
    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string written = readFile(log);
    EXPECT_EQ(written.rfind("\n\n", 0), 0u) << written.substr(0, 200);
    EXPECT_EQ(countOf(written, "\n\n"), 1) << written;
    const std::vector<std::vector<std::string>> commands = {{"help"},
                                                            {"-v", "help"},
                                                            {"log", "5"},
                                                            {"license"},
                                                            {"profile"},
                                                            {"service"},
                                                            {"rpc", "no_such_method"},
                                                            {"no-such-command"},
                                                            {"ping", "127.0.0.1"},
                                                            {"status"}};
    for (const auto& command : commands) {
      std::vector<std::string> argv{velomar::test::hipBinary(), "-s", "-c"};
      argv.insert(argv.end(), command.begin(), command.end());
      RunResult shell = velomar::test::run(argv, {.timeout = 30s});
      EXPECT_FALSE(shell.timedOut) << command[0];
      EXPECT_FALSE(sanitizerReport(shell)) << shell.out << shell.err;
    }
    EXPECT_EQ(readFile(log), written);
  });
}

// --- The profile found without ".current" ----------------------------------

// What a folder holds, by name.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// The working folder of a unit ("/") stands in as a fresh, empty one: a
// daemon that strays writes there, not into the host's own root.
class StartedElsewhere {
 public:
  StartedElsewhere() {
    if (::chdir(folder_.path().c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~StartedElsewhere() { (void)!::chdir("/"); }
  std::vector<std::string> left() const { return entriesOf(folder_.path()); }

 private:
  velomar::test::TempDir folder_{"startdir"};
};

// A complete profile and no ".current", as a fresh install leaves it: the
// daemon picks the profile, names it in ".current", and from then on works
// in it only: its lock, the agent's files and the log are the profile's,
// the key is found, and the folder it was started from stays empty.
TEST(HipStartup, AProfileWithoutDotCurrentIsTakenWhereverTheDaemonStarts) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceHipStartup device;
    writeTextFile(kProfileHipStartup + "vantor.conf", "log_dest=hip.log\nlog_level=INFO\ntimestamp=false\n");
    const std::string dotCurrent = "/opt/qvl/profiles/.current";
    ASSERT_TRUE(fs::remove(dotCurrent));
    const std::string log = kProfileHipStartup + "hip.log";
    StartedElsewhere from;
    auto p = device.start();
    ASSERT_TRUE(waitFor([&] { return running() || !p->running(); }, kLongHipStartup))
        << readFile(log) << p->wait(1ms).out << p->wait(1ms).err;
    ASSERT_TRUE(running()) << readFile(log) << p->wait(1ms).out << p->wait(1ms).err;
    EXPECT_EQ(readFile(dotCurrent), "default\n");
    EXPECT_EQ(fs::status(dotCurrent).permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::exists(kProfileHipStartup + "hip.lock"));
    EXPECT_TRUE(fs::is_directory(kProfileHipStartup + "peer_public_keys"));
    EXPECT_TRUE(has(readFile(log), "HIP threads initialization completed.")) << readFile(log);
    ASSERT_TRUE(p->signal(SIGTERM));
    const RunResult r = p->wait(kStopBound);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err + readFile(log), "failed to load private key"));
    EXPECT_TRUE(has(readFile(log), "init_hip: deinit successful, exiting")) << readFile(log);
    EXPECT_EQ(from.left(), std::vector<std::string>{});
  });
}

// No profile folder at all: one line naming where it was looked for, and
// nothing written where the daemon was started.
TEST(HipStartup, NoProfileIsSaidClearly) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    StartedElsewhere from;
    RunResult r = velomar::test::run({velomar::test::hipBinary()}, {.timeout = kLongHipStartup});
    EXPECT_EQ(from.left(), std::vector<std::string>{});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(
        countOf(r.err,
                "hip: no device profile found in /opt/qvl/profiles/ (nor a usable \".current\" there)\n"),
        1)
        << r.err;
    EXPECT_FALSE(has(r.out + r.err, "failed to load private key"));
    EXPECT_FALSE(fs::exists(kPidFile));
  });
}

// Not root: said at once, before anything is touched.
TEST(HipStartup, ANonRootUserIsToldToRunItAsRoot) {
  VELOMAR_REQUIRE_ROOT();
  RunResult r = velomar::test::run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", velomar::test::hipBinary()},
      {.timeout = kLongHipStartup});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "hip: the daemon must run as root (started with user id 65534)")) << r.err;
}

}  // namespace
