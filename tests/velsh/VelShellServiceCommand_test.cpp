// The service command against a stand-in "/bin/systemctl" that records its
// calls and keeps the unit's state in a file, and the unit file, both inside
// the test's own mount namespace.
#include "velsh/VelShellServiceCommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MemoryShell.h"
#include "PrivateMounts.h"
#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "Root.h"
#include "ShellHarness.h"

namespace fs = std::filesystem;
using profilefix::get;
using profilefix::put;

namespace {

const std::string kCalls = "/run/systemctl-calls";
const std::string kState = "/run/velomar-state";

// Answers like systemd: "is-active" prints the state, the other verbs change
// it and say what they did.
const char* const kFakeSystemctl =
    "#!/bin/sh\n"
    "echo \"$*\" >> /run/systemctl-calls\n"
    "state=$(cat /run/velomar-state 2>/dev/null || echo inactive)\n"
    "case \"$1\" in\n"
    "  is-active) echo \"$state\" ;;\n"
    "  status) echo \"velomar.service - Velomar\"; echo \"   Active: $state\" ;;\n"
    "  start|restart) echo active > /run/velomar-state; echo \"$1ed velomar\" ;;\n"
    "  stop) echo inactive > /run/velomar-state; echo \"stopped velomar\" ;;\n"
    "esac\n";

// The body runs with the stand-in tool and the unit file in place.
void withSystemd(const std::function<void(MemoryShell&)>& body) {
  velomar::test::runInPrivateMounts([&] {
    velomar::test::writableOverlay("/usr/bin");
    velomar::test::writableOverlay("/etc/systemd/system");
    profilefix::putExecutable(VelShellServiceCommand::kSystemctl, kFakeSystemctl);
    put(VelShellServiceCommand::kUnitFile, "[Service]\nExecStart=/usr/bin/hip\n");
    MemoryShell out;
    out.shell.loadCommands();
    body(out);
  });
}

const char* const kUsage =
    "service :\n"
    "service start   - start the velomar service (if not running)\n"
    "service stop    - stops the velomar service (if running)\n"
    "service restart - restarts the velomar service (if running)\n"
    "service status  - reports the status of the velomar service\n\n";

}  // namespace

TEST(VelShellService, Registered) {
  MemoryShell out;
  out.shell.loadCommands();
  auto it = out.shell.commands.find("service");
  ASSERT_NE(it, out.shell.commands.end());
  EXPECT_EQ(it->second.group, VelShellCommand::GROUP_STATUS);
  EXPECT_EQ(it->second.help, "[start|stop|restart|status] velomar service");
  std::vector<std::string> params;
  it->second.getParamsFromHelp(params);
  EXPECT_EQ(params, (std::vector<std::string>{"start", "stop", "restart", "status"}));
}

// Each form against a running and a stopped unit: what it prints, what it
// returns, and which systemctl calls it made (the running test always first).
TEST(VelShellService, ActsOnTheUnitByItsState) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* line;
    const char* state;  // what "is-active" answers
    bool result;
    std::string output;
    std::string calls;  // after "is-active velomar"
    const char* stateAfter;
  };
  const Case cases[] = {
      {"service", "active", true, "\nvelomar.service - Velomar\n   Active: active\n", "status velomar\n",
       "active"},
      {"service status extra", "inactive", true, "\nvelomar.service - Velomar\n   Active: inactive\n",
       "status velomar\n", "inactive"},
      {"service start", "inactive", true, "\nstarted velomar\n", "start velomar\n", "active"},
      {"service start", "active", false, "Velomar service is already running\n\n", "", "active"},
      // Only the exact word "active" is running.
      {"service start", "activating", true, "\nstarted velomar\n", "start velomar\n", "active"},
      {"service stop", "active", true, "\nstopped velomar\n", "stop velomar\n", "inactive"},
      {"service stop", "inactive", false, "Velomar service is not running.\n\n", "", "inactive"},
      {"service restart", "active", true, "\nrestarted velomar\n", "restart velomar\n", "active"},
      {"service restart", "failed", false, "Can not restart. Velomar service is not running.\n\n", "",
       "failed"},
      {"service start now", "inactive", true, kUsage, "", "inactive"},
      {"service stop now", "active", true, kUsage, "", "active"},
      {"service reload", "active", true, kUsage, "", "active"},
  };
  withSystemd([&](MemoryShell& out) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.line) + " while " + c.state);
      put(kState, std::string(c.state) + "\n");
      fs::remove(kCalls);
      EXPECT_EQ(out.shell.dispatchCommand(c.line), c.result);
      EXPECT_EQ(out.take(), c.output);
      EXPECT_EQ(get(kCalls), "is-active velomar\n" + c.calls);
      EXPECT_EQ(get(kState), std::string(c.stateAfter) + "\n");
    }
  });
}

// Without the unit file or the tool every form reports it first; "start" is
// still tried, "stop" and "restart" count the service as stopped.
TEST(VelShellService, MissingUnitFileOrTool) {
  VELOMAR_REQUIRE_ROOT();
  const std::string unitError =
      "Quarvel Systems velomar.service not found at /etc/systemd/system/velomar.service.\n\n";
  const std::string toolError = "Systemd controller not found at /bin/systemctl.\n\n";
  withSystemd([&](MemoryShell& out) {
    put(kState, "active\n");
    fs::remove(VelShellServiceCommand::kUnitFile);
    struct Case {
      const char* line;
      bool result;
      std::string output;
      std::string calls;
    };
    const Case cases[] = {
        {"service stop", false, unitError + "Velomar service is not running.\n\n", ""},
        {"service restart", false, unitError + "Can not restart. Velomar service is not running.\n\n", ""},
        {"service start", true, unitError + "\nstarted velomar\n", "start velomar\n"},
        {"service", true, unitError + "\nvelomar.service - Velomar\n   Active: active\n", "status velomar\n"},
        {"service bogus", true, unitError + kUsage, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      fs::remove(kCalls);
      EXPECT_EQ(out.shell.dispatchCommand(c.line), c.result);
      EXPECT_EQ(out.take(), c.output);
      EXPECT_EQ(get(kCalls), c.calls);
    }

    // No tool at all: its error alone, and the status display shows nothing.
    fs::remove(VelShellServiceCommand::kSystemctl);
    EXPECT_TRUE(out.shell.dispatchCommand("service status"));
    EXPECT_EQ(out.take(), toolError + "\n\n");
    EXPECT_FALSE(out.shell.dispatchCommand("service stop"));
    EXPECT_EQ(out.take(), toolError + "Velomar service is not running.\n\n");
  });
}

// Stopping or restarting the service ends a remote operator's own session:
// a remote shell does it only in dragon mode.
TEST(VelShellService, RemoteSessionNeedsDragonModeToStop) {
  VELOMAR_REQUIRE_ROOT();
  withSystemd([](MemoryShell& out) {
    out.shell.remoteSession = true;
    put(kState, "active\n");
    for (const char* line : {"service stop", "service restart"}) {
      SCOPED_TRACE(line);
      fs::remove(kCalls);
      EXPECT_FALSE(out.shell.dispatchCommand(line));
      EXPECT_NE(out.take().find("is disabled in this remote session; enable it with 'dragon'"),
                std::string::npos);
      EXPECT_EQ(get(kCalls), "is-active velomar\n");
    }
    // Reports and starts need no dragon mode.
    EXPECT_TRUE(out.shell.dispatchCommand("service status"));
    out.take();
    out.shell.dragonMode = true;
    fs::remove(kCalls);
    EXPECT_TRUE(out.shell.dispatchCommand("service stop"));
    EXPECT_EQ(out.take(), "\nstopped velomar\n");
    EXPECT_EQ(get(kCalls), "is-active velomar\nstop velomar\n");
  });
}

// The built shell on a pseudo-terminal: the error in its colours, then the
// failed command's own line, and a restart that goes through.
TEST(VelshServiceSession, ErrorColoursAndRestart) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::writableOverlay("/usr/bin");
    velomar::test::writableOverlay("/etc/systemd/system");
    profilefix::putExecutable(VelShellServiceCommand::kSystemctl, kFakeSystemctl);
    put(VelShellServiceCommand::kUnitFile, "[Service]\n");
    put(kState, "active\n");
    velomar::test::makeCurrentProfile();
    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"service", "start"}),
                                             {.term = "xterm", .env = {}});
    EXPECT_EQ(p->wait(), 255) << p->output();
    // Bright red (empty prefix), red message, reset.
    EXPECT_NE(p->output().find("\x1b[0;1;31m\x1b[0;22;31mVelomar service is already running"),
              std::string::npos)
        << p->output();
    EXPECT_NE(velomar::test::stripEscapes(p->output()).find("service start: error with command"),
              std::string::npos)
        << p->output();

    auto r = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"service", "restart"}));
    EXPECT_EQ(r->wait(), 0) << r->output();
    EXPECT_NE(velomar::test::stripEscapes(r->output()).find("restarted velomar"), std::string::npos)
        << r->output();
    EXPECT_EQ(get(kCalls), "is-active velomar\nis-active velomar\nrestart velomar\n");
  });
}
