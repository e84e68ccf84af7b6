// The summary of "status": the link manager's selections from "lm", the
// identity lines from state and configuration fixtures, and the address
// lines from real interfaces in a namespace of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Netns.h"
#include "ProfileFixture.h"
#include "RpcShellSupport.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "velsh/VelShellStatusCommands.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using profilefix::put;
using Strings = std::vector<std::string>;

namespace {

// The line that starts with the label.
std::string lineOf(const std::string& out, const std::string& label) {
  // The label counts only at the very start of the text or right after a line feed, so the same
  // words inside another line's value don't match. find() gives the position of the line feed,
  // which the increment steps over. On a last line without a line feed the end is npos, and
  // substr() then stops at the end of the text.
  size_t at = out.rfind(label, 0) == 0 ? 0 : out.find("\n" + label);
  if (at == std::string::npos) return "<no line " + label + ">";
  if (at != 0) ++at;
  return out.substr(at, out.find('\n', at) - at);
}

// Runs "status" and returns what that run printed. The first take() discards output left over from
// earlier commands, so tests can call this repeatedly and compare whole texts.
std::string summaryVelShellStatusSummary(World& w) {
  w.out.take();
  EXPECT_TRUE(w.shell.dispatchCommand("status"));
  return w.out.take();
}

// The address part of the summary: from its label to the end.
std::string addressPart(const std::string& out) {
  // The search is not tied to the start of a line because, with colours on, an escape sequence
  // stands before the label. That sequence is cut off here, while the one after the label stays in
  // the result.
  const size_t at = out.find("IP address:");
  return at == std::string::npos ? "<no address line>" : out.substr(at);
}

}  // namespace

TEST(VelShellStatusSummary, LinkShortForm) {
  struct Case {
    const char* value;
    Strings v4;
    Strings v6;
  } cases[] = {
      {"eth0/10.1.2.3/24 fd00::5/64 ", {"10.1.2.3"}, {"fd00::5"}},
      {"eth0/10.1.2.3/24 10.1.2.4/24 fd00::5/64 fd00::6/64",
       {"10.1.2.3", "10.1.2.4"},
       {"fd00::5", "fd00::6"}},
      // Prefix length 0, or no number at all, is skipped.
      {"eth0/10.0.0.1/0 10.0.0.2/8", {"10.0.0.2"}, {}},
      {"eth0/10.0.0.1/x 10.0.0.2/-5 10.0.0.3/ 10.0.0.4/8", {"10.0.0.4"}, {}},
      // Consecutive blanks give empty tokens, which are skipped.
      {"wlan0/192.168.1.20/24  10.0.0.2/16", {"192.168.1.20", "10.0.0.2"}, {}},
      // The first token needs device, address and length; the later ones
      // address and length.
      {"10.0.0.1/24 10.0.0.2/24", {"10.0.0.2"}, {}},
      {"ppp0/10.0.0.1 10.0.0.2 10.0.0.3/32", {"10.0.0.3"}, {}},
      {"eth0/10.0.0.256/24 bogus/24 eth0/10.0.0.5/24", {}, {}},
      // Texts in their plain form.
      {"eth0/FD00:0::0005/64 ::ffff:10.0.0.1/96", {}, {"fd00::5", "::ffff:10.0.0.1"}},
      {"eth0/fe80::1/64 169.254.1.1/16", {"169.254.1.1"}, {"fe80::1"}},
      {"", {}, {}},
      {" ", {}, {}},
      {"/", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Both families are read from the same value, so a case also shows that addresses of the other
    // family are left out.
    for (bool ipv6 : {false, true}) {
      // The entry already in the list must survive: the parser appends to its output and does not
      // clear it, even when the value yields nothing.
      Strings out{"kept"};
      parse_lm_state_ips(c.value, out, ipv6);
      Strings expected{"kept"};
      for (const auto& a : ipv6 ? c.v6 : c.v4) expected.push_back(a);
      EXPECT_EQ(out, expected) << (ipv6 ? "IPv6" : "IPv4");
    }
  }
}

TEST(VelShellStatusSummary, SelectedLinks) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World&) {
    const std::string link = "eth0=eth0/10.1.2.3/24 fd00::5/64 \n";
    struct Case {
      const char* name;
      std::string lm;  // "-": no file
      Strings selected;
    } cases[] = {
        {"IPv4 selection takes only IPv4", "selected[4]=eth0\n" + link, {"10.1.2.3"}},
        {"both selections", "selected[4]=eth0\nselected[6]=eth0\n" + link, {"10.1.2.3", "fd00::5"}},
        {"IPv6 selection alone", "selected[6]=eth0\nselected[4]=none\n" + link, {"fd00::5"}},
        {"none", "selected[4]=none\nselected[6]=none\n" + link, {}},
        {"two links",
         "selected[4]=wan\nselected[6]=lte\nwan=eth1/192.0.2.5/24 2001:db8::5/64\n"
         "lte=wwan0/100.64.0.9/10 2001:db8:1::9/64\n",
         {"192.0.2.5", "2001:db8:1::9"}},
        {"a selection naming no link", "selected[4]=eth9\n" + link, {}},
        {"the later of two lines counts",
         "selected[4]=eth0\n" + link + "eth0=eth0/10.7.7.7/24\n",
         {"10.7.7.7"}},
        {"more keys of the link manager",
         "group[1].selected=eth0\nselected[4]=eth0\neth0.state=up\n" + link,
         {"10.1.2.3"}},
        {"no file", "-", {}},
        {"empty file", "", {}},
    };
    const std::string path = DeviceUtils::getStatePath("lm");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Removing the file first keeps an earlier case's content out of the "no file" case. A
      // missing file is no error for fs::remove.
      fs::remove(path);
      // An empty text still creates a file, which keeps "empty file" apart from "no file".
      if (c.lm != "-") put(path, c.lm);
      Strings out;
      parse_lm_state(out);
      EXPECT_EQ(out, c.selected);
    }
  });
}

TEST(VelShellStatusSummary, IdentityLines) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    put(w.profile + "/device_id", "DEV-7\n");
    put(w.profile + "/profile_name", "Lab One\n");
    put(DeviceUtils::getStatePath("hip.state"), "_HIT=2001:2:3::7\n_LSI=1.0.0.7\nother=1\n");
    const std::string out = summaryVelShellStatusSummary(w);
    DeviceUtils::resetCachedVars();
    // Version, revision and host name come from DeviceUtils, so the text holds on whatever machine
    // runs the test. Without certificate, key or zerocert file, the identity is unprovisioned and
    // the key missing.
    const std::string expected =
        "Model:         Velomar-Linux server\n"
        "Platform:      ZVKns-001\n"
        "Device ID:     DEV-7\n"
        "Firmware ver.: " +
        DeviceUtils::getVersion() +
        "\n"
        "Firmware rev.: " +
        DeviceUtils::getFirmwareRev() +
        "\n"
        "Hostname:      " +
        DeviceUtils::getHostName() +
        "\n"
        "Profile:       Lab One\n"
        "HIT:           2001:2:3::7\n"
        "LSI:           1.0.0.7\n"
        "Identity:      Unprovisioned\n"
        "Device key:    file (missing)\n"
        "Dirigon:       Disconnected (none configured)\n"
        "IP address:    ";
    // rfind() from position 0 can match only there, which makes this a prefix check. The addresses
    // after the last label depend on the machine and are left open.
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;

    // The files each line depends on.
    const std::string cert = DeviceUtils::getQVLDeviceCertPath();
    const std::string zerocert = DeviceUtils::getConfigPath("zerocert");
    const std::string key = DeviceUtils::getQVLPrivateKeyPath();
    // The cases build on each other and must keep their order: the zerocert file from the first is
    // still there when the second adds the certificate, and that is what proves which one wins.
    struct Case {
      const char* name;
      std::function<void()> arrange;
      const char* label;
      const char* line;
    } cases[] = {
        {"a HIP identity", [&] { put(zerocert, ""); }, "Identity:", "Identity:      Using HIP identity"},
        {"a certificate wins over a HIP identity", [&] { put(cert, "CERT"); },
         "Identity:", "Identity:      Using Quarvel provisioned identity"},
        {"the device key", [&] { put(key, "KEY"); }, "Device key:", "Device key:    file (present)"},
        {"an empty profile name", [&] { put(w.profile + "/profile_name", "\n"); },
         "Profile:", "Profile:       "},
        {"no profile name", [&] { fs::remove(w.profile + "/profile_name"); },
         "Profile:", "Profile:       (unknown)"},
        {"no HIP state", [&] { fs::remove(DeviceUtils::getStatePath("hip.state")); },
         "HIT:", "HIT:           "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.arrange();
      EXPECT_EQ(lineOf(summaryVelShellStatusSummary(w), c.label), c.line);
    }

    // Without a current profile there is no profile name to read.
    put(w.profile + "/profile_name", "Lab One\n");
    // The profile name was put back just before, so "(unknown)" can only come from the missing
    // .current.
    fs::remove("/opt/qvl/profiles/.current");
    EXPECT_EQ(lineOf(summaryVelShellStatusSummary(w), "Profile:"), "Profile:       (unknown)");
  });
}

TEST(VelShellStatusSummary, LabelsInColour) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    put(w.profile + "/device_id", "DEV-7\n");
    w.shell.colorEnabled = true;
    std::string blue, reset;
    w.shell.colorStr(lineedit::Color::BRIGHTBLUE, blue);
    w.shell.colorStr(lineedit::Color::DEFAULT, reset);
    const std::string out = summaryVelShellStatusSummary(w);
    // Here the colour ends before the padding, whereas the "Dirigon:" and "IP address:" labels
    // below carry their padding inside the coloured part.
    EXPECT_EQ(out.rfind(blue + "Model:" + reset + "         Velomar-Linux server\n", 0), 0u) << out;
    EXPECT_NE(out.find(blue + "Device ID:" + reset + "     DEV-7\n"), std::string::npos) << out;
    EXPECT_NE(out.find(blue + "Dirigon:       " + reset), std::string::npos) << out;
    EXPECT_NE(out.find(blue + "IP address:    " + reset), std::string::npos) << out;
  });
}

// Real interfaces in a namespace of the test's own: "lo" and "hip1" are left
// out, link-local addresses skipped, three addresses to a line.
TEST(VelShellStatusSummary, AddressLines) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::TestNetns ns("sum");
    // Bringing "lo" up gives it its loopback addresses, so there is something for the summary to
    // leave out. The same goes for the address on "hip1" below.
    ns.ip({"link", "set", "lo", "up"});
    for (const char* name : {"d0", "hip1", "d1"}) ns.ip({"tuntap", "add", "dev", name, "mode", "tap"});
    ns.ip({"addr", "add", "10.9.9.9/24", "dev", "hip1"});
    // From here to the end of the lambda the summary sees the interfaces of this namespace instead
    // of the machine's.
    LXNS::ScopedNamespace inside(ns.name(), "test");
    // Continuation lines are indented by the width of "IP address:    ", 11 characters and 4
    // blanks.
    const std::string pad(15, ' ');
    // A line feed follows every third address and a blank follows the others. Seven addresses give
    // lines of 3, 3 and 1, the last ending in a blank; six leave a third line holding just the
    // indent.
    struct Case {
      const char* name;
      std::vector<std::vector<std::string>> addresses;  // per device: d0, then d1
      std::string shown;
    } cases[] = {
        {"none", {{}, {}}, "IP address:    \n"},
        {"seven",
         {{"10.1.2.3/24", "10.1.3.3/24", "10.1.4.3/24", "fd00::5/64"},
          {"10.2.0.1/24", "10.2.1.1/24", "2001:db8::9/64"}},
         "IP address:    10.1.2.3 10.1.3.3 10.1.4.3\n" + pad + "fd00::5 10.2.0.1 10.2.1.1\n" + pad +
             "2001:db8::9 \n"},
        {"six",
         {{"10.1.2.3/24", "10.1.3.3/24", "10.1.4.3/24"}, {"10.2.0.1/24", "10.2.1.1/24", "10.2.2.1/24"}},
         "IP address:    10.1.2.3 10.1.3.3 10.1.4.3\n" + pad + "10.2.0.1 10.2.1.1 10.2.2.1\n" + pad + "\n"},
        {"link-local ones skipped",
         {{"169.254.7.7/16", "10.1.2.3/24"}, {"fe80::99/64"}},
         "IP address:    10.1.2.3 \n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const char* names[] = {"d0", "d1"};
      for (int i = 0; i < 2; ++i) {
        // Flushing works by scope, so fe80::99 needs the second flush. With "nodad" an IPv6
        // address skips duplicate address detection and is not left tentative.
        ns.ip({"addr", "flush", "dev", names[i], "scope", "global"});
        ns.ip({"addr", "flush", "dev", names[i], "scope", "link"});
        for (const auto& a : c.addresses[i]) ns.ip({"addr", "add", a, "dev", names[i], "nodad"});
      }
      EXPECT_EQ(addressPart(summaryVelShellStatusSummary(w)), c.shown);
    }

    // The link manager's selections in bright green, the rest as it is.
    w.shell.colorEnabled = true;
    std::string blue, green, reset;
    w.shell.colorStr(lineedit::Color::BRIGHTBLUE, blue);
    w.shell.colorStr(lineedit::Color::BRIGHTGREEN, green);
    w.shell.colorStr(lineedit::Color::DEFAULT, reset);
    auto plain = [&](const std::string& a) { return reset + a + reset; };
    auto chosen = [&](const std::string& a) { return green + a + reset; };
    // The fe80::99 left on d1 by the last case has link scope and stays, but the summary skips it.
    for (const char* name : {"d0", "d1"}) ns.ip({"addr", "flush", "dev", name, "scope", "global"});
    ns.ip({"addr", "add", "10.1.2.3/24", "dev", "d0"});
    ns.ip({"addr", "add", "fd00::5/64", "dev", "d0", "nodad"});
    // This value names device eth0, which the namespace lacks, so the colouring rests on the
    // address and not on the device.
    const std::string link = "eth0=eth0/10.1.2.3/24 fd00::5/64 \n";
    struct Selection {
      const char* lm;
      std::string shown;
    } selections[] = {
        {"selected[4]=eth0\n", chosen("10.1.2.3") + " " + plain("fd00::5") + " "},
        {"selected[4]=eth0\nselected[6]=eth0\n", chosen("10.1.2.3") + " " + chosen("fd00::5") + " "},
        {"selected[4]=none\n", plain("10.1.2.3") + " " + plain("fd00::5") + " "},
    };
    for (const auto& s : selections) {
      SCOPED_TRACE(s.lm);
      put(DeviceUtils::getStatePath("lm"), std::string(s.lm) + link);
      EXPECT_EQ(addressPart(summaryVelShellStatusSummary(w)), "IP address:    " + reset + s.shown + "\n");
    }
  });
}
