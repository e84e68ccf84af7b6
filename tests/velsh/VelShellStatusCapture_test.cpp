// The capture view from constants-file fixtures, with a stand-in platform
// script and container orchestrator, in a private mount namespace.
#include "velsh/VelShellStatusCapture.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "InstalledProduct.h"
#include "MemoryShell.h"
#include "PrivateMounts.h"
#include "ProfileFixture.h"
#include "Root.h"
#include "ShellHarness.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace fs = std::filesystem;
using profilefix::put;

namespace {

const char* const kDockerConstants =
    "route_docker=true\n"
    "route_k3s=yes\n"
    "route_host_procs=false\n"
    "overlay_ip=10.9.0.1\n"
    "overlay_prefix=24\n"
    "overlay_name=ovl\n"
    "overlay_bridge=${overlay_name}-br\n"
    "overlay_veth=veth1\n"
    "dns=${dns2}\n"
    "dns2=10.9.0.53\n"
    "overlay_veth2=veth2\n"
    "overlay_ip2=10.9.1.1\n"
    "overlay_prefix2=30\n"
    "overlay_ip_host2=10.9.1.2\n"
    "overlay_veth3=\n"
    "overlay_veth4=veth4\n"
    "static_route1=10.20.0.0/16\n"
    "static_route_gw1=10.9.0.254\n"
    "static_route2=10.30.0.0/16\n"
    "static_route4=10.40.0.0/16\n";

// The _k3s keys replace the plain ones for address, prefix, name, bridge and veth, and
// overlay_veth_k3s resolves to veth1 through the plain key. The DNS line still shows dns and not
// dns_k3s. overlay_veth2 has no addresses here, so its line carries no brackets.
const char* const kK3sConstants =
    "route_k3s=true\n"
    "overlay_ip=10.9.0.1\n"
    "overlay_prefix=24\n"
    "overlay_veth=veth1\n"
    "overlay_ip_k3s=10.42.0.1\n"
    "overlay_prefix_k3s=16\n"
    "overlay_name_k3s=pods\n"
    "overlay_bridge_k3s=cni0\n"
    "overlay_veth_k3s=${overlay_veth}\n"
    "dns=10.9.0.53\n"
    "dns_k3s=10.42.0.53\n"
    "overlay_veth2=veth2\n";

// The script just defines the function, so the body runs when the view calls it. A "return 1" in
// the body makes that call fail after the variables have already been set.
std::string script(const std::string& body) {
  return "#!/bin/bash\nset_overlay_veth_vars() {\n" + body + "\n}\n";
}

// An empty argument stands for a switch the constants do not mention: the label keeps its padding
// and the line ends there.
std::string switches(const char* docker, const char* k3s, const char* procs, const char* dns) {
  return std::string("route Docker containers via Velomar: ") + docker +
         "\nroute k3s pods via Velomar:          " + k3s + "\nroute host processes via Velomar:    " + procs +
         "\nroute DNS requests:                  " + dns + "\n";
}

// The address argument is the complete text of the value, so a case can add the "(default: ...)"
// part or pass "/" for an address and prefix that are both empty.
std::string settings(const std::string& ip, const char* name, const char* bridge, const char* veth,
                     const char* dns1, const char* dns2) {
  return "route via overlay IP:                " + ip + "\noverlay name:                        " + name +
         "\noverlay bridge device:               " + bridge +
         "\noverlay veth:                        " + veth + "\ntrusted DNS server 1:                " + dns1 +
         "\ntrusted DNS server 2:                " + dns2 + "\n";
}

}  // namespace

// The address comes from the platform script when its function succeeds, and from the constants
// otherwise. The constants' own address is added as the default only if the two differ.
TEST(VelShellStatusCapture, ShowsTheConstantsAndTheLiveOverlayAddress) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* constants;  // null: no file
    std::string script;     // empty: no platform script
    bool k3s;
    std::string expected;  // after an error line for a missing file
  };
  const Case cases[] = {
      {"docker, the script disagrees", kDockerConstants, script("overlay_ip=10.9.0.7; overlay_prefix=24"),
       false,
       switches("on", "off", "off", "") + "routing mode:                        docker\n" +
           settings("10.9.0.7/24 (default: 10.9.0.1/24)", "ovl", "ovl-br", "veth1", "10.9.0.53",
                    "10.9.0.53") +
           "overlay veth (2):     veth2 (10.9.1.1/30) / veth2_0 (10.9.1.2)\n"
           "static route (1):     10.20.0.0/16 via 10.9.0.254\n"
           "static route (2):     10.30.0.0/16\n"},
      {"k3s keys, the script agrees", kK3sConstants, script("overlay_ip=10.42.0.1; overlay_prefix=16"), true,
       switches("", "on", "", "") + "routing mode:                        k3s\n" +
           settings("10.42.0.1/16", "pods", "cni0", "veth1", "10.9.0.53", "") +
           "overlay veth (2):     veth2 / veth2_0\n"},
      {"the script fails", kDockerConstants, script("overlay_ip=10.9.0.7; overlay_prefix=24; return 1"),
       false,
       switches("on", "off", "off", "") + "routing mode:                        docker\n" +
           settings("10.9.0.1/24", "ovl", "ovl-br", "veth1", "10.9.0.53", "10.9.0.53") +
           "overlay veth (2):     veth2 (10.9.1.1/30) / veth2_0 (10.9.1.2)\n"
           "static route (1):     10.20.0.0/16 via 10.9.0.254\n"
           "static route (2):     10.30.0.0/16\n"},
      {"no script", kDockerConstants, "", false,
       switches("on", "off", "off", "") + "routing mode:                        docker\n" +
           settings("10.9.0.1/24", "ovl", "ovl-br", "veth1", "10.9.0.53", "10.9.0.53") +
           "overlay veth (2):     veth2 (10.9.1.1/30) / veth2_0 (10.9.1.2)\n"
           "static route (1):     10.20.0.0/16 via 10.9.0.254\n"
           "static route (2):     10.30.0.0/16\n"},
      {"no constants, no script", nullptr, "", false,
       switches("", "", "", "") + "routing mode:                        docker\n" +
           settings("/", "", "", "", "", "")},
      {"no constants, a script", nullptr, script("overlay_ip=10.9.0.7; overlay_prefix=24"), false,
       switches("", "", "", "") + "routing mode:                        docker\n" +
           settings("10.9.0.7/24 (default: /)", "", "", "", "", "")},
  };
  velomar::test::runInPrivateMounts([&] {
    const std::string profile = velomar::test::makeCurrentProfile();
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    // Must come after the change of directory and before getConfigPath() below, so that the path
    // is worked out for this profile.
    DeviceUtils::resetPaths();
    velomar::test::writableOverlay("/usr/bin");
    // An overlay can be mounted only on a folder that exists, and a host may lack this one.
    fs::create_directories("/usr/local/bin");
    velomar::test::writableOverlay("/usr/local/bin");
    const std::string constants = DeviceUtils::getConfigPath(VelShellStatusCapture::kConstantsFile);
    MemoryShell out;
    // Replacing the capability test makes the outcome independent of the machine the test runs on.
    out.shell.hasCapability = [](const std::string& name) { return name == "ubuntu"; };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The cases share one mount namespace, so each starts by clearing what the one before it put
      // in place. fs::remove just returns false for a file that is not there.
      fs::remove(constants);
      fs::remove(VelShellStatusCapture::kPlatformScript);
      fs::remove("/usr/local/bin/k3s");
      if (c.constants != nullptr) put(constants, c.constants);
      if (!c.script.empty()) profilefix::putExecutable(VelShellStatusCapture::kPlatformScript, c.script);
      if (c.k3s) profilefix::putExecutable("/usr/local/bin/k3s", "#!/bin/sh\n");
      EXPECT_TRUE(status_capture(out.shell));
      // A missing constants file costs one error line in front; the view is still printed and the
      // command still succeeds.
      const std::string error = c.constants ? "" : "Error reading config file: " + constants + "\n";
      EXPECT_EQ(out.take(), error + c.expected);
    }
  });
}

// The installed platform script and constants file, the constants copied
// into a new profile as `profile create` copies the factory profile's: the
// view shows the constants, and the overlay address the veth device has
// once it has one.
TEST(VelShellStatusCapture, InstalledPlatformScriptAndConstants) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string dest = installed::installProduct();
    installed::place(dest, {VelShellStatusCapture::kPlatformScript});
    // The new network namespace has no velomar0 at first, which the first check relies on, and the
    // device made later stays off the host.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // for the veth device
    const std::string profile = velomar::test::makeCurrentProfile();
    fs::copy_file(dest + "/opt/qvl/profiles/.factory/velomar-constants.sh",
                  profile + "/" + VelShellStatusCapture::kConstantsFile);
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    DeviceUtils::resetPaths();
    MemoryShell out;
    out.shell.hasCapability = [](const std::string& name) { return name == "ubuntu"; };
    const std::string head =
        switches("off", "off", "off", "off") + "routing mode:                        docker\n";
    // There is no veth device yet, so the view falls back to the constants' address and shows no
    // default.
    EXPECT_TRUE(status_capture(out.shell));
    EXPECT_EQ(out.take(), head + settings("100.127.0.1/24", "velomar", "velomar-br", "velomar0", "", ""));

    ASSERT_EQ(std::system("ip link add velomar0 type veth peer name velomar0_0 && "
                          "ip addr add 100.127.0.9/25 dev velomar0"),
              0);
    EXPECT_TRUE(status_capture(out.shell));
    EXPECT_EQ(out.take(), head + settings("100.127.0.9/25 (default: 100.127.0.1/24)", "velomar", "velomar-br",
                                          "velomar0", "", ""));
  });
}

// The installed platform script by itself, sourced by a caller as the view
// does: the constants file is read, never run, so its PATH= and IFS= lines
// (or a command in a value) leave the caller's shell as it was; the _k3s
// keys are the ones in use where k3s is installed (a stand-in at its place).
TEST(VelShellStatusCapture, InstalledPlatformScriptOwnRules) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string dest = installed::installProduct();
    installed::place(dest, {VelShellStatusCapture::kPlatformScript});
    fs::create_directories("/usr/local/bin");
    velomar::test::writableOverlay("/usr/local/bin");
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // no veth device of the host's is met
    const std::string profile = velomar::test::makeCurrentProfile();
    // These lines go in front of the k3s fixture, which has no plain overlay_name of its own. The
    // command text therefore remains the name when k3s is absent and must come out letter for
    // letter, while overlay_name_k3s=pods replaces it when k3s is there.
    put(profile + "/" + VelShellStatusCapture::kConstantsFile,
        std::string("PATH=/nowhere\nIFS=x\nexport PATH=/nowhere\noverlay_name=$(touch /opt/qvl/ran)\n") +
            kK3sConstants);
    // PATH is set to a known value before the script is sourced, so a change would show in the
    // printed line. %q writes IFS in quoted form, which makes its space, tab and newline visible.
    const std::string caller =
        "bash -c 'PATH=/usr/sbin:/usr/bin:/sbin:/bin; source /usr/bin/plat_utils.sh; set_overlay_veth_vars;"
        " printf \"%s|%s|%s|%s|%q\\n\" \"$overlay_ip/$overlay_prefix\" \"$overlay_name\" \"$overlay_bridge\""
        " \"$PATH\" \"$IFS\"'";
    struct Case {
      bool k3s;
      const char* printed;
    };
    const Case cases[] = {
        {false, "10.9.0.1/24|$(touch /opt/qvl/ran)||/usr/sbin:/usr/bin:/sbin:/bin|$' \\t\\n'\n"},
        {true, "10.42.0.1/16|pods|cni0|/usr/sbin:/usr/bin:/sbin:/bin|$' \\t\\n'\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.k3s ? "k3s" : "no k3s");
      fs::remove("/usr/local/bin/k3s");
      // The file does nothing; its presence at this path is what selects the _k3s keys.
      if (c.k3s) profilefix::putExecutable("/usr/local/bin/k3s", "#!/bin/sh\n");
      std::string printed;
      ASSERT_TRUE(DeviceUtils::runCmdOutput(caller, printed, false));
      // The newline is added back because runCmdOutput() hands the text over without the final one
      // that printf wrote.
      EXPECT_EQ(printed + "\n", c.printed);
      // This file would exist if the value of overlay_name had been run as a command.
      EXPECT_FALSE(fs::exists("/opt/qvl/ran"));
    }
  });
}

// Labels in bright blue, values in the default colour.
TEST(VelShellStatusCapture, Colours) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    DeviceUtils::resetPaths();
    // A single key is enough: it gives one line with a value, while the DNS switch stays blank,
    // and the two are coloured differently.
    put(profile + "/velomar-constants.sh", "static_route1=10.20.0.0/16\n");
    MemoryShell out(true);
    out.shell.hasCapability = [](const std::string& name) { return name == "ubuntu"; };
    EXPECT_TRUE(status_capture(out.shell));
    const std::string text = out.take();
    const std::string blue = VelShell::ansi_color(lineedit::Color::BRIGHTBLUE);
    const std::string reset = VelShell::ansi_color(lineedit::Color::DEFAULT);
    // The first reset ends the label's blue and the second is the value's own default colour; both
    // produce the same sequence. A last one follows the value.
    EXPECT_NE(text.find(blue + "static route (1):     " + reset + reset + "10.20.0.0/16" + reset + "\n"),
              std::string::npos)
        << text;
    // A blank value adds no colour sequence of its own, so the label's reset is followed directly
    // by the newline.
    EXPECT_NE(text.find(blue + "route DNS requests:                  " + reset + "\n"), std::string::npos)
        << text;
  });
}

// Only hosts with the capability "ubuntu" have the view.
TEST(VelShellStatusCapture, OtherPlatforms) {
  // No profile or mounts are set up, and no error about a constants file is expected: the
  // capability is asked before the file is looked at. The notice still counts as success.
  MemoryShell out;
  out.shell.hasCapability = [](const std::string&) { return false; };
  EXPECT_TRUE(status_capture(out.shell));
  EXPECT_EQ(out.take(), "This feature is not available on this platform.\n\n");
}

// "status capture" reaches the view; the status command reads the device's
// facts afresh, the shell's capability test still decides.
TEST(VelShellStatusCapture, ThroughTheStatusCommand) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    DeviceUtils::resetPaths();
    put(profile + "/velomar-constants.sh", "route_dns=true\nstatic_route1=10.20.0.0/16\n");
    MemoryShell out;
    out.shell.loadCommands();
    bool ubuntu = true;
    // The flag is captured by reference, so changing it below alters the answer without installing
    // a new test. It has to outlive the calls that use it.
    out.shell.hasCapability = [&ubuntu](const std::string& name) { return ubuntu && name == "ubuntu"; };
    EXPECT_TRUE(out.shell.dispatchCommand("status capture"));
    const std::string text = out.take();
    // The DNS switch is read from route_dns, the key the larger fixtures leave out.
    EXPECT_NE(text.find("route DNS requests:                  on\n"), std::string::npos) << text;
    EXPECT_NE(text.find("static route (1):     10.20.0.0/16\n"), std::string::npos) << text;
    // Same shell, same files: just the capability answer changes, and the notice replaces the
    // whole view.
    ubuntu = false;
    EXPECT_TRUE(out.shell.dispatchCommand("status capture"));
    EXPECT_EQ(out.take(), "This feature is not available on this platform.\n\n");
  });
}
