// A shell object with its output in memory beside a test daemon on the
// current profile's socket, inside a private mount namespace, on a clock
// that moves only when the test moves it: a reply never misses its time-out
// on a loaded machine, and a silence ends only when the test says so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ManualClock.h"
#include "MemoryShell.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ShellHarness.h"
#include "TestDaemon.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "velsh/VelShell.h"
#include "velsh/lineedit/MemoryTerminal.h"

namespace rpcshell {

// The line the shell prints when the current profile's agent cannot be
// reached, for the service named.
inline std::string unreachableLine(const std::string& service) {
  std::string socket;
  ProfileUtils::file_in_current(socket, "velomar.sock");
  return "error: " + unreachableAgentText(socket, service) + "\n";
}

using ::MemoryShell;

struct World {
  std::string profile;
  velomar::test::ManualClock& clock;
  std::unique_ptr<velomar::test::TestDaemon>& daemon;
  MemoryShell& out;
  VelShell& shell;

  // Runs a command on a thread of its own and, once the daemon has handled
  // `handled` requests in all (so every reply and notification it sends is
  // on its way), moves the clock past the command's waits until it returns.
  bool runPastSilence(size_t handled, const std::function<bool()>& command) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread runner([&] {
      result = command();
      done = true;
    });
    const bool served = daemon->waitHandled(handled);
    for (int i = 0; served && i < 6000 && !done; ++i) {
      clock.advance(500000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Never left waiting: the runner must end for the join.
    while (!done) {
      clock.advance(10000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    EXPECT_TRUE(served) << "the daemon never handled " << handled << " requests";
    return result;
  }
};

// The body runs in a private mount namespace with a current profile "test"
// (the working folder), the test daemon on its socket and a shell object.
inline void withShell(const std::function<void(World&)>& body,
                      const velomar::test::PrivateMountOptions& opts = {}) {
  velomar::test::runInPrivateMounts(
      [&] {
        const std::string profile = velomar::test::makeCurrentProfile();
        ASSERT_EQ(::chdir(profile.c_str()), 0);
        // Folders another test of this process resolved are not this one's.
        DeviceUtils::resetPaths();
        velomar::test::ManualClock clock;
        velomar::test::ScopedClock scoped(clock);
        auto daemon = std::make_unique<velomar::test::TestDaemon>();
        MemoryShell out;
        out.shell.loadCommands();
        World world{profile, clock, daemon, out, out.shell};
        body(world);
      },
      opts);
}

// The JSON text in one canonical form, for comparing params.
inline std::string canonical(const std::string& json) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
  return node ? node->toString() : "<not json: " + json + ">";
}

}  // namespace rpcshell
