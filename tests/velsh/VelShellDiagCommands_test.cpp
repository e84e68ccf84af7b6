// The diagnostic commands against the test daemon: which are offered, the
// system report, ping and its notifications, the network scan, raw
// JSON-RPC requests and notifications.
#include "velsh/VelShellDiagCommands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "InstalledProduct.h"
#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "RpcShellSupport.h"
#include "Subprocess.h"
#include "velsh/velsh_main.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using velomar::test::TestDaemon;

namespace {

void writeExecutable(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0755);
}

// "nmap" is offered only where the scanner is installed.
void offerNmap(VelShell& shell) {
  velomar::test::writableOverlay("/usr/bin");
  writeExecutable("/usr/bin/nmap", "#!/bin/sh\n");
  shell.loadCommands();
}

std::set<std::string> diagCommands(VelShell& shell) {
  std::set<std::string> names;
  for (const auto& [name, command] : shell.commands)
    if (command.group == VelShellCommand::GROUP_DIAG) names.insert(name);
  return names;
}

std::vector<std::string> sysreportFiles() {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("sysreport", 0) == 0) found.push_back(e.path());
  return found;
}

}  // namespace

TEST(VelShellDiag, CommandsOfferedByWhatTheHostHas) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::writableOverlay("/usr/bin");
    const std::string marker = DeviceUtils::getConfigPath(VelShellDiagCommands::kTestSupportMarker);
    struct Case {
      bool nmap;
      bool marker;
      std::set<std::string> expected;
    };
    const Case cases[] = {
        {false, false, {"diag-report", "dirigon", "ping", ".rpc_notify"}},
        {true, false, {"diag-report", "dirigon", "ping", "nmap", ".rpc_notify"}},
        {false, true, {"diag-report", "dirigon", "ping", "rpc", ".rpc_notify"}},
        {true, true, {"diag-report", "dirigon", "ping", "nmap", "rpc", ".rpc_notify"}},
        {false, false, {"diag-report", "dirigon", "ping", ".rpc_notify"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("nmap ") + (c.nmap ? "yes" : "no") + ", marker " + (c.marker ? "yes" : "no"));
      fs::remove("/usr/bin/nmap");
      fs::remove(marker);
      if (c.nmap) writeExecutable("/usr/bin/nmap", "#!/bin/sh\n");
      if (c.marker) std::ofstream(marker) << "";
      w.shell.loadCommands();
      EXPECT_EQ(diagCommands(w.shell), c.expected);
      w.out.take();
      w.shell.showHelpAll(false);
      const std::string help = w.out.take();
      EXPECT_NE(help.find("Diagnostic Commands:"), std::string::npos);
      EXPECT_EQ(help.find(".rpc_notify"), std::string::npos);
      EXPECT_EQ(help.find("nmap a local device") != std::string::npos, c.nmap);
    }
  });
}

// The report file is made before the script runs, handed to it, and gone
// afterwards on every path.
TEST(VelShellDiag, SystemReport) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        if (const char* locks = std::getenv("QVL_LOCK_DIR")) fs::create_directories(locks);
        const std::string script = VelShellDiagCommands::kReportScript;
        struct Case {
          const char* name;
          const char* body;  // null: no script installed
          const char* line;
          bool ok;
          const char* printed;
        };
        const Case cases[] = {
            {"three lines", "printf 'one\\ntwo\\nthree\\n' > \"$1\"", "diag-report", true,
             "Generating system report...\nSystem Report\none\ntwo\nthree\n"},
            {"words after the command", "printf 'one\\ntwo\\nthree\\n' > \"$1\"", "diag-report now please",
             true, "Generating system report...\nSystem Report\none\ntwo\nthree\n"},
            {"nothing written", "true", "diag-report", false,
             "Generating system report...error: failed to generate report.\n\n"},
            {"script fails", "echo partial > \"$1\"; exit 1", "diag-report", false,
             "Generating system report...error running report script\n"},
            {"no script", nullptr, "diag-report", false,
             "error: the report script is not installed (no /opt/qvl//bin/qvl-sendreport.sh): the product's "
             "install step places it\n"},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          fs::remove(script);
          // The script checks that it was handed an existing, empty, plain
          // file that only its owner can read.
          if (c.body != nullptr)
            writeExecutable(script,
                            std::string("#!/bin/sh\n[ -f \"$1\" ] && [ ! -L \"$1\" ] && [ ! -s \"$1\" ] && "
                                        "[ \"$(stat -c %a \"$1\")\" = 600 ] || exit 9\n"
                                        "echo \"$1\" > /opt/qvl/handed\n") +
                                c.body + "\n");
          EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
          EXPECT_EQ(w.out.take(), c.printed);
          EXPECT_TRUE(sysreportFiles().empty());
          if (c.body != nullptr) {
            std::string handed;
            std::getline(std::ifstream("/opt/qvl/handed"), handed);
            EXPECT_EQ(handed.rfind("/tmp/sysreport.", 0), 0u) << handed;
            EXPECT_EQ(handed.size(), std::string("/tmp/sysreport.XXXXXX").size());
          }
        }
      },
      {.extraTmpfs = {"/tmp"}});
}

// The installed report script on the test device: the report has each of
// its sections and none of the profile's secrets, not even those a log line
// gave away, by their value alone, after a word that names a secret or as a
// URL's password; the device's public names (the manager's HIT, an LSI,
// addresses) stay.
TEST(VelShellDiag, SystemReportOfTheInstalledScript) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        if (const char* locks = std::getenv("QVL_LOCK_DIR")) fs::create_directories(locks);
        const std::string dest = installed::installProduct();
        installed::place(dest,
                         {"/usr/local/bin/hip", "/usr/local/bin/velsh", VelShellDiagCommands::kReportScript});
        const std::string passPhrase = "pass-phrase-7f3a9c";
        const std::string keyLine = "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG";
        const std::string sharedKey = "sv-key-5e61d2";
        const std::string cookie = "c00kie-42aa17";
        const std::string managerHit = "2001:2b:1f03:8c2e:77a1:4d09:e5b6:31c0";
        profilefix::put(w.profile + "/keystore_passphrase", passPhrase + "\n");
        profilefix::put(w.profile + "/device.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + keyLine +
                                                       "\n-----END ENCRYPTED PRIVATE KEY-----\n");
        // Another key pair's private half, kept in the profile under any name.
        const std::string otherKeyLine = "MIIEowIBAAKCAQEAu9xV3kq2Zp0s";
        profilefix::put(w.profile + "/ha.key", "-----BEGIN RSA PRIVATE KEY-----\n" + otherKeyLine +
                                                   "\n-----END RSA PRIVATE KEY-----\n");
        profilefix::put(w.profile + "/dirigon_identity",
                        "cert_sha=" + managerHit + "\nshared_key=" + sharedKey + "\n");
        const std::string setting = "wifi-key-6d02e9";  // a secret-named setting's value
        // A proxy's password, in its URL.
        const std::string proxyPass = "proxy-pw-0c7e3a";
        profilefix::put(w.profile + "/vantor.conf", "log_dest=hip.log\nbackhaul_psk=" + setting +
                                                        "\nhttp_proxy=http://px:" + proxyPass +
                                                        "@proxy.example:3128\n");
        const std::string jsonPsk = "json-psk-93b7c4";
        profilefix::put(w.profile + "/platform.json",
                        R"({"ports":[{"name":"wlan0","ssid":"site-net","psk":")" + jsonPsk +
                            R"("}]})"
                            "\n");
        // Secrets only the log holds, found by the word before them.
        const std::string loggedKey = "MIIBVQIBADANBgkqhkiG9w0BAQEFAASC";
        const std::string token = "tok-1d8e5a", bearer = "eyJhbGciOi.bear3r", password = "pw-4c1f0b";
        const std::string psk = "psk-a07e21", sessionCookie = "sess-9f2d7e";
        const std::string urlPass = "url-pw-5d21b8", credentials = "cred-e4a90f";
        const std::string association =
            "[INFO] HIP association with " + managerHit + " (LSI 1.0.0.2) at 192.0.2.7";
        profilefix::put(
            w.profile + "/hip.log",
            "[INFO] started\n[DEBUG] unlocking with " + passPhrase + "\n[DEBUG] key " + keyLine +
                "\n[DEBUG] identity " + sharedKey + "\n[DEBUG] session cookie=" + cookie +
                "\n[DEBUG] ha key line " + otherKeyLine + "\n[DEBUG] joining with " + setting + " and " +
                jsonPsk + "\n-----BEGIN PRIVATE KEY-----\n" + loggedKey +
                "\n-----END PRIVATE KEY-----\n[DEBUG] fetch ?token=" + token +
                "\n[DEBUG] Authorization: Bearer " + bearer + "\n[DEBUG] login password=" + password +
                "\n[DEBUG] radio psk " + psk + "\n[DEBUG] session cookie " + sessionCookie +
                "\n[DEBUG] fetch https://ops:" + urlPass + "@mgr.example/api\n[DEBUG] proxy said 407 to " +
                proxyPass + "\n[DEBUG] share credentials=" + credentials + "\n" + association +
                "\n[INFO] all running\n");

        // The manager as a peer: its row of the peers table as the shell
        // prints it.
        w.daemon->setHipPeers({{"manager", managerHit, "1.0.0.2", "192.0.2.7", "", ""}});
        EXPECT_TRUE(w.shell.dispatchCommand("status peers"));
        std::string managerRow;
        std::istringstream table(w.out.take());
        for (std::string row; std::getline(table, row);)
          if (row.find(managerHit) != std::string::npos) managerRow = row;
        ASSERT_NE(managerRow, "");

        EXPECT_TRUE(w.shell.dispatchCommand("diag-report"));
        const std::string report = w.out.take();
        EXPECT_NE(report.find(managerRow + "\n"), std::string::npos) << managerRow << "\n" << report;
        EXPECT_EQ(report.rfind("Generating system report...\nSystem Report\nVelomar system report\n", 0), 0u)
            << report;
        for (const std::string& part : std::vector<std::string>{
                 "===== version =====\nvelomar v", "===== profile =====\ncurrent profile: test\n",
                 "===== velsh status =====", "===== status hip =====", "===== tunnels and peers =====",
                 "===== links and routes =====", "===== log =====", "[INFO] all running\n",
                 "===== disk =====", "===== memory =====", "Mem:", association + "\n",
                 "[DEBUG] fetch https://ops:<redacted>@mgr.example/api\n"})
          EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
        for (const std::string& secret :
             {passPhrase, keyLine, sharedKey, cookie, otherKeyLine, setting, jsonPsk, loggedKey, token,
              bearer, password, psk, sessionCookie, proxyPass, urlPass, credentials})
          EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
        EXPECT_TRUE(sysreportFiles().empty());
      },
      {.extraTmpfs = {"/tmp"}});
}

// The report script run by itself: a link at the path (another user's, in
// the sticky /tmp) is replaced by the report, the file it names is left
// alone, and the report is the owner's alone; a folder at the path is
// refused.
TEST(VelShellDiag, InstalledReportScriptReplacesALinkAtItsPath) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World&) {
        const std::string dest = installed::installProduct();
        installed::place(dest, {VelShellDiagCommands::kReportScript});
        const std::string script = VelShellDiagCommands::kReportScript;
        ::umask(022);
        profilefix::put("/tmp/victim", "kept\n");
        ::chmod("/tmp/victim", 0600);
        fs::create_symlink("/tmp/victim", "/tmp/report");
        EXPECT_EQ(std::system(("/bin/sh " + script + " /tmp/report").c_str()), 0);
        EXPECT_EQ(profilefix::get("/tmp/victim"), "kept\n");
        struct stat st {};
        ASSERT_EQ(::lstat("/tmp/report", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(profilefix::get("/tmp/report").rfind("Velomar system report\n", 0), 0u);

        fs::create_directory("/tmp/folder");
        EXPECT_NE(std::system(("/bin/sh " + script + " /tmp/folder 2>/dev/null").c_str()), 0);
        EXPECT_TRUE(fs::is_empty("/tmp/folder"));
        // Nothing is left behind beside the path.
        for (const auto& e : fs::directory_iterator("/tmp"))
          EXPECT_EQ(e.path().filename().string().rfind(".qvl-sendreport", 0), std::string::npos) << e.path();
      },
      {.extraTmpfs = {"/tmp"}});
}

// The report script run by itself, over a log and a command's output: a
// URL's password goes wherever the URL stands on its line, and so does a
// credentials value however it is written; the URL's scheme, user and host
// and the rest of the line stay. A password or credentials value the
// profile's own files hold goes also where it stands alone.
TEST(VelShellDiag, InstalledReportScriptCleansUrlPasswordsAndCredentials) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        const std::string dest = installed::installProduct();
        installed::place(dest, {VelShellDiagCommands::kReportScript});
        const struct {
          const char* line;
          const char* cleaned;
          std::vector<std::string> secrets;
        } cases[] = {
            {"[DEBUG] GET https://user:pw-7a1c0e@host.example/ failed",
             "[DEBUG] GET https://user:<redacted>@host.example/ failed",
             {"pw-7a1c0e"}},
            {"https://admin:pw-2b9d4f@host.example:8443/api",
             "https://admin:<redacted>@host.example:8443/api",
             {"pw-2b9d4f"}},
            {"[INFO] relay at wss://relay:pw-5e0a3b@relay.example",
             "[INFO] relay at wss://relay:<redacted>@relay.example",
             {"pw-5e0a3b"}},
            {R"({"ws_proxy":"http://px:pw-c4d81e@proxy.example:3128","next":"a@b"})",
             R"({"ws_proxy":"http://px:<redacted>@proxy.example:3128","next":"a@b"})",
             {"pw-c4d81e"}},
            {"see <HTTPS://Ops:pw-91f3aa@host.example/x>",
             "see <HTTPS://Ops:<redacted>@host.example/x>",
             {"pw-91f3aa"}},
            {"two ftp://a:pw-0d6b2c@h1.example/x and ftp://b:pw-e83f51@h2.example/y",
             "two ftp://a:<redacted>@h1.example/x and ftp://b:<redacted>@h2.example/y",
             {"pw-0d6b2c", "pw-e83f51"}},
            // A password that holds ":" and "@": up to the last "@" before the host.
            {"[DEBUG] proxy http://px:pw:7f@e2@proxy.example:3128 ok",
             "[DEBUG] proxy http://px:<redacted>@proxy.example:3128 ok",
             {"pw:7f@e2"}},
            // A user alone, and an "@" after the host, are no password.
            {"clone https://builder@git.example/repo.git", "clone https://builder@git.example/repo.git", {}},
            {"GET https://host.example/mail?to=ops@example.org",
             "GET https://host.example/mail?to=ops@example.org",
             {}},
            {"credentials=cred-3f9a21", "credentials=<redacted>", {"cred-3f9a21"}},
            {"[DEBUG] credentials = \"cred a7 c1\" loaded",
             "[DEBUG] credentials = <redacted>",
             {"cred a7 c1"}},
            {"[DEBUG] credentials:'cred-b2 e9'", "[DEBUG] credentials:<redacted>", {"cred-b2 e9"}},
            {R"({"credentials": "cred-55d0fa", "user": "ops"})",
             R"({"credentials": <redacted>)",
             {"cred-55d0fa"}},
            {"{'credentials': 'cred-6c1e07'}", "{'credentials': <redacted>", {"cred-6c1e07"}},
            {"CREDENTIALS=cred-8e2b94", "CREDENTIALS=<redacted>", {"cred-8e2b94"}},
            {"mount -o aws_credentials=cred-19ab3c,uid=0",
             "mount -o aws_credentials=<redacted>",
             {"cred-19ab3c"}},
            {"--credentials=cred-c07d5e --verbose", "--credentials=<redacted>", {"cred-c07d5e"}},
            {"loaded credentials \"cred 4d e6\" from the vault",
             "loaded credentials <redacted> from the vault",
             {"cred 4d e6"}},
            // Known from the profile's settings, alone on a log line.
            {"[DEBUG] proxy refused pr0xy-pass-61c2",
             "[DEBUG] proxy refused <redacted>",
             {"pr0xy-pass-61c2"}},
            {"[DEBUG] login with cr3d-from-file-9d", "[DEBUG] login with <redacted>", {"cr3d-from-file-9d"}},
        };
        profilefix::put(w.profile + "/vantor.conf",
                        "log_dest=hip.log\nhttp_proxy=http://px:pr0xy-pass-61c2@proxy.example:3128\n");
        profilefix::put(w.profile + "/share.conf", "credentials = cr3d-from-file-9d\n");
        std::string log;
        for (const auto& c : cases) log += std::string(c.line) + "\n";
        profilefix::put(w.profile + "/hip.log", log);
        // A command's output: the same lines from "df".
        profilefix::putExecutable("/opt/qvl/fakebin/df", "#!/bin/sh\ncat " + w.profile + "/hip.log\n");
        const std::string script = VelShellDiagCommands::kReportScript;
        ASSERT_EQ(std::system(("PATH=/opt/qvl/fakebin:$PATH /bin/sh " + script + " /tmp/report").c_str()), 0);
        const std::string report = profilefix::get("/tmp/report");
        const size_t disk = report.find("===== disk =====\n");
        ASSERT_NE(disk, std::string::npos) << report;
        for (const auto& c : cases) {
          SCOPED_TRACE(c.line);
          // In the log's section and in the command's.
          const size_t inLog = report.find("\n" + std::string(c.cleaned) + "\n");
          EXPECT_LT(inLog, disk) << report;
          EXPECT_NE(report.find("\n" + std::string(c.cleaned) + "\n", disk), std::string::npos) << report;
          for (const std::string& secret : c.secrets)
            EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
        }
      },
      {.extraTmpfs = {"/tmp"}});
}

// Lines of a megabyte each, as a manager's long names or a value logged
// whole make them, with secrets at both ends: a cleaning that takes time
// linear in a line's length is done with them well within the bound, one
// that tries its patterns again from every character of a line needs
// hours. Both ends are cleaned and what lies between stays.
TEST(VelShellDiag, InstalledReportScriptCleansLongLinesInLinearTime) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        const std::string dest = installed::installProduct();
        installed::place(dest, {VelShellDiagCommands::kReportScript});
        // The characters of a name, none of them a secret word.
        const auto nameOf = [](uint32_t seed, size_t size) {
          const char alphabet[] = "abcdefghij0123456789.-_";
          std::string name;
          while (name.size() < size) {
            seed = seed * 1103515245u + 12345u;
            name += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
          }
          return name;
        };
        const std::string name = nameOf(1, 1000000);
        // A long secret of the profile's own, as a token can be.
        const std::string longToken = "tk-" + nameOf(2, 20000);
        profilefix::put(w.profile + "/vantor.conf",
                        "http_proxy=http://px:proxy-pw-61c2e8@proxy.example:3128\n"
                        "auth_token=" +
                            longToken + "\n");
        const std::string scheme(1000000, 'm');
        const struct {
          const char* shape;
          std::string line;
          std::string cleaned;
          std::vector<std::string> secrets;
        } cases[] = {
            {"URL, name, secret word",
             "[DEBUG] GET https://ops:pw-1a2b3c@mgr.example/ " + name + " token tok-4d5e6f",
             "[DEBUG] GET https://ops:<redacted>@mgr.example/ " + name + " token <redacted>",
             {"pw-1a2b3c", "tok-4d5e6f"}},
            {"secret word, a scheme's letters, URL, setting",
             "credentials cred-7a8b9c " + scheme + "://relay:pw-0d1e2f@relay.example/ password=pw-3a4b5c",
             "credentials <redacted> " + scheme + "://relay:<redacted>@relay.example/ password=<redacted>",
             {"cred-7a8b9c", "pw-0d1e2f", "pw-3a4b5c"}},
            {"the profile's secret, name, the profile's secret",
             "proxy-pw-61c2e8 " + name + " proxy-pw-61c2e8",
             "<redacted> " + name + " <redacted>",
             {"proxy-pw-61c2e8"}},
        };
        std::string log;
        for (const auto& c : cases) log += c.line + "\n";
        profilefix::put(w.profile + "/hip.log", log + "[DEBUG] sent " + longToken + " back\n");
        const velomar::test::RunResult r =
            velomar::test::run({"/bin/sh", VelShellDiagCommands::kReportScript, "/tmp/report"},
                               {.timeout = std::chrono::seconds(60)});
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string report = profilefix::get("/tmp/report");
        for (const auto& c : cases) {
          SCOPED_TRACE(c.shape);
          EXPECT_NE(report.find("\n" + c.cleaned + "\n"), std::string::npos);
          for (const std::string& secret : c.secrets)
            EXPECT_EQ(report.find(secret), std::string::npos) << secret;
        }
        EXPECT_EQ(report.find(longToken.substr(0, 100)), std::string::npos);
        EXPECT_EQ(report.find(longToken.substr(longToken.size() - 100)), std::string::npos);
        EXPECT_NE(report.find("\n[DEBUG] sent <redacted>"), std::string::npos);
      },
      {.extraTmpfs = {"/tmp"}});
}

// A report ended part-way by a signal to its process group (Ctrl-C at the
// terminal, the service stopped) leaves neither its folder, which holds the
// profile's secrets, nor a part of the report behind.
TEST(VelShellDiag, InstalledReportScriptEndedPartWayLeavesNothing) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        const std::string dest = installed::installProduct();
        installed::place(dest, {VelShellDiagCommands::kReportScript});
        profilefix::put(w.profile + "/keystore_passphrase", "pass-phrase-5b1e07\n");
        // "df" says that the report has come to it, then waits to be ended.
        ASSERT_EQ(::mkfifo("/tmp/started", 0600), 0);
        profilefix::putExecutable("/opt/qvl/fakebin/df",
                                  "#!/bin/sh\necho started > /tmp/started\nexec sleep 600\n");
        const auto left = [] {
          std::vector<std::string> found;
          for (const auto& e : fs::directory_iterator("/tmp")) {
            const std::string name = e.path().filename();
            if (name.find("qvl-sendreport.") != std::string::npos || name == "report") found.push_back(name);
          }
          return found;
        };
        const char* const path = std::getenv("PATH");
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
          SCOPED_TRACE(strsignal(sig));
          std::vector<std::string> words{
              "/usr/bin/env", "PATH=/opt/qvl/fakebin:" + std::string(path != nullptr ? path : "/bin"),
              "/bin/sh", VelShellDiagCommands::kReportScript, "/tmp/report"};
          std::vector<char*> argv;
          for (auto& word : words) argv.push_back(word.data());
          argv.push_back(nullptr);
          const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          pid_t pid = -1;
          ASSERT_EQ(velomar::test::spawnInOwnGroup(argv.data(), environ, devnull, devnull, 2, pid), 0);
          ::close(devnull);
          // A guard against a script that never gets there, not a measure.
          const int started = ::open("/tmp/started", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          pollfd ready{started, POLLIN, 0};
          const bool there = ::poll(&ready, 1, 60000) == 1;
          ::close(started);
          if (there) {
            // Part-way: its folder and the report's first part are there.
            EXPECT_EQ(left().size(), 2u);
          }
          ::kill(-pid, sig);
          int status = 0;
          ASSERT_EQ(::waitpid(pid, &status, 0), pid);
          ASSERT_TRUE(there);
          EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
          EXPECT_EQ(left(), std::vector<std::string>{});
        }
      },
      {.extraTmpfs = {"/tmp"}});
}

TEST(VelShellDiag, PingArguments) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* line;
      bool ok;
      const char* printed;  // the beginning of the output
      const char* params;   // what "velsh_ping" was sent, or null for nothing
    };
    const Case cases[] = {
        {"ping -I", false, "error: missing source interface\n", nullptr},
        {"ping 192.0.2.7 -pg", false, "error: missing port group ID\n", nullptr},
        {"ping -o", false, "error: no ping target specified\n\n", nullptr},
        {"ping 192.0.2.7 192.0.2.8", false, "error: unknown parameter (192.0.2.8)\n", nullptr},
        {"ping -I eth1 192.0.2.7", true, "from eth1\npinging 192.0.2.7....",
         R"({"ip_address":"192.0.2.7","network":"underlay_network","source_ifc":"eth1"})"},
        {"ping 192.0.2.7 -o -pg 3", true, "pinging 192.0.2.7....",
         R"({"ip_address":"192.0.2.7","network":"overlay_network","port_group":"3"})"},
        {"ping -I a -pg 1 -I b  host.example -pg 2", true, "from a\nfrom b\npinging host.example....",
         R"({"ip_address":"host.example","network":"underlay_network","port_group":"2","source_ifc":"b"})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      const size_t before = w.daemon->requests("velsh_ping").size();
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      const std::string out = w.out.take();
      EXPECT_EQ(out.substr(0, std::string(c.printed).size()), c.printed) << out;
      const auto sent = w.daemon->requests("velsh_ping");
      if (c.params == nullptr) {
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(canonical(sent.back().params), canonical(c.params));
      EXPECT_NE(out.find("ping OK: "), std::string::npos) << out;
    }
    // No argument: the command's help.
    EXPECT_TRUE(w.shell.dispatchCommand("ping"));
    // The agent pings addresses: the help offers no host name.
    const std::string help = w.out.take();
    EXPECT_NE(help.find("ping <ip> -I <interface>"), std::string::npos) << help;
    EXPECT_EQ(help.find("hostname"), std::string::npos) << help;
  });
}

// What the agent sends after "velsh_ping" and what the operator sees.
TEST(VelShellDiag, PingFollowsItsJob) {
  VELOMAR_REQUIRE_ROOT();
  struct Note {
    const char* method;
    const char* params;
  };
  struct Case {
    const char* name;
    const char* start;  // the start reply's result, or an error when it begins with "!"
    std::vector<Note> notes;
    const char* printed;  // everything after "pinging T..."
  };
  const std::string t = "192.0.2.7";
  const std::vector<Case> cases = {
      {"answered",
       R"({"key":"k"})",
       {{"ping_ovl", R"({"key":"k","status":"started"})"},
        {"ping_ovl", R"({"key":"k","status":"update","replies":["192.0.2.7"],"latencies":[12.5]})"},
        {"ping_ovl", R"({"key":"k","status":"done"})"}},
       ".....ping OK: 192.0.2.7 (12.5 ms)\n\n"},
      {"another job's key",
       R"({"key":"k"})",
       {{"ping_ovl", R"({"key":"x","status":"update","replies":["192.0.2.7"],"latencies":[1]})"},
        {"ping_ovl", R"({"key":"k","status":"done"})"}},
       ".ping failed: 192.0.2.7\n\n"},
      {"listed twice, fewer latencies",
       R"({"key":"k"})",
       {{"ping_ovl",
         R"({"key":"k","status":"update","replies":["192.0.2.7","192.0.2.9","192.0.2.7"],"latencies":[3,4]})"},
        {"ping_ovl", R"({"key":"k","status":"done"})"}},
       "...ping OK: 192.0.2.7 (3 ms)\n\nping OK: 192.0.2.7\n\n"},
      {"error notification",
       R"({"key":"k"})",
       {{"ping_ovl", R"({"key":"k","status":"error","error":"no such port group"})"},
        {"ping_ovl", R"({"key":"k","status":"done"})"}},
       ".error: no such port group\nping failed: 192.0.2.7\n\n"},
      {"done without a reply",
       R"({"key":"k"})",
       {{"ping_ovl", R"({"key":"k","status":"done"})"}},
       ".ping failed: 192.0.2.7\n\n"},
      {"notes without params or key",
       R"({"key":"k"})",
       {{"ping_ovl", ""},
        {"ping_ovl", R"({"status":"done"})"},
        {"ping_ovl", R"({"key":"k","status":"done"})"}},
       ".ping failed: 192.0.2.7\n\n"},
      {"silence",
       R"({"key":"k"})",
       {{"ping_ovl", R"({"key":"k","status":"started"})"}},
       "...error: timeout\n"},
      {"another notification", R"({"key":"k"})", {{"tunnel", R"({"key":"k"})"}}, ".error: timeout\n"},
      {"empty key", R"({"key":""})", {}, "error starting ping\n"},
      {"error reply", "!port group not found", {}, "error: port group not found (-32000)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withShell([&](World& w) {
      w.daemon->on("velsh_ping", [&c](TestDaemon::Exchange& x) {
        if (c.start[0] == '!')
          x.error(-32000, c.start + 1);
        else
          x.reply(c.start);
        for (const auto& n : c.notes) x.notify(n.method, n.params);
      });
      const int errorsBefore = w.shell.errorsReported;
      const bool ok = w.runPastSilence(1, [&] { return w.shell.dispatchCommand("ping " + t); });
      EXPECT_TRUE(ok);
      EXPECT_EQ(w.out.take(), "pinging " + t + "..." + c.printed);
      // Scripts see a ping without an answer, or one that went wrong, fail.
      const bool failed = std::string(c.printed).find("ping OK") == std::string::npos;
      EXPECT_EQ(w.shell.errorsReported != errorsBefore, failed);
    });
  }
}

TEST(VelShellDiag, NetworkScan) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* line;
    const char* startParams;         // null: no start request expected
    std::vector<std::string> polls;  // poll results in turn; the start reply is {"key":"s1"}
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"port group and polls",
       "nmap ovl1 -sP 192.0.2.0/24",
       R"({"pg_index":1,"args":["-sP","192.0.2.0/24"]})",
       {R"({"status":"running","output":["Starting\n"]})", R"({"status":"running"})",
        R"({"status":"completed","output":["host up\n","done\n"]})"},
       "Starting\nhost up\ndone\n\n"},
      {"ovl alone", "nmap ovl -sP", R"({"pg_index":0,"args":["-sP"]})", {R"({"status":"completed"})"}, "\n"},
      {"a bare number", "nmap 1 -sP", R"({"args":["1","-sP"]})", {R"({"status":"completed"})"}, "\n"},
      {"ovl with more", "nmap ovl2x", R"({"args":["ovl2x"]})", {R"({"status":"completed"})"}, "\n"},
      {"poll without status",
       "nmap -sP x",
       R"({"args":["-sP","x"]})",
       {R"({"output":["a"]})"},
       "error:result doesn't contain status\n"},
      {"output not text",
       "nmap -sP x",
       R"({"args":["-sP","x"]})",
       {R"({"status":"running","output":["a\n",7,"b"]})"},
       "a\nerror:unexpected entry in output\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withShell([&](World& w) {
      offerNmap(w.shell);
      size_t polls = 0;
      w.daemon->on("nmap", [&](TestDaemon::Exchange& x) {
        if (x.request.params.find("\"key\"") == std::string::npos)
          x.reply(R"({"key":"s1"})");
        else
          x.reply(polls < c.polls.size() ? c.polls[polls++] : R"({"status":"completed"})");
      });
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
      const auto sent = w.daemon->requests("nmap");
      ASSERT_EQ(sent.size(), 1 + c.polls.size());
      EXPECT_EQ(canonical(sent[0].params), canonical(c.startParams));
      for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(canonical(sent[i].params), canonical(R"({"key":"s1"})"));
    });
  }
}

TEST(VelShellDiag, NetworkScanRefusedOrCanceled) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    offerNmap(w.shell);
    // No component serves the scan.
    w.daemon->notFound("nmap");
    EXPECT_TRUE(w.shell.dispatchCommand("nmap -sP 192.0.2.0/24"));
    EXPECT_EQ(w.out.take(), "error: this build has no network scan\n");

    w.daemon->answer("nmap", R"({"status":"started"})");
    EXPECT_TRUE(w.shell.dispatchCommand("nmap -sP 192.0.2.0/24"));
    EXPECT_EQ(w.out.take(), "error:result doesn't contain key\n");

    // An interrupt noticed at the next poll turns into a cancel.
    w.daemon->on("nmap", [](TestDaemon::Exchange& x) {
      if (x.request.params.find("cancel") != std::string::npos) {
        x.reply(R"({"status":"canceled"})");
      } else {
        g_interrupt_flag = 1;
        x.reply(R"({"key":"s2"})");
      }
    });
    const size_t before = w.daemon->requests("nmap").size();
    EXPECT_TRUE(w.shell.dispatchCommand("nmap -sP 192.0.2.0/24"));
    EXPECT_EQ(w.out.take(), " canceled\n");
    EXPECT_EQ(g_interrupt_flag, 0);
    const auto sent = w.daemon->requests("nmap");
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(canonical(sent.back().params), canonical(R"({"key":"s2","cmd":"cancel"})"));
    g_interrupt_flag = 0;
  });
}

TEST(VelShellDiag, RawRequests) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    std::ofstream(DeviceUtils::getConfigPath(VelShellDiagCommands::kTestSupportMarker)) << "";
    w.shell.loadCommands();
    w.daemon->answer("hello", R"({"hi":1})");
    w.daemon->fail("broken", -32000, "it broke");
    w.daemon->silent("quiet");
    struct Case {
      const char* line;
      bool ok;
      const char* method;   // the method the daemon got, or null for none
      const char* params;   // as it arrived in the message, or null for no params member
      const char* printed;  // null: the reply's text, as received, then a line end
    };
    const Case cases[] = {
        {R"(rpc vnm2 hello {   "delay":1 })", true, "hello", R"({ "delay":1 } )", nullptr},
        {"rpc hip timeout=2 hello", true, "hello", nullptr, nullptr},
        {"rpc timeout=+3 hello", true, "hello", nullptr, nullptr},
        {"rpc vswitch 7", true, "vswitch", "7 ", "\"message\": \"method not found\""},
        {"rpc broken 1", true, "broken", "1 ", nullptr},
        {"rpc timeout=0 hello", false, nullptr, nullptr, "Invalid timeout: 0\n"},
        {"rpc timeout=5s hello", false, nullptr, nullptr, "Invalid timeout: 5s\n"},
        {"rpc timeout=abc hello", false, nullptr, nullptr, "Invalid timeout: abc\n"},
        {"rpc timeout= hello", false, nullptr, nullptr, "Invalid timeout: \n"},
        {"rpc hip timeout=-1 hello", false, nullptr, nullptr, "Invalid timeout: -1\n"},
        {"rpc timeout=2147483648 hello", false, nullptr, nullptr, "Invalid timeout: 2147483648\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      const size_t before = w.daemon->requests().size();
      if (std::string(c.line) == "rpc vswitch 7") w.daemon->notFound("vswitch");
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      const std::string out = w.out.take();
      const auto sent = w.daemon->requests();
      if (c.method == nullptr) {
        EXPECT_EQ(sent.size(), before);
        EXPECT_EQ(out, c.printed);
        continue;
      }
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().method, c.method);
      if (c.params == nullptr) {
        EXPECT_EQ(sent.back().text.find("\"params\""), std::string::npos) << sent.back().text;
      } else {
        EXPECT_NE(sent.back().text.find(std::string("\"params\":") + c.params), std::string::npos)
            << sent.back().text;
      }
      // The reply as it came: the whole message, an error one too.
      EXPECT_EQ(out.find("{\"jsonrpc\":\"2.0\","), 0u) << out;
      EXPECT_EQ(out.back(), '\n');
      if (c.printed != nullptr) {
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
      }
    }

    // Only a target word or a timeout: the help.
    for (const char* line : {"rpc", "rpc hip", "rpc timeout=5", "rpc vnm2 timeout=5"}) {
      EXPECT_TRUE(w.shell.dispatchCommand(line)) << line;
      EXPECT_NE(w.out.take().find("ex: rpc vnm2 hello"), std::string::npos) << line;
    }

    // No reply in time.
    EXPECT_TRUE(w.runPastSilence(w.daemon->requests().size() + 1,
                                 [&] { return w.shell.dispatchCommand("rpc timeout=2 quiet"); }));
    EXPECT_EQ(w.out.take(), "error: timeout\n");
  });
}

TEST(VelShellDiag, RawNotification) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->on("poke", [](TestDaemon::Exchange&) {});
    EXPECT_TRUE(w.shell.dispatchCommand(".rpc_notify velomar.sock poke { \"a\": 2 }"));
    EXPECT_EQ(w.out.take(), "sent");
    ASSERT_TRUE(w.daemon->waitHandled(1));
    const auto sent = w.daemon->requests("poke");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(canonical(sent[0].params), canonical(R"({"a":2})"));
    EXPECT_EQ(sent[0].text.find("\"id\""), std::string::npos);

    EXPECT_FALSE(w.shell.dispatchCommand(".rpc_notify velomar.sock"));
    EXPECT_EQ(w.out.take(), "error: not enough arguments\n");
    EXPECT_TRUE(w.shell.dispatchCommand(".rpc_notify /opt/qvl/nosuch.sock poke"));
    EXPECT_EQ(w.out.take(), "error: error connecting RPC client\n");
  });
}

// The built shell on a pseudo-terminal, as an operator uses it, with the
// test daemon in this process.
namespace {

const char* const kPromptEnd = "\xC2\xBB ";

}  // namespace

TEST(VelshDiagSession, SurvivesTheDaemonGoingAndComingBack) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    std::ofstream(profile + "/enable_yrd_test_support") << "";
    TestDaemon daemon;
    daemon.answer("hello", R"({"n":1})");
    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"-c"}));
    ASSERT_TRUE(p->expect(kPromptEnd));
    p->send("rpc hello\r");
    ASSERT_TRUE(p->expect("\"result\":{\"n\":1}")) << p->output();

    // Restarted: the next request reconnects once and is answered.
    daemon.restart();
    p->send("rpc hello\r");
    ASSERT_TRUE(p->expect("\"result\":{\"n\":1}")) << p->output();

    // Gone: the broken connection ends the request, not the shell.
    daemon.stop();
    p->send("rpc hello\r");
    ASSERT_TRUE(p->expect("error: timeout")) << p->output();
    p->send("rpc hip hello\r");
    ASSERT_TRUE(p->expect("error: cannot reach the daemon: it is not running")) << p->output();

    daemon.restart();
    p->send("rpc hello\r");
    ASSERT_TRUE(p->expect("\"result\":{\"n\":1}")) << p->output();
    p->send("quit\r");
    EXPECT_EQ(p->wait(), 0) << p->output();
    EXPECT_EQ(daemon.requests("hello").size(), 3u);
  });
}

TEST(VelshDiagSession, CtrlCCancelsTheScan) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::writableOverlay("/usr/bin");
    writeExecutable("/usr/bin/nmap", "#!/bin/sh\n");
    velomar::test::makeCurrentProfile();
    TestDaemon daemon;
    std::atomic<int> polls{0};
    daemon.on("nmap", [&polls](TestDaemon::Exchange& x) {
      const std::string& params = x.request.params;
      if (params.find("\"key\"") == std::string::npos) {
        x.reply(R"({"key":"s1"})");
      } else if (params.find("cancel") != std::string::npos) {
        x.reply(R"({"status":"canceled"})");
      } else {
        ++polls;
        x.reply(R"({"status":"running","output":["tick\n"]})");
      }
    });
    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"-c"}));
    ASSERT_TRUE(p->expect(kPromptEnd));
    p->send("nmap ovl1 -sP 192.0.2.0/24\r");
    ASSERT_TRUE(p->expect("tick")) << p->output();
    const int pollsAtInterrupt = polls.load();
    p->send("\x03");
    ASSERT_TRUE(p->expect(" canceled")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEnd));
    // Noticed at the latest after the poll under way: at most one more.
    EXPECT_LE(polls.load(), pollsAtInterrupt + 1);
    const auto sent = daemon.requests("nmap");
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(canonical(sent.back().params), canonical(R"({"key":"s1","cmd":"cancel"})"));
    p->send("quit\r");
    EXPECT_EQ(p->wait(), 0) << p->output();
  });
}
