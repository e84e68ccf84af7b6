// The enrolment command against the test daemon: what each form of the line
// sends as "activate" params, what it refuses before sending, the status
// lines, the typed code at the prompt; and "conf", which forwards its forms.
#include "velsh/VelShellConfigCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "RpcShellSupport.h"

using namespace rpcshell;

namespace {

// Stands in for the commands "conf" forwards to, recording their lines.
std::vector<std::string>& recordForwarded(VelShell& shell) {
  static std::vector<std::string> lines;
  lines.clear();
  for (const char* name : {"dirigon", "log"}) {
    shell.commands.erase(name);
    shell.registerCommand(
        VelShellCommand(name, "", "", VelShellCommand::GROUP_DIAG, [](VelShell&, const std::string& l) {
          lines.push_back(l);
          return true;
        }));
  }
  return lines;
}

}  // namespace

TEST(VelShellActivate, ParamsSentForEachForm) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->answer("activate", "{}");
    struct Case {
      const char* line;
      const char* params;  // null: nothing is sent
      const char* printed;
      bool ok;
    } cases[] = {
        {"activate ABC-123", R"({"activation_code":"ABC-123"})", "", true},
        // A lone word is not held to the prompt's characters.
        {"activate my_code.1", R"({"activation_code":"my_code.1"})", "", true},
        {"activate code=C1 persist", R"({"activation_code":"C1","persist_activation_code":true})", "", true},
        {"activate persist", R"({"persist_activation_code":true})", "", true},
        {"activate code=A code=B", R"({"activation_code":"B"})", "", true},
        {"activate activation_code=X", R"({"activation_code":"X"})", "", true},
        {"activate code=", R"({"activation_code":""})", "", true},
        {"activate code=a=b", R"({"activation_code":"a=b"})", "", true},
        {"activate dirigon=10.0.0.1 dirigon=wss://10.0.0.2",
         R"({"map_uri":["https://10.0.0.1:8096","wss://10.0.0.2:443"]})", "", true},
        {"activate dirigon=mgr.test:9000/path", R"({"map_uri":["https://mgr.test:9000"]})", "", true},
        {"activate keystore=os", R"({"keystore":"os"})", "", true},
        {"activate keystore=TPM", R"({"keystore":"TPM"})", "", true},
        {"activate status", "{}", "Provisioning State:  \nLast Step Result:    \n", true},
        {"activate status persist", nullptr, "error: invalid activation argument\n", true},
        {"activate persist status", nullptr, "error: invalid activation argument\n", true},
        {"activate ABC persist", nullptr, "error: invalid activation argument\n", true},
        {"activate persist ABC", nullptr, "error: invalid activation argument\n", true},
        {"activate =x", nullptr, "error: invalid activation argument\n", true},
        {"activate server=x", nullptr, "error: invalid activation argument\n", true},
        {"activate keystore=tpm", nullptr, "error: TPM keystore capability not found for this platform.\n",
         true},
        {"activate code=X dirigon=bad^host", nullptr, "invalid URL:dirigon=bad^host\n", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      const size_t before = w.daemon->requests("activate").size();
      w.out.take();
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      EXPECT_EQ(w.out.take(), c.printed);
      const auto sent = w.daemon->requests("activate");
      if (c.params == nullptr) {
        EXPECT_EQ(sent.size(), before);
      } else {
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(canonical(sent.back().params), canonical(c.params));
      }
    }

    // With the capability the TPM keystore is sent.
    DeviceUtils::addCapability("tpm", false);
    EXPECT_TRUE(w.shell.dispatchCommand("activate keystore=tpm"));
    EXPECT_EQ(canonical(w.daemon->requests("activate").back().params), canonical(R"({"keystore":"tpm"})"));
  });
}

TEST(VelShellActivate, StatusLinesAndFailures) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* name;
      const char* result;  // null: the agent refuses
      const char* printed;
    } cases[] = {
        {"everything",
         R"({"state":"provisioned","map_uri":"https://10.0.0.1:8096","device_id":"DEV-9","last_result":"ok"})",
         "Provisioning State:  provisioned\nDirigon URL:         https://10.0.0.1:8096\n"
         "Device ID:           DEV-9\nLast Step Result:    ok\n"},
        {"no address, no device", R"({"state":"waiting","last_result":"no code"})",
         "Provisioning State:  waiting\nLast Step Result:    no code\n"},
        {"members of other types read as empty",
         R"({"state":3,"map_uri":["x"],"device_id":null,"last_result":true})",
         "Provisioning State:  \nLast Step Result:    \n"},
        {"refused", nullptr, "error: invalid or unavailable keystore (-32000)\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.result != nullptr)
        w.daemon->answer("activate", c.result);
      else
        w.daemon->fail("activate", -32000, "invalid or unavailable keystore");
      w.out.take();
      EXPECT_TRUE(w.shell.dispatchCommand("activate status"));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // A reply without a result object, and none at all: reported, still true.
    w.daemon->answer("activate", "[1]");
    EXPECT_TRUE(w.shell.dispatchCommand("activate ABC"));
    EXPECT_EQ(w.out.take(), "error: missing result\n");
    w.daemon->silent("activate");
    const size_t handled = w.daemon->requests().size() + 1;
    EXPECT_TRUE(w.runPastSilence(handled, [&] { return w.shell.dispatchCommand("activate ABC"); }));
    EXPECT_EQ(w.out.take(), "error: failed to receive a response\n");
  });
}

// The status labels in their colours, the values in theirs.
TEST(VelShellActivate, StatusColours) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->answer("activate", R"({"state":"s","map_uri":"u","last_result":"r"})");
    w.shell.colorEnabled = true;
    std::string blue, grey, green, reset;
    w.shell.colorStr(lineedit::Color::BRIGHTBLUE, blue);
    w.shell.colorStr(lineedit::Color::GRAY, grey);
    w.shell.colorStr(lineedit::Color::GREEN, green);
    w.shell.colorStr(lineedit::Color::DEFAULT, reset);
    w.out.take();
    EXPECT_TRUE(w.shell.dispatchCommand("activate status"));
    EXPECT_EQ(w.out.take(), blue + "Provisioning State:  " + reset + grey + "s" + reset + "\n" + blue +
                                "Dirigon URL:         " + reset + green + "u" + reset + "\n" + blue +
                                "Last Step Result:    " + reset + grey + "r" + reset + "\n");
  });
}

TEST(VelShellConf, ForwardsItsForms) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    auto& lines = recordForwarded(w.shell);
    struct Case {
      const char* line;
      bool ok;
      const char* forwarded;  // null: nothing forwarded
    } cases[] = {
        {"conf dirigon 10.0.0.1:9000", true, "dirigon set 10.0.0.1:9000"},
        {"conf dirigon a b", true, "dirigon set a b"},
        {"conf dirigon", true, "dirigon set"},
        {"conf log debug", true, "log set debug"},
        {"conf foo", false, nullptr},
        {"conf DIRIGON x", false, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      lines.clear();
      w.out.take();
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      if (c.forwarded == nullptr) {
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(w.out.take(), "");
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.forwarded);
      }
    }
    w.out.take();
    EXPECT_TRUE(w.shell.dispatchCommand("conf"));
    EXPECT_EQ(w.out.take(),
              "conf :\nconf dirigon <ip|host|url>[:port]  - set Dirigon URL(s) (default port is 8096)\n\n");
  });
}

// The forwarded command's own failure is the result of "conf".
TEST(VelShellConf, ForwardedFailureFails) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.out.take();
    EXPECT_FALSE(w.shell.dispatchCommand("conf dirigon bad^host"));
    EXPECT_EQ(w.out.take(), "Setting Dirigon URL:\ninvalid URL:bad^host\n");
  });
}

// The code typed at the prompt, through a terminal.
TEST(VelShellActivate, PromptThroughTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::makeCurrentProfile();
    velomar::test::TestDaemon daemon;
    daemon.answer("activate", "{}");
    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"-c"}));
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    p->send("activate\r");
    ASSERT_TRUE(p->expect("Enter activation code: ")) << p->output();
    p->send("0aF-9b\r");
    ASSERT_TRUE(p->expect("\xC2\xBB ")) << p->output();
    ASSERT_TRUE(daemon.waitHandled(1));
    p->send("activate\r");
    ASSERT_TRUE(p->expect("Enter activation code: ")) << p->output();
    p->send("12_34\r");
    ASSERT_TRUE(p->expect("invalid number:12_34")) << p->output();
    ASSERT_TRUE(p->expect("activate: error with command")) << p->output();
    p->send("activate\r");
    ASSERT_TRUE(p->expect("Enter activation code: ")) << p->output();
    p->send("a.b\r");
    ASSERT_TRUE(p->expect("invalid number:a.b")) << p->output();
    p->send("quit\r");
    EXPECT_EQ(p->wait(), 0) << p->output();
    const auto sent = daemon.requests("activate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(canonical(sent[0].params), canonical(R"({"activation_code":"0aF-9b"})"));
  });
}
