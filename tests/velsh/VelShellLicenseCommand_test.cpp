// The open-source notice command: its forms by platform, the summary, and
// the download of the notice archives from a loopback HTTPS server whose CA
// is trusted inside the test's mount namespace, into a private notice folder.
#include "velsh/VelShellLicenseCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "MemoryShell.h"
#include "PrivateMounts.h"
#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "Root.h"
#include "ShellHarness.h"
#include "TarFixture.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "velsh/VelShellLicenseArchive.h"
#include "velsh/velsh_main.h"

namespace fs = std::filesystem;
using profilefix::get;
using profilefix::put;
using velomar::test::HttpsTestServer;

namespace {

const std::string kOsc = "/var/quarvel/osc/";

// The product definition's platform code, as a build for that platform
// would have it.
struct ProductDefinition : DeviceUtils {
  static void setPlatform(const std::string& code) { platform = code; }
};

const char* const kSummaryUsage = "license          - show summary of open source licenses\n";
const char* const kNoticeUsage =
    "license          - show summary of open source licenses\n"
    "license sources  - list sources\n"
    "license licenses - list licenses\n";

std::string usageShown(const std::string& usage) {
  return "license :\n" + usage + "\n";
}

std::string summary(const std::string& platform, bool notice) {
  std::string text =
      "Quarvel Open Source Compliance \n\nThe Velomar software was developed with open source\nand is "
      "available "
      "to the public for use as listed\nbelow, available for download, and the documentation is\nat the "
      "respective project repositories.\n\nGo to:         " +
      download_uri + "\n\nVersion:       4.0.2\nPlatform:      " + platform +
      "\nModel:         " + DeviceUtils::getDisplayModel() + "\nDevice ID:     dev-0042\n";
  if (notice) text += "OSC Path:      /var/quarvel/osc/\n";
  return text + "\n";
}

struct World {
  MemoryShell& out;
  HttpsTestServer& server;
  std::string base;  // https://127.0.0.1:<port>
  std::unique_ptr<HttpsTestServer> other{};
};

// Private mounts, a current profile with version and device ID, an empty
// notice folder, a trusted server that download_uri names; the shell on
// the given platform.
void withNotice(const std::string& platform, const std::function<void(World&)>& body) {
  velomar::test::runInPrivateMounts([&] {
    DeviceUtils::resetCachedVars();
    const std::string profile = velomar::test::makeCurrentProfile();
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    put(profile + "/version", "4.0.2\n");
    put(profile + "/device_id", "dev-0042\n");
    velomar::test::writableOverlay("/var");
    fs::create_directories(kOsc);
    // The shell is forked before the server starts its thread; it learns the
    // server's port over a pipe.
    int portPipe[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    auto p = velomar::test::PtyProcess::fork(
        [&portPipe] {
          ::close(portPipe[1]);
          int port = 0;
          if (::read(portPipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 99;
          download_uri = "https://127.0.0.1:" + std::to_string(port) + "/osc/";
          qvl::setClock(nullptr);
          // Read first, so the definition's platform is not read over.
          DeviceUtils::getDisplayModel();
          ProductDefinition::setPlatform("820v-108");
          char name[] = "velsh";
          char command[] = "license";
          char* argv[] = {name, command, nullptr};
          return velsh_main(2, argv);
        },
        {.term = "xterm", .env = {}});
    ::close(portPipe[0]);
    HttpsTestServer server;
    server.trustInPrivateMounts();
    server.setReply("/osc/sources.tar.gz", 200, tarfix::tarGz(kSources));
    server.setReply("/osc/licenses.tar.gz", 200, tarfix::tarGz(kLicenses));
    const int port = server.port();
    ASSERT_EQ(::write(portPipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(portPipe[1]);
    EXPECT_EQ(p->wait(), 0) << p->output();
    const std::string blue = "\x1b[0;1;34m";
    const std::string reset = "\x1b[0m";
    EXPECT_NE(p->output().find(blue + "Platform:" + reset + "      820v-108\r\n"), std::string::npos)
        << p->output();
    EXPECT_NE(p->output().find(blue + "OSC Path:" + reset + "      /var/quarvel/osc/\r\n"), std::string::npos)
        << p->output();
    const std::string plain = velomar::test::stripEscapes(p->output());
    EXPECT_NE(plain.find("Preparing license data...\nOSC Path: /var/quarvel/osc/\n"), std::string::npos)
        << plain;
    EXPECT_NE(plain.find("licenses/GPL-2.0"), std::string::npos) << plain;
    EXPECT_TRUE(fs::is_regular_file(kOsc + "sources/zlib-1.2.13.tar.xz"));
    EXPECT_EQ(server.requests().size(), 2u);
  });
}
