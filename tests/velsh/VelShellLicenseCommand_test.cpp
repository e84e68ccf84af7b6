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

// Drives the shell's license command through dispatchCommand and checks what it prints, what it
// requests and what it leaves on disk. withNotice builds a world for one platform code inside
// private mounts, and the test body then sets server replies, runs a command line and compares the
// output, the folder tree and the request log. That order matters: the mounts come before any
// write below /var, and the download address and platform are set before the commands run. Two
// tests further down feed tar listing text straight to the parser and the checker. The last one
// runs the whole shell on a pseudo-terminal. The folder name ends in a slash, so member names are
// appended to it directly.
const std::string kOsc = "/var/quarvel/osc/";

// The product definition's platform code, as a build for that platform
// would have it.
struct ProductDefinition : DeviceUtils {
  // A static function can reach only static data, so this changes the one value that DeviceUtils
  // itself uses in the process.
  static void setPlatform(const std::string& code) { platform = code; }
};

const char* const kSummaryUsage = "license          - show summary of open source licenses\n";
// "license download" is accepted on these platforms but does not appear in the usage text.
const char* const kNoticeUsage =
    "license          - show summary of open source licenses\n"
    "license sources  - list sources\n"
    "license licenses - list licenses\n";

// The frame the shell puts around a command's usage text when it rejects a form.
std::string usageShown(const std::string& usage) {
  return "license :\n" + usage + "\n";
}

// Reads download_uri and the display model at the time of the call, so call it inside a withNotice
// body, once the address holds the server's port. The version and device ID repeat what withNotice
// writes into the profile.
std::string summaryVelShellLicenseCommand(const std::string& platform, bool notice) {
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

// The references point at locals of withNotice, so a world must not outlive the body it is passed
// to. A second server stored in "other" stays up until that body has returned.
struct WorldVelShellLicenseCommand {
  MemoryShell& out;
  HttpsTestServer& server;
  std::string base;  // https://127.0.0.1:<port>
  std::unique_ptr<HttpsTestServer> other{};
};

// Private mounts, a current profile with version and device ID, an empty
// notice folder, a trusted server that download_uri names; the shell on
// the given platform.
void withNotice(const std::string& platform, const std::function<void(WorldVelShellLicenseCommand&)>& body) {
  velomar::test::runInPrivateMounts([&] {
    // Device values cached earlier in the process must not hide the profile written next.
    DeviceUtils::resetCachedVars();
    const std::string profile = velomar::test::makeCurrentProfile();
    // A failed assertion returns from this lambda only, and the body is then not run.
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    put(profile + "/version", "4.0.2\n");
    put(profile + "/device_id", "dev-0042\n");
    // The overlay has to be in place before the folder is made, or the machine's own /var would be
    // changed.
    velomar::test::writableOverlay("/var");
    fs::create_directories(kOsc);
    HttpsTestServer server;
    server.trustInPrivateMounts();
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    // The trailing slash is needed because the archive names are appended as they are, giving
    // ".../osc/sources.tar.gz".
    download_uri = base + "/osc/";
    MemoryShell out;
    // Set before loadCommands, because the usage text stored with the registered command depends
    // on the platform. The lambda keeps its own copy of the code.
    out.shell.platformCode = [platform] { return platform; };
    out.shell.loadCommands();
    WorldVelShellLicenseCommand w{out, server, base};
    body(w);
  });
}

// Covers what unpacking has to handle: a setuid mode, a world-writable folder, links of both
// kinds, and a link into the other archive. "sources/open/license" climbs two levels to the notice
// folder and then enters "licenses", so it dangles until the second archive is in place too.
const std::vector<tarfix::Member> kSources = {
    tarfix::dir("sources/"),
    tarfix::file("sources/zlib-1.2.13.tar.xz", "zlib source\n"),
    tarfix::file("sources/odd-mode.sh", "#!/bin/sh\n", 04777),
    tarfix::dir("sources/open", 0777),
    tarfix::file("sources/open/README", "read me\n"),
    tarfix::softlink("sources/latest-zlib", "zlib-1.2.13.tar.xz"),
    tarfix::softlink("sources/open/license", "../../licenses/Zlib"),
    tarfix::hardlink("sources/zlib.tar.xz", "sources/zlib-1.2.13.tar.xz"),
};
const std::vector<tarfix::Member> kLicenses = {
    tarfix::dir("licenses/"),
    tarfix::file("licenses/Zlib", "zlib licence\n"),
    tarfix::file("licenses/GPL-2.0", "GPL\n"),
};

// Calling this again replaces earlier replies for both paths, which the retry test uses to undo a
// broken one.
void serveArchives(WorldVelShellLicenseCommand& w, const std::vector<tarfix::Member>& sources,
                   const std::vector<tarfix::Member>& licenses = kLicenses) {
  w.server.setReply("/osc/sources.tar.gz", 200, tarfix::tarGz(sources));
  w.server.setReply("/osc/licenses.tar.gz", 200, tarfix::tarGz(licenses));
}

std::vector<std::string> requestPaths(const HttpsTestServer& server) {
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.method + " " + r.path);
  return paths;
}

// Everything below the notice folder, links shown with their targets.
std::vector<std::string> noticeTree() {
  // With the error-code form a missing folder gives an empty list instead of an exception. The
  // walk does not descend into linked folders.
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kOsc, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().string().substr(kOsc.size());
    // symlink_status looks at the link itself; following it would hide links, and would fail to
    // tell a dangling one from a missing file.
    if (fs::is_symlink(it->symlink_status())) entry += " -> " + fs::read_symlink(it->path()).string();
    found.push_back(entry);
  }
  // Directory order is unspecified, so it is sorted to make comparisons stable.
  std::sort(found.begin(), found.end());
  return found;
}

// Uses lstat, so a link reports its own mode. The mask keeps the setuid, setgid and sticky bits,
// which lets a surviving 04000 show up. A path that can't be read gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// The usage text and the forms each platform offers, with a populated notice
// folder (so nothing is fetched).
TEST(VelShellLicense, FormsByPlatform) {
  VELOMAR_REQUIRE_ROOT();
  struct Form {
    const char* line;
    bool result;
    std::string output;  // exact, or the start of it for listings
  };
  struct Case {
    const char* platform;
    bool notice;
  };
  for (const Case& c :
       {Case{"ZVKns-001", false}, Case{"820v-107", false}, Case{"820v-108", true}, Case{"921v-108", true}}) {
    SCOPED_TRACE(c.platform);
    withNotice(c.platform, [&](WorldVelShellLicenseCommand& w) {
      // The folder is filled on the other platforms too, so the forms they lack are missing
      // because of the platform code and not because there is nothing to list.
      put(kOsc + "sources/zlib-1.2.13.tar.xz", "zlib\n");
      put(kOsc + "licenses/Zlib", "zlib licence\n");
      const VelShellCommand& command = w.out.shell.commands.at("license");
      EXPECT_EQ(command.usage, c.notice ? kNoticeUsage : kSummaryUsage);
      EXPECT_EQ(command.group, VelShellCommand::GROUP_STATUS);
      EXPECT_EQ(command.help, "display open source license information");
      const std::string usage = usageShown(c.notice ? kNoticeUsage : kSummaryUsage);
      // With the sources already there, "license download" returns false and prints nothing on a
      // notice platform, while elsewhere it is an unknown form and prints the usage text.
      const std::vector<Form> forms =
          c.notice ? std::vector<Form>{{"license", true, summaryVelShellLicenseCommand(c.platform, true)},
                                       {"license sources", true, "\nzlib-1.2.13.tar.xz\n"},
                                       {"license licenses", true, "\n4\t/var/quarvel/osc/licenses/Zlib\n"},
                                       {"license download", false, ""},
                                       {"license bogus", false, usage}}
                   : std::vector<Form>{{"license", true, summaryVelShellLicenseCommand(c.platform, false)},
                                       {"license sources", false, usage},
                                       {"license licenses", false, usage},
                                       {"license download", false, usage}};
      for (const auto& f : forms) {
        SCOPED_TRACE(f.line);
        EXPECT_EQ(w.out.shell.dispatchCommand(f.line), f.result);
        const std::string text = w.out.take();
        // The number before each path is a size that depends on the file system, so the two paths
        // are searched for and the table's text for this form is not compared.
        if (c.notice && std::string(f.line) == "license licenses")
          EXPECT_TRUE(text.find("\t/var/quarvel/osc/licenses/Zlib\n") != std::string::npos &&
                      text.find("\t/var/quarvel/osc/licenses\n") != std::string::npos)
              << text;
        else
          EXPECT_EQ(text, f.output);
      }
      EXPECT_TRUE(w.server.requests().empty());
    });
  }
}

// On a notice platform the first summary fetches both archives (following
// a redirect), unpacks them with our own owner and modes, and puts them in
// place; the next summary fetches nothing.
TEST(VelShellLicense, SummaryFetchesTheNoticesOnce) {
  VELOMAR_REQUIRE_ROOT();
  withNotice("820v-108", [](WorldVelShellLicenseCommand& w) {
    serveArchives(w, kSources);
    const std::string moved = tarfix::tarGz(kSources);
    w.server.setReply("/osc/sources.tar.gz", 302, "",
                      {"Location: https://localhost:" + std::to_string(w.server.port()) + "/mirror/s.tgz"});
    w.server.setReply("/mirror/s.tgz", 200, moved);

    EXPECT_TRUE(w.out.shell.dispatchCommand("license"));
    const std::string text = w.out.take();
    // The summary is printed before the fetch begins. The member names follow in archive order,
    // sources first, with an empty line ahead of each archive.
    const std::string expected = summaryVelShellLicenseCommand("820v-108", true) +
                                 "Preparing license data...\nOSC Path: /var/quarvel/osc/\n"
                                 "\nsources/\nsources/zlib-1.2.13.tar.xz\nsources/odd-mode.sh\nsources/open\n"
                                 "sources/open/README\nsources/latest-zlib\nsources/open/license\n"
                                 "sources/zlib.tar.xz\n"
                                 "\nlicenses/\nlicenses/Zlib\nlicenses/GPL-2.0\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(requestPaths(w.server),
              (std::vector<std::string>{"GET /osc/sources.tar.gz", "GET /mirror/s.tgz",
                                        "GET /osc/licenses.tar.gz"}));
    EXPECT_EQ(noticeTree(),
              (std::vector<std::string>{"licenses", "licenses/GPL-2.0", "licenses/Zlib", "sources",
                                        "sources/latest-zlib -> zlib-1.2.13.tar.xz", "sources/odd-mode.sh",
                                        "sources/open", "sources/open/README",
                                        "sources/open/license -> ../../licenses/Zlib",
                                        "sources/zlib-1.2.13.tar.xz", "sources/zlib.tar.xz"}));
    // Reading through the link shows that both archives ended up side by side, since its target
    // comes from the second one.
    EXPECT_EQ(get(kOsc + "sources/open/license"), "zlib licence\n");
    // Packed as 04777: the setuid bit, the execute bits and the write access for others are gone.
    EXPECT_EQ(modeOf(kOsc + "sources/odd-mode.sh"), 0644u);
    EXPECT_EQ(modeOf(kOsc + "sources/open"), 0755u);
    struct stat st {};
    ASSERT_EQ(::stat((kOsc + "sources/zlib-1.2.13.tar.xz").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Two names for one inode: the hard link was kept as a link and not unpacked as a copy.
    EXPECT_EQ(st.st_nlink, 2u);

    EXPECT_TRUE(w.out.shell.dispatchCommand("license"));
    EXPECT_EQ(w.out.take(), summaryVelShellLicenseCommand("820v-108", true));
    EXPECT_FALSE(w.out.shell.dispatchCommand("license download"));
    EXPECT_EQ(w.out.take(), "");
    // Three requests were made by the first summary, counting the redirect; neither later command
    // added one.
    EXPECT_EQ(w.server.requests().size(), 3u);
  });
}

// An archive that would put anything outside the notice folder, or that
// holds anything but files, folders and links, is refused whole: nothing
// of either archive is put in place, nothing lands outside, and the
// reason names the member.
TEST(VelShellLicense, RefusesUnsafeArchives) {
  VELOMAR_REQUIRE_ROOT();
  using namespace tarfix;
  struct Case {
    const char* name;
    std::vector<Member> sources;
    std::string reason;
  };
  // Links are judged by where they lead, not by their text. "sources/top" points to "..", the
  // notice folder itself, so "top/.." from there is one level above it, although the text alone
  // would seem to end in "sources". "sources/here" points to "." and stays inside, yet a member
  // placed through it is still refused. For the loop, the reason names the first link that runs
  // into it.
  const Case cases[] = {
      {"absolute name",
       {dir("sources/"), file("/var/quarvel/planted", "x")},
       "absolute name: /var/quarvel/planted"},
      {"'..' in a name",
       {dir("sources/"), file("sources/../../planted", "x")},
       "'..' in name: sources/../../planted"},
      {"absolute link",
       {softlink("sources", "/var/quarvel")},
       "link leads out of the notice folder: sources -> /var/quarvel"},
      {"relative link out",
       {dir("sources/"), softlink("sources/up", "../..")},
       "link leads out of the notice folder: sources/up -> ../.."},
      {"out through another link",
       {dir("sources/"), softlink("sources/top", ".."), softlink("sources/out", "top/..")},
       "link leads out of the notice folder: sources/out -> top/.."},
      {"link loop",
       {dir("sources/"), softlink("sources/a", "b"), softlink("sources/b", "a")},
       "link loop: sources/a -> b"},
      {"member placed through a link",
       {dir("sources/"), softlink("sources/here", "."), file("sources/here/x", "x")},
       "placed through a link: sources/here/x"},
      {"hard link to an absolute name",
       {dir("sources/"), hardlink("sources/h", "/etc/hostname")},
       "hard link to an unsafe name (absolute name): sources/h -> /etc/hostname"},
      {"hard link with '..'",
       {dir("sources/"), hardlink("sources/h", "sources/../../x")},
       "hard link to an unsafe name ('..' in name): sources/h -> sources/../../x"},
      {"a FIFO", {dir("sources/"), fifo("sources/pipe")}, "not a file, folder or link: sources/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withNotice("820v-108", [&](WorldVelShellLicenseCommand& w) {
      serveArchives(w, c.sources);
      EXPECT_FALSE(w.out.shell.dispatchCommand("license download"));
      const std::string text = w.out.take();
      // The exact text shows that no member names are printed for a refused archive.
      EXPECT_EQ(text, "OSC Path: /var/quarvel/osc/\nerror: sources.tar.gz refused: " + c.reason + "\n")
          << text;
      EXPECT_TRUE(noticeTree().empty());
      EXPECT_FALSE(fs::exists("/var/quarvel/planted"));
      // The refusal comes before the second archive is requested.
      EXPECT_EQ(requestPaths(w.server), std::vector<std::string>{"GET /osc/sources.tar.gz"});
    });
  }
}

// Each archive alone stays inside, but a link of the first and members of
// the second, unpacked into one folder, would lead out: the second is refused.
TEST(VelShellLicense, RefusesArchivesThatLeadOutTogether) {
  VELOMAR_REQUIRE_ROOT();
  using namespace tarfix;
  withNotice("820v-108", [&](WorldVelShellLicenseCommand& w) {
    // In the first archive alone, "a" goes down three folders named "d" and up three again, ending
    // at the notice folder. Once the second makes "d" a link to ".", going down no longer moves,
    // and the three ".." climb out. "a/planted" would then be written outside.
    serveArchives(w, {dir("sources/"), softlink("a", "d/d/d/../../..")},
                  {softlink("d", "."), file("a/planted", "x")});
    EXPECT_FALSE(w.out.shell.dispatchCommand("license download"));
    const std::string text = w.out.take();
    // Just the start is compared, which leaves open which member the reason names. By then the
    // first archive has passed its own check, and the next line shows that it was not put in place
    // either.
    EXPECT_NE(text.find("error: licenses.tar.gz refused: "), std::string::npos) << text;
    EXPECT_TRUE(noticeTree().empty());
    EXPECT_FALSE(fs::exists("/var/quarvel/planted"));
  });
}

// A failed fetch or unpack of either archive leaves no "sources" folder, so
// the next summary tries again, and then succeeds.
TEST(VelShellLicense, FailuresLeaveNothingAndAreRetried) {
  VELOMAR_REQUIRE_ROOT();
  // setUp runs after good replies are in place and spoils one thing. The error may hold {base} or
  // {port}, because the server's port is not known until the test runs.
  struct Case {
    const char* name;
    std::function<void(WorldVelShellLicenseCommand&)> setUp;
    std::string error;  // the last line printed
  };
  const std::vector<Case> cases = {
      {"sources missing",
       [](WorldVelShellLicenseCommand& w) { w.server.setStatus("/osc/sources.tar.gz", 404); },
       "error: download of {base}/osc/sources.tar.gz failed\n"},
      {"licenses missing",
       [](WorldVelShellLicenseCommand& w) { w.server.setStatus("/osc/licenses.tar.gz", 404); },
       "error: download of {base}/osc/licenses.tar.gz failed\n"},
      {"no archive",
       [](WorldVelShellLicenseCommand& w) {
         w.server.setReply("/osc/sources.tar.gz", 200, "<html>moved</html>");
       },
       "error: sources.tar.gz is no readable archive\n"},
      {"cut short",
       [](WorldVelShellLicenseCommand& w) {
         // Dropping the last 40 bytes leaves a gzip stream without its proper end, so the start
         // looks valid and the fault appears during reading.
         std::string gz = tarfix::tarGz(kSources);
         w.server.setReply("/osc/sources.tar.gz", 200, gz.substr(0, gz.size() - 40));
       },
       "error: sources.tar.gz is no readable archive\n"},
      {"redirect to plain http",
       [](WorldVelShellLicenseCommand& w) {
         w.server.setReply("/osc/sources.tar.gz", 302, "",
                           {"Location: http://127.0.0.1:" + std::to_string(w.server.port()) + "/s.tgz"});
       },
       "error: download of {base}/osc/sources.tar.gz failed\n"},
      {"server not trusted",
       [](WorldVelShellLicenseCommand& w) {
         // This server is not added to the trusted ones. It is stored in the world so that it
         // keeps listening while the command runs, and its archive is good, so trust is the one
         // thing wrong.
         w.other = std::make_unique<HttpsTestServer>();
         auto& other = w.other;
         other->setReply("/osc/sources.tar.gz", 200, tarfix::tarGz(kSources));
         download_uri = "https://127.0.0.1:" + std::to_string(other->port()) + "/osc/";
         w.base = "https://127.0.0.1:" + std::to_string(other->port());
       },
       "error: download of {base}/osc/sources.tar.gz failed\n"},
      {"not https",
       [](WorldVelShellLicenseCommand& w) {
         // The scheme is checked before a download, and the message quotes the whole address. It
         // contains {port} but not {base}, so the value given to w.base does not appear in it.
         download_uri = "http://127.0.0.1:" + std::to_string(w.server.port()) + "/osc/";
         w.base = "http";
       },
       "error: the notice repository is no https:// URL: http://127.0.0.1:{port}/osc/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withNotice("820v-108", [&](WorldVelShellLicenseCommand& w) {
      // Saved first, because some cases point download_uri elsewhere and the retry needs the
      // working address.
      const std::string good = download_uri;
      serveArchives(w, kSources);
      c.setUp(w);
      // The result is true although the fetch fails, because the summary itself was shown.
      // "license download" returns false in such a case.
      EXPECT_TRUE(w.out.shell.dispatchCommand("license"));
      std::string error = c.error;
      // Replaces the first occurrence of each key, which is enough because no error text holds the
      // same key twice.
      for (auto [key, value] : {std::pair<std::string, std::string>{"{base}", w.base},
                                {"{port}", std::to_string(w.server.port())}}) {
        const size_t at = error.find(key);
        if (at != std::string::npos) error.replace(at, key.size(), value);
      }
      const std::string text = w.out.take();
      // Must stop the test here: with a shorter text the subtraction on the next line would wrap
      // around.
      ASSERT_GE(text.size(), error.size()) << text;
      EXPECT_EQ(text.substr(text.size() - error.size()), error) << text;
      EXPECT_TRUE(noticeTree().empty());

      download_uri = good;
      serveArchives(w, kSources);
      EXPECT_TRUE(w.out.shell.dispatchCommand("license"));
      // The heading shows that the second summary tried again, so the failed attempt left no trace
      // that counts as finished.
      EXPECT_NE(w.out.take().find("Preparing license data..."), std::string::npos);
      EXPECT_TRUE(fs::is_regular_file(kOsc + "sources/zlib-1.2.13.tar.xz"));
      EXPECT_TRUE(fs::is_regular_file(kOsc + "licenses/GPL-2.0"));
    });
  }
}

// Without the notice folder nothing is made and nothing fetched.
TEST(VelShellLicense, NoNoticeFolder) {
  VELOMAR_REQUIRE_ROOT();
  withNotice("921v-108", [](WorldVelShellLicenseCommand& w) {
    // Removes the parent as well, so the check below would also notice a command that creates the
    // missing path.
    fs::remove_all("/var/quarvel");
    serveArchives(w, kSources);
    EXPECT_FALSE(w.out.shell.dispatchCommand("license download"));
    EXPECT_EQ(w.out.take(), "OSC Path: /var/quarvel/osc/\nerror: no notice folder /var/quarvel/osc/\n");
    EXPECT_FALSE(fs::exists("/var/quarvel"));
    EXPECT_TRUE(w.server.requests().empty());
  });
}

// Listing lines as GNU tar writes them with C quoting.
TEST(NoticeListing, ReadsQuotedLines) {
  struct Case {
    std::string line;
    bool ok;
    char type;
    std::string name;
    std::string link;
  };
  const Case cases[] = {
      {R"(-rw-r--r-- 0/0   3 2026-12-14 05:32 "sources/a \"q\" b.txt")", true, '-', "sources/a \"q\" b.txt",
       ""},
      {R"(-rw-r--r-- 0/0   3 2026-12-14 05:32 "nl\nname\\\303\251")", true, '-', "nl\nname\\\xc3\xa9", ""},
      {R"(lrwxrwxrwx 0/0   0 2026-12-14 05:32 "sources/l" -> "../x")", true, 'l', "sources/l", "../x"},
      {R"(hrw-r--r-- 0/0   0 2026-12-14 05:32 "h" link to "sources/a")", true, 'h', "h", "sources/a"},
      {R"(drwxr-xr-x 0/0   0 2026-12-14 05:32 "sources/")", true, 'd', "sources/", ""},
      {R"(-rw-r--r-- 0/0   3 2026-12-14 05:32 "unclosed)", false, '-', "", ""},
      {R"(-rw-r--r-- 0/0   3 2026-12-14 05:32 "a" "b")", false, '-', "", ""},
      {R"(lrwxrwxrwx 0/0   0 2026-12-14 05:32 "l" -> )", false, 'l', "", ""},
      {R"(-rw-r--r-- 0/0   3 2026-12-14 05:32 "bad \x escape")", false, '-', "", ""},
      {R"(-rw-r--r-- 0/0   3 2026-12-14 05:32 "trailing backslash\)", false, '-', "", ""},
      {"V--------- 0/0 0 2026-12-14 05:32 --Volume Header--", false, 'V', "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    NoticeArchiveMember m;
    EXPECT_EQ(parse_notice_listing_line(c.line, m), c.ok);
    // For a line that fails, the return value is all that counts; the other columns of those rows
    // are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.link, c.link);
  }
}

// Links between the archive's own members that stay inside are let
// through, also chains; the folder entry "./" is the notice folder.
TEST(NoticeListing, LinksThatStayInside) {
  // "sources/deep" shows the walk: "lic" leads to "licenses", ".." back to the notice folder, then
  // "sources", "." and "lic" again, ending at "licenses/x". "top" goes through "sources/lic" to
  // "licenses" and up, so it is the notice folder itself, which is still allowed.
  const std::string listing =
      "drwxr-xr-x 0/0 0 2026-12-14 05:32 \"./\"\n"
      "drwxr-xr-x 0/0 0 2026-12-14 05:32 \"./sources/\"\n"
      "lrwxrwxrwx 0/0 0 2026-12-14 05:32 \"sources/lic\" -> \"../licenses\"\n"
      "lrwxrwxrwx 0/0 0 2026-12-14 05:32 \"sources/deep\" -> \"lic/../sources/./lic/x\"\n"
      "lrwxrwxrwx 0/0 0 2026-12-14 05:32 \"top\" -> \"sources/lic/..\"\n"
      "hrw-r--r-- 0/0 0 2026-12-14 05:32 \"sources/h\" link to \"./sources/lic\"\n";
  EXPECT_EQ(check_notice_listing(listing), "");
  // Since "top" is already the notice folder, one more ".." leaves it.
  EXPECT_EQ(check_notice_listing(listing + "lrwxrwxrwx 0/0 0 2026-12-14 05:32 \"up\" -> \"top/..\"\n"),
            "link leads out of the notice folder: up -> top/..");
  EXPECT_EQ(check_notice_listing(listing + "-rw-r--r-- 0/0 0 2026-12-14 05:32 \"top/x\"\n"),
            "placed through a link: top/x");
  // Without its "./" nothing is left of the name. That is accepted for the folder entry above, but
  // a link may not take the notice folder's place.
  EXPECT_EQ(check_notice_listing("lrwxrwxrwx 0/0 0 2026-12-14 05:32 \"./\" -> \"x\"\n"), "empty name: ./");
}

// The built shell on a pseudo-terminal, its platform from the product
// definition: the summary's labels in bright blue, then the download.
TEST(VelshLicenseSession, SummaryAndDownloadOnATerminal) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceUtils::resetCachedVars();
    const std::string profile = velomar::test::makeCurrentProfile();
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
          // Blocks until the parent sends the port. The child has closed its own writing end, so
          // if the parent goes away the read ends short and the child exits with 99 instead of
          // waiting forever.
          if (::read(portPipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 99;
          download_uri = "https://127.0.0.1:" + std::to_string(port) + "/osc/";
          qvl::setClock(nullptr);
          // Read first, so the definition's platform is not read over.
          DeviceUtils::getDisplayModel();
          ProductDefinition::setPlatform("820v-108");
          char name[] = "velsh";
          char command[] = "license";
          // The arrays are writable because argv takes non-const pointers. The closing null is not
          // part of the count of 2.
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
    // Sending the port also releases the child, so the trust and both replies have to be set up
    // before it.
    ASSERT_EQ(::write(portPipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(portPipe[1]);
    // The exit status of the shell; 99 would mean that the port did not arrive.
    EXPECT_EQ(p->wait(), 0) << p->output();
    const std::string blue = "\x1b[0;1;34m";
    const std::string reset = "\x1b[0m";
    // Compared with the raw output, where the terminal turns a newline into \r\n. The colour
    // covers the label and its colon but not the value.
    EXPECT_NE(p->output().find(blue + "Platform:" + reset + "      820v-108\r\n"), std::string::npos)
        << p->output();
    EXPECT_NE(p->output().find(blue + "OSC Path:" + reset + "      /var/quarvel/osc/\r\n"), std::string::npos)
        << p->output();
    const std::string plain = velomar::test::stripEscapes(p->output());
    EXPECT_NE(plain.find("Preparing license data...\nOSC Path: /var/quarvel/osc/\n"), std::string::npos)
        << plain;
    EXPECT_NE(plain.find("licenses/GPL-2.0"), std::string::npos) << plain;
    EXPECT_TRUE(fs::is_regular_file(kOsc + "sources/zlib-1.2.13.tar.xz"));
    // One request for each archive, as no redirect is set up here.
    EXPECT_EQ(server.requests().size(), 2u);
  });
}
