/*
 * Checks that UCI reads configuration from three sources, text in the form "uci show" prints,
 * package files, and the uci command itself, and writes it back without loss. Parsing is tested on
 * in-memory text through fromShow() and shown(), so those cases need no command. The tests of
 * commit() and load() build a FakeUci over a TempDir first, because the fake logs its calls in
 * ".calls" and keeps the imported text in ".last-import" there. Both objects must outlive the
 * calls they serve. Round trips are judged section by section with expectSameSections(), so
 * section order counts as well as content.
 */
#include "vantor-common/platform/UCI.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/FakeUci.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using platform_test::FakeUci;
using velomar::test::readFile;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;
using Options = UCISection::Options;

// Goes straight to parseKV(), so no uci command runs. The config name is given to the constructor;
// the texts here use the same "network" prefix as the default.
UCI fromShow(const std::string& text, const std::string& config = "network") {
  UCI uci(config);
  std::istringstream in(text);
  uci.parseKV(in);
  return uci;
}

// An invalid UCI prints nothing, so an empty result can also mean that parsing failed.
std::string shown(const UCI& uci) {
  std::ostringstream out;
  uci.show(out);
  return out.str();
}

// The package files of commits in "/tmp".
std::set<std::string> portsFiles() {
  // A set makes two snapshots comparable whatever order the directory is listed in.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename();
    if (name.compare(0, 5, "ports") == 0) names.insert(name);
  }
  return names;
}

// The size check is an ASSERT because the loop indexes both lists by a's size; with b shorter it
// would read past the end. It leaves only this helper, so the calling test goes on after a
// mismatch.
void expectSameSections(const UCI& a, const UCI& b) {
  ASSERT_EQ(a.getSections().size(), b.getSections().size());
  for (size_t i = 0; i < a.getSections().size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.getSections()[i].getType(), b.getSections()[i].getType());
    EXPECT_EQ(a.getSections()[i].getName(), b.getSections()[i].getName());
    EXPECT_EQ(a.getSections()[i].getOptions(), b.getSections()[i].getOptions());
  }
}

// Shown as uci shows it: a quote inside a value is '\'', a list is
// several quoted words, values may hold "=".
const char* const kShown =
    "network.loopback=interface\n"
    "network.loopback.ifname='lo'\n"
    "network.loopback.proto='static'\n"
    "network.@switch[0]=switch\n"
    "network.@switch[0].name='switch0'\n"
    "network.lan=interface\n"
    "network.lan.dns='1.1.1.1' '8.8.8.8'\n"
    "network.lan.key='abc=='\n"
    "network.lan.note='it'\\''s \"x\"'\n"
    "network.@switch[1]=switch\n"
    "network.@switch[1].name='switch1'\n";

// Sections keep the order of the text, while options inside a section are sorted by name. The
// "[1]" of the second switch is its place among the switch sections, not among all four.
TEST(UCI, ShowOutputReadsIntoSectionsAndPrintsBack) {
  UCI uci = fromShow(kShown);
  ASSERT_TRUE(uci.isValid());
  const auto& s = uci.getSections();
  ASSERT_EQ(s.size(), 4U);
  EXPECT_EQ(s[0].getName(), "loopback");
  // "@switch[0]" is only an address within the output, so the section it denotes has an empty
  // name.
  EXPECT_EQ(s[1].getName(), "");
  EXPECT_EQ(s[1].getType(), "switch");
  EXPECT_EQ(s[2].getOptions(),
            (Options{{"dns", {"1.1.1.1", "8.8.8.8"}}, {"key", {"abc=="}}, {"note", {"it's \"x\""}}}));
  // Options come out by name; anonymous sections counted per type.
  EXPECT_EQ(shown(uci),
            "network.loopback=interface\n"
            "network.loopback.ifname='lo' \n"
            "network.loopback.proto='static' \n"
            "network.@switch[0]=switch\n"
            "network.@switch[0].name='switch0' \n"
            "network.lan=interface\n"
            "network.lan.dns='1.1.1.1' '8.8.8.8' \n"
            "network.lan.key='abc==' \n"
            "network.lan.note='it'\\''s \"x\"' \n"
            "network.@switch[1]=switch\n"
            "network.@switch[1].name='switch1' \n");
  // The printed form has a blank after each option's last quote, which the input lacked. Reading
  // it again shows that the parser accepts that blank and does not make it part of the value.
  expectSameSections(fromShow(shown(uci)), uci);
}

// Bad input makes the whole object invalid, but sections completed before it remain readable. Here
// "lan" is kept, while "wan", which holds the bad lines, and "wifi" after it are not.
TEST(UCI, MalformedOrEmptyShowOutput) {
  UCI broken = fromShow(
      "network.lan=interface\nnetwork.lan.proto='dhcp'\nnetwork.wan=interface\nnetwork.wan='x'\n"
      "network.wan.a.b='y'\nnetwork.wifi=interface\n");
  EXPECT_FALSE(broken.isValid());
  ASSERT_EQ(broken.getSections().size(), 1U);
  EXPECT_EQ(broken.getSections()[0].getName(), "lan");
  // "lan" is still held at this point, so the empty output comes from the object being invalid and
  // not from a lack of sections.
  EXPECT_EQ(shown(broken), "");

  UCI empty = fromShow("\nno equals here\nnetwork=x\n");
  EXPECT_FALSE(empty.isValid());
  EXPECT_TRUE(empty.getSections().empty());
  EXPECT_EQ(shown(empty), "");
}

// Only quoted words separate values: "'a b' 'c'" gives two, but the unquoted "two words" stays
// one. In 'it'\''s' the first quoted part ends, the escaped quote adds one character and a new
// part begins, which joins to the single value "it's".
TEST(UCI, OptionValues) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"'static'", {"static"}},
      {"'1.1.1.1' '8.8.8.8'", {"1.1.1.1", "8.8.8.8"}},
      {"bare", {"bare"}},
      {"two words", {"two words"}},
      {"''", {""}},
      {"'a=b'", {"a=b"}},
      {"'it'\\''s'", {"it's"}},
      {"'a b' 'c'", {"a b", "c"}},
      {"'unclosed", {"'unclosed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> values;
    // The result is true for each row, the unclosed quote included, whose text is then kept as it
    // stands. A true result therefore does not mean the quotes were balanced.
    EXPECT_TRUE(UCI::parseOptionValues(c.text, values));
    EXPECT_EQ(values, c.values);
  }
}

// Quotes go only as a pair of single quotes around the text, and blanks outside them go too. A
// lone quote cannot open and close at once, so it stays, as do double quotes.
TEST(UCI, RemoveQuotes) {
  const std::pair<const char*, const char*> cases[] = {{"'", "'"},         {"''", ""},   {"  'x y'  ", "x y"},
                                                       {"\"x\"", "\"x\""}, {"'a", "'a"}, {"plain", "plain"}};
  for (const auto& [in, out] : cases) {
    std::string text = in;
    // The argument is edited in place and the result returned as well, so both are compared.
    EXPECT_EQ(UCI::removeQuotes(text), out) << in;
    EXPECT_EQ(text, out);
  }
}

// Covers the package file format, where each value has its own "option" or "list" line. The bare
// "option" and the unknown line are skipped without making the object invalid.
TEST(UCI, TextFileReading) {
  UCI uci;
  std::istringstream in(
      "package 'wireless'\n"
      "# a comment\n"
      "config wifi-device 'radio0'\n"
      "\toption channel '11'\n"
      "\tlist ht 'a'\n"
      "\tlist ht 'b'\n"
      "\tlist ht 'a'\n"
      "\toption ssid 'my net'\n"
      "\toption key 'it'\\''s'\n"
      "\toption\n"
      "\tbogus line here\n"
      "\n"
      "config wifi-iface\n"
      "\toption device 'radio0'\n"
      "config wifi-iface 'taken'\n"
      "\toption mode 'ap'\n");
  uci.parseUci(in);
  EXPECT_TRUE(uci.isValid());
  // The object was made without a name; the "package" line supplies it, with its quotes removed.
  EXPECT_EQ(uci.getConfigName(), "wireless");
  const auto& s = uci.getSections();
  ASSERT_EQ(s.size(), 2U);
  EXPECT_EQ(s[0].getName(), "radio0");
  // "ht" is listed as a, b, a and comes out as a, b: a repeated list value is dropped and the
  // first position kept.
  EXPECT_EQ(s[0].getOptions(),
            (Options{{"channel", {"11"}}, {"ht", {"a", "b"}}, {"key", {"it's"}}, {"ssid", {"my net"}}}));
  // Without an empty line a "config" line renames the section it follows.
  EXPECT_EQ(s[1].getName(), "taken");
  EXPECT_EQ(s[1].getOptions(), (Options{{"device", {"radio0"}}, {"mode", {"ap"}}}));

  UCI none;
  none.parseUci(std::string());
  EXPECT_FALSE(none.isValid());
  // This overload takes a path, not text. A file that cannot be opened leaves the object invalid,
  // even though a config name was given.
  UCI missing("nosuchpackage");
  missing.parseUci("/nonexistent/file");
  EXPECT_FALSE(missing.isValid());
}

// Follows one configuration through commit(), into the fake's store and back through load(), with
// values that are hard to quote.
TEST(UCI, CommitWritesWhatReadsBackWhole) {
  TempDir dir("uci");
  FakeUci fake(dir.path());
  UCI uci = fromShow(kShown);
  UCISection route;
  route.setType("route");
  route.setName("r0");
  route.add("target", "10.0.0.0/8");
  // A vector of one value is still written as an "option" line; "list" lines appear only for
  // several values, as for "dns" below.
  route.add("one", std::vector<std::string>{"only"});
  // A value that is only quotes, or has one in the middle, survives only if writer and reader
  // agree on how a quote is escaped.
  route.add("quotes", std::vector<std::string>{"'", "''", "a'b"});
  uci.addSection(route);
  const std::set<std::string> before = portsFiles();
  ASSERT_TRUE(uci.commit());

  const std::string calls = readFile(dir.file(".calls"));
  EXPECT_NE(calls.find("-f /tmp/ports"), std::string::npos) << calls;
  // The newline inside the searched text ties the two calls together: "commit network" must come
  // directly after the import.
  EXPECT_NE(calls.find(" import\ncommit network\n"), std::string::npos) << calls;
  const std::string imported = readFile(dir.file(".last-import"));
  EXPECT_NE(imported.find("\n\toption one 'only'\n"), std::string::npos) << imported;
  EXPECT_NE(imported.find("\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n"), std::string::npos) << imported;
  // An anonymous section is written without a name after its type, so the line must end right
  // after "switch".
  EXPECT_NE(imported.find("\nconfig switch\n\toption name 'switch0'\n"), std::string::npos) << imported;
  // The package file in "/tmp" must be gone once commit() has returned.
  EXPECT_EQ(portsFiles(), before);

  // A fresh object holds nothing from uci, so whatever it shows was read back through the command.
  UCI back("network");
  back.load();
  ASSERT_TRUE(back.isValid());
  expectSameSections(back, uci);
}

// The name ends up in uci command lines, where a leading dash would read as an option and a blank
// or semicolon would split the command. Both commit() and load() must refuse such names.
TEST(UCI, RefusesAPackageNameThatIsNotPlain) {
  TempDir dir("uci");
  FakeUci fake(dir.path());
  for (const char* name : {"net; touch /tmp/x", "-f", "../etc", "a b", ""}) {
    SCOPED_TRACE(name);
    UCI uci(name);
    // Gives commit() a section to write, so the refusal is not just that of an object without
    // sections.
    uci.addSection(UCISection());
    EXPECT_FALSE(uci.commit());
    uci.load();
    EXPECT_FALSE(uci.isValid());
  }
  // A name taken from a file is refused the same way.
  UCI fromFile;
  std::istringstream in("package '-q'\n\nconfig a 'b'\n");
  fromFile.parseUci(in);
  EXPECT_FALSE(fromFile.commit());
  // One look at the log at the end covers the names in the loop and the one from the file: no
  // command was started for them.
  EXPECT_EQ(readFile(dir.file(".calls")), "");
}

// FAKE_UCI_FAIL names the subcommand that the fake lets fail. Each setting lives in its own block,
// so it is gone before the next step.
TEST(UCI, CommandFailures) {
  TempDir dir("uci");
  FakeUci fake(dir.path());
  UCI uci = fromShow("network.lan=interface\nnetwork.lan.proto='dhcp'\n");
  {
    ScopedEnv fail("FAKE_UCI_FAIL", "import");
    EXPECT_FALSE(uci.commit());
  }
  // After a failed import the commit step must not run, as the new content never reached uci.
  EXPECT_EQ(readFile(dir.file(".calls")).find("commit network"), std::string::npos);
  {
    ScopedEnv fail("FAKE_UCI_FAIL", "commit");
    EXPECT_FALSE(uci.commit());
  }
  // A package uci does not have: nothing read.
  UCI missing("nosuchpackage");
  missing.load();
  EXPECT_FALSE(missing.isValid());
  EXPECT_TRUE(missing.getSections().empty());
  // No uci at all.
  ScopedEnv path("PATH", dir.path().c_str());
  UCI lan("network");
  lan.load();
  EXPECT_FALSE(lan.isValid());
  EXPECT_FALSE(uci.commit());
}

// The finders return pointers to the object's own sections, not copies, which is why addresses are
// compared.
TEST(UCI, FindersAndJson) {
  UCI uci = fromShow(
      "network.lan=interface\nnetwork.lan.ifname='eth0'\n"
      "network.@device[0]=device\nnetwork.@device[0].name='eth1'\nnetwork.@device[0].ports='eth1' 'eth2'\n"
      "network.wan=interface\nnetwork.wan.ifname='eth1'\n");
  EXPECT_EQ(uci.findSectionByName("wan"), &uci.getSections()[2]);
  EXPECT_EQ(uci.findSectionByName("WAN"), nullptr);
  // An empty type searches sections of any type; a given type narrows the search, so "ifname" in
  // "wan" is not found under "device".
  EXPECT_EQ(uci.findSectionByKey("name", "eth1", ""), &uci.getSections()[1]);
  EXPECT_EQ(uci.findSectionByKey("ifname", "eth1", "interface"), &uci.getSections()[2]);
  EXPECT_EQ(uci.findSectionByKey("ifname", "eth1", "device"), nullptr);
  // "ports" holds eth1 and eth2. A list does not match through one of its values.
  EXPECT_EQ(uci.findSectionByKey("ports", "eth1", ""), nullptr);

  JsonHash named;
  uci.getSections()[0].toJson(named);
  EXPECT_EQ(named.getStringValue("uci_name"), "lan");
  EXPECT_EQ(named.getStringValue("ifname"), "eth0");
  JsonHash anonymous;
  uci.getSections()[1].toJson(anonymous);
  EXPECT_FALSE(anonymous.contains("uci_name"));
  ASSERT_NE(anonymous.getArrayValue("ports"), nullptr);
  // An option with several values becomes a JSON array, while a single value, such as "ifname"
  // above, is read as a string.
  EXPECT_EQ(anonymous.getArrayValue("ports")->size(), 2U);
  EXPECT_FALSE(anonymous.contains("type"));

  UCISection s;
  s.add("x", "a");
  s.add("x", "a");
  s.add("x", "b");
  EXPECT_EQ(*s.get("x"), (std::vector<std::string>{"a", "b"}));
  // getOption() gives the first value of a list and an empty string for an unknown name; get()
  // gives a null pointer there, so its result needs a check before use.
  EXPECT_EQ(s.getOption("x"), "a");
  EXPECT_EQ(s.getOption("y"), "");
  EXPECT_EQ(s.get("y"), nullptr);
}

}  // namespace
