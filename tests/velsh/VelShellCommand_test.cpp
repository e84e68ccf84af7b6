// Command records, the registry, dispatch, help and "!n" recall.
#include "velsh/VelShellCommand.h"

#include <gtest/gtest.h>

#include "velsh/VelShell.h"
#include "velsh/lineedit/MemoryTerminal.h"

namespace {

struct TestShell {
  VelShell shell;
  lineedit::MemoryTerminal* term;
  std::vector<std::string> calls;
  TestShell() {
    auto t = std::make_unique<lineedit::MemoryTerminal>();
    term = t.get();
    shell.set_terminal(std::move(t));
    shell.colorEnabled = false;
    shell.productType = [] { return std::string("vantor_app_corvane"); };
  }
  VelShellCommand::Callback recorder(bool result = true) {
    return [this, result](VelShell&, const std::string& line) {
      calls.push_back(line);
      return result;
    };
  }
  void add(const std::string& name, const std::string& help, const std::string& usage,
           VelShellCommand::CommandGroup group, bool result = true) {
    shell.registerCommand(VelShellCommand(name, help, usage, group, recorder(result)));
  }
  std::string take() {
    std::string out = term->output;
    term->output.clear();
    return out;
  }
};

std::string pad(const std::string& name) {
  return name + std::string(name.size() < 15 ? 15 - name.size() : 0, ' ');
}

const char* kColorUsage =
    "color on       - enable colors in the terminal\n"
    "color off      - disable colors in the terminal\n"
    "color          - show the setting";

void addListingCommands(TestShell& s) {
  s.add("quit", "leave the shell", "", VelShellCommand::GROUP_BUILTIN);
  s.add("help", "show help", "help [tree|<command>] - show help", VelShellCommand::GROUP_BUILTIN);
  s.add("hidden", "", "", VelShellCommand::GROUP_BUILTIN);
  s.add("color", "colour output", kColorUsage, VelShellCommand::GROUP_CONFIG);
  s.add("ping", "ping a host",
        "ping <host>          - ping a host\nping sweep <net>     - ping a network\nping sweep fast      - "
        "quicker",
        VelShellCommand::GROUP_DIAG);
  s.add("hip", "HIP state", "", VelShellCommand::GROUP_HIP);
  s.add("status", "show status\n", "", VelShellCommand::GROUP_STATUS);
  s.add("table", "statistics tables", "", VelShellCommand::GROUP_TABLE);
}

}  // namespace

TEST(VelShellCommand, SplitCommandLine) {
  struct Case {
    std::string line;
    std::string first;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"status", "status", {}},
      {"  status \t peers  all ", "status", {"peers", "all"}},
      {"rpc \"a b\" c\\ d", "rpc", {"\"a", "b\"", "c\\", "d"}},
      {" \t\r\n\v\f", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    std::string first = "old";
    std::vector<std::string> rest;
    split_command_line(c.line, first, rest);
    EXPECT_EQ(first, c.first) << c.line;
    EXPECT_EQ(rest, c.rest) << c.line;
  }
}

TEST(VelShellCommand, LiteralParametersFromUsage) {
  struct Case {
    std::string name;
    std::string usage;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"color", kColorUsage, {"on", "off"}},
      {"history", "history <n>    - show the last n entries", {}},
      {"log", "log [-f]       - show the log", {}},
      {"tunnel", "tunnel open close <hit> [x] - open or close", {"open", "close"}},
      {"status", "status peers-all - peers", {"peers-all"}},
      {"color", "  color on - indented line", {}},
      {"color", "other on - another name", {}},
      {"color", "color on", {}},
      {"dns-cache", "dns-cache flush", {"flush"}},
      {"x", "x a - one\n\nx b c - two\nnot x - three", {"a", "b", "c"}},
      {"x", "", {}},
  };
  for (const auto& c : cases) {
    VelShellCommand command(c.name, "", c.usage, VelShellCommand::GROUP_CONFIG, nullptr);
    std::vector<std::string> params{"kept"};
    command.getParamsFromHelp(params);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.params.begin(), c.params.end());
    EXPECT_EQ(params, expected) << c.usage;
  }
}

TEST(VelShellCommand, CompletesParametersFromUsageOrItsOwnFunction) {
  TestShell s;
  VelShellCommand color("color", "h", kColorUsage, VelShellCommand::GROUP_CONFIG, nullptr);
  std::vector<VelShellCommand::Completion> out;
  color.tabCompletion(s.shell, "color o", "o", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "on");
  EXPECT_EQ(out[1].text, "off");
  EXPECT_EQ(out[0].color, lineedit::Color::DEFAULT);
  out.clear();
  color.tabCompletion(s.shell, "color x", "x", out);
  EXPECT_TRUE(out.empty());

  VelShellCommand own("own", "h", kColorUsage, VelShellCommand::GROUP_CONFIG, nullptr,
                      [](VelShell&, const std::string& line, std::vector<VelShellCommand::Completion>& o) {
                        o.push_back({"from " + line, lineedit::Color::RED});
                      });
  own.tabCompletion(s.shell, "own o", "o", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "from own o");
}

TEST(VelShellRegistry, DispatchIsExactWithTheWholeLine) {
  TestShell s;
  s.add("status", "", "", VelShellCommand::GROUP_STATUS);
  s.add("fails", "", "", VelShellCommand::GROUP_STATUS, false);
  s.shell.registerCommand(VelShellCommand("exit", "", "", VelShellCommand::GROUP_BUILTIN, nullptr));
  struct Case {
    std::string line;
    bool result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"status", true, {"status"}},
      {"status peers", true, {"status peers"}},
      {"  status\tpeers ", true, {"  status\tpeers "}},
      {"Status", false, {}},
      {"stat", false, {}},
      {"statuses", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {"fails now", false, {"fails now"}},
      {"exit", false, {}},
  };
  for (const auto& c : cases) {
    s.calls.clear();
    EXPECT_EQ(s.shell.dispatchCommand(c.line), c.result) << "'" << c.line << "'";
    EXPECT_EQ(s.calls, c.calls) << "'" << c.line << "'";
  }
  EXPECT_EQ(s.take(), "") << "dispatch prints nothing";
}

TEST(VelShellRegistry, FirstRegistrationWinsAndListIsInNameOrder) {
  TestShell s;
  EXPECT_TRUE(
      s.shell.registerCommand(VelShellCommand("b", "first", "", VelShellCommand::GROUP_DIAG, s.recorder())));
  EXPECT_TRUE(s.shell.registerCommand(
      VelShellCommand("b", "second", "", VelShellCommand::GROUP_HIP, s.recorder(false))));
  s.add("a", "", "", VelShellCommand::GROUP_TABLE);
  EXPECT_EQ(s.shell.commands.at("b").help, "first");
  EXPECT_TRUE(s.shell.dispatchCommand("b"));
  std::vector<std::string> names{"x"};
  s.shell.getCommandList(names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(VelShellRegistry, LoadersRunInModuleOrderAndRebuildFromScratch) {
  VelShell::addCommandLoader(VelShell::LOAD_STATUS, [](VelShell& shell) {
    shell.registerCommand(
        VelShellCommand("loader-test-dup", "status", "", VelShellCommand::GROUP_STATUS, nullptr));
    shell.registerCommand(
        VelShellCommand("loader-test-status", "s", "", VelShellCommand::GROUP_STATUS, nullptr));
  });
  VelShell::addCommandLoader(VelShell::LOAD_BUILTIN, [](VelShell& shell) {
    shell.registerCommand(
        VelShellCommand("loader-test-dup", "builtin", "", VelShellCommand::GROUP_BUILTIN, nullptr));
  });
  TestShell s;
  s.add("direct", "", "", VelShellCommand::GROUP_TABLE);
  s.shell.loadCommands();
  EXPECT_EQ(s.shell.commands.count("direct"), 0u) << "a rebuild starts empty";
  ASSERT_EQ(s.shell.commands.count("loader-test-dup"), 1u);
  EXPECT_EQ(s.shell.commands.at("loader-test-dup").help, "builtin");
  EXPECT_EQ(s.shell.commands.count("loader-test-status"), 1u);
  size_t before = s.shell.commands.size();
  s.shell.loadCommands();
  EXPECT_EQ(s.shell.commands.size(), before);
}

TEST(VelShellRegistry, CallbackMayRebuildTheRegistry) {
  TestShell s;
  s.shell.registerCommand(VelShellCommand("rebuild", "", "", VelShellCommand::GROUP_BUILTIN,
                                          [](VelShell& shell, const std::string& line) {
                                            shell.commands.clear();
                                            return line == "rebuild";
                                          }));
  EXPECT_TRUE(s.shell.dispatchCommand("rebuild"));
  EXPECT_TRUE(s.shell.commands.empty());
}

TEST(VelShellHelp, FlatListing) {
  TestShell s;
  addListingCommands(s);
  const std::string expected =
      "Built-in:  help quit \n"
      "\nConfiguration Commands:\n" +
      pad("color") + " : colour output\n" + "\nDiagnostic Commands:\n" + pad("ping") + " : ping a host\n" +
      "\nHIP Commands:\n" + pad("hip") + " : HIP state\n" + "\nStatus Commands:\n" + pad("status") +
      " : show status\n\n" + pad("table") + " : statistics tables\n";
  for (const char* line : {"help", "help   ", "help \t"}) {
    EXPECT_TRUE(s.shell.showHelp(line));
    EXPECT_EQ(s.take(), expected) << "'" << line << "'";
  }
  s.shell.productType = [] { return std::string("yrd"); };
  EXPECT_TRUE(s.shell.showHelp("help"));
  std::string out = s.take();
  EXPECT_EQ(out.find("HIP Commands:"), std::string::npos);
  EXPECT_EQ(out.find("HIP state"), std::string::npos);
  EXPECT_NE(out.find("Status Commands:"), std::string::npos);
  s.calls.clear();
  EXPECT_TRUE(s.shell.dispatchCommand("hip")) << "hidden from the listing, still runs";
}

TEST(VelShellHelp, TreeListing) {
  TestShell s;
  addListingCommands(s);
  EXPECT_TRUE(s.shell.showHelp("help tree"));
  const std::string expected =
      "Built-in:  \n"
      "help \n"
      "quit \n"
      "\nConfiguration Commands:\n"
      "color \n"
      "  \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 on\n"
      "  \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 off\n"
      "\nDiagnostic Commands:\n"
      "ping \n"
      "  \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 sweep\n"
      "  \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 fast\n"
      "\nHIP Commands:\n"
      "hip \n"
      "\nStatus Commands:\n"
      "status \n"
      "table \n";
  EXPECT_EQ(s.take(), expected);
}

TEST(VelShellHelp, ColouredListingEndsWithReset) {
  TestShell s;
  s.shell.colorEnabled = true;
  s.add("color", "colour output", kColorUsage, VelShellCommand::GROUP_CONFIG);
  s.shell.showHelp("help");
  std::string out = s.take();
  const std::string magenta = VelShell::ansi_color(lineedit::Color::BRIGHTMAGENTA);
  const std::string green = VelShell::ansi_color(lineedit::Color::GREEN);
  EXPECT_NE(out.find(magenta + pad("color") + green + " : colour output\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "\x1b[0m");
}

TEST(VelShellHelp, OneCommandAndFailures) {
  TestShell s;
  addListingCommands(s);
  s.add("bare", "", "", VelShellCommand::GROUP_DIAG);
  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"help color", "color :\n" + std::string(kColorUsage) + "\n"},
      {"help color extra words", "color :\n" + std::string(kColorUsage) + "\n"},
      {"help quit", "quit : leave the shell\n"},
      {"help nosuch", "unknown command: nosuch\n"},
      {"help nosuch more", "unknown command: nosuch more\n"},
      {"help bare", "no help available for: bare\n"},
      {"help Color", "unknown command: Color\n"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(s.shell.showHelp(c.line)) << c.line;
    EXPECT_EQ(s.take(), c.out) << c.line;
  }
}

TEST(VelShellHistory, RecallByNumber) {
  TestShell s;
  s.add("run", "", "", VelShellCommand::GROUP_DIAG);
  for (const char* e : {"run zero", "run one", "run two", "exit now", "nosuch thing", "quitting"})
    s.shell.history_add(e);
  struct Case {
    std::string line;
    int result;
    std::string out;
    std::vector<std::string> calls;
  };
  const std::string invalid = "invalid history item\n";
  const Case cases[] = {
      {"!0", 0, "run zero\n", {"run zero"}},
      {"!00", 0, "run zero\n", {"run zero"}},
      {"! 2", 0, "run two\n", {"run two"}},
      {"!1abc", 0, "run one\n", {"run one"}},
      {"!3", -2, "exit now\n", {}},
      {"!5", -2, "quitting\n", {}},
      {"!4", -1, "nosuch thing\n", {}},
      {"!6", -1, invalid, {}},
      {"!99", -1, invalid, {}},
      {"!-1", -1, invalid, {}},
      {"!x", -1, invalid, {}},
      {"!", -1, invalid, {}},
      {"! 0", -1, invalid, {}},
      {"!2147483648", -1, invalid, {}},
      {"!99999999999999999999999", -1, invalid, {}},
      {"!-2147483649", -1, invalid, {}},
  };
  for (const auto& c : cases) {
    s.calls.clear();
    EXPECT_EQ(s.shell.history_recall(c.line), c.result) << c.line;
    EXPECT_EQ(s.take(), c.out) << c.line;
    EXPECT_EQ(s.calls, c.calls) << c.line;
  }
  EXPECT_EQ(s.shell.history_size(), 6) << "recall adds nothing to the history";
}
