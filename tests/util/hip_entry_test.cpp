// The executable decides between shell and daemon from its name and its
// first unscreened argument; run for real, as an operator would start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Paths.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "TempDir.h"

using velomar::test::run;
using velomar::test::RunResult;

namespace {

const std::string kVersion = "velomar v4.0.2 daemon\nRevision: 2025_02_20_r4.0.1-18-g6545e33c5\n";
const std::string kUsage =
    "hip v4.0.2 daemon [options]\nAvailable options are:\n  -s\t launch Velshell CLI\n"
    "  -V\t print the version and revision\n"
    "  -d\t run in the background (detached)\n"
    "  -v\t log at DEBUG (-vv: TRACE, -q: ERROR only)\n"
    "  -p PORT\t the HIP and ESP UDP port (default 10500)\n"
    "  -conf FILE\t read the settings from FILE instead of the profile's hip.conf\n"
    "  -nc N\t N data-plane workers (-1: one per processor)\n"
    "  -wd DIR\t work in DIR instead of the current profile's folder\n"
    "  -nr\t no retransmission of HIP control packets\n\n";
// The shell's usage, as the shell prints it for an option it does not know
// (the daemon's options are not the shell's).
std::string shellUsage(const std::string& name) {
  return "\nUsage:  " + name +
         " [OPTIONS] [--] [command [command params]...]\n\nVelomar status and configuration shell.\n\n"
         "With no command, enters the interactive shell.\n\nSupported options:\n"
         "   -h, --help              Show this help.\n   -v, --verbose           Enable verbose debugging.\n"
         "   -c, --color-off         Disable color output.\n"
         "   -f, --follow            With the command \"log\": follow the log as it grows.\n\n";
}
const std::string kShellHelp = shellUsage("hip");
const std::string kShellRefusesD =
    velomar::test::hipBinary() + ": invalid option -- 'd'\n" + shellUsage("hip");

struct EntryCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const EntryCase& c) {
  return os << c.name;
}

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, DecidesWhatRuns) {
  const EntryCase& c = GetParam();
  std::vector<std::string> argv{velomar::test::hipBinary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = run(argv);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Screening, EntryTest,
    ::testing::Values(
        EntryCase{"version", {"-V"}, 0, kVersion, ""},
        EntryCase{"version_after_flag", {"-v", "-V"}, 0, kVersion, ""},
        EntryCase{"value_option_skips_its_value", {"-p", "20000", "-V"}, 0, kVersion, ""},
        // "-V" as the value of "-p" is skipped, so "-x" decides.
        EntryCase{"value_swallows_version", {"-p", "-V", "-x"}, 0, kUsage, ""},
        EntryCase{"unknown_option_gives_usage", {"-x"}, 0, kUsage, ""},
        EntryCase{"unknown_after_flags", {"-q", "-nr", "-y", "-V"}, 0, kUsage, ""},
        // Plain substring screening: "-n" and "-" pass as value options.
        EntryCase{"substring_passes", {"-n", "1", "-", "2", "-V"}, 0, kVersion, ""},
        EntryCase{"shell_option", {"-s", "-h"}, 255, "", kShellHelp},
        // The shell gets the whole command line and refuses "-d".
        EntryCase{"shell_after_screened", {"-d", "-mt", "4", "-s", "status"}, 255, "", kShellRefusesD},
        // Refused later by the daemon's own pass, not here.
        EntryCase{"dx_gives_usage", {"-dx"}, 0, kUsage, ""},
        EntryCase{"version_is_case_sensitive", {"-v", "-vV"}, 0, kUsage, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntryTest, StartedAsVelshRunsTheShell) {
  RunResult r = run({velomar::test::velshLink(), "-V"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, velomar::test::velshLink() + ": invalid option -- 'V'\n" + shellUsage("velsh"));
}

// The daemon's start sets the allocator up before any thread: 2 MiB blocks
// freed in a worker's arena go back to the system at once, even after a
// larger freed block raised the allocator's own bar for mapped blocks
// (without it they stay resident in the arena for the process's life). Seen
// in the shipped executable, whose allocator is glibc's (the sanitizers
// bring their own), started as root and ending where it finds no profile.
TEST(EntryTest, LargeBlocksFreedInAWorkerGoBackToTheSystem) {
  VELOMAR_REQUIRE_ROOT();
  const std::string shipped = velomar::test::releaseHipBinary();
  if (!std::filesystem::exists(shipped)) GTEST_SKIP() << "no " << shipped << ": tools/build.sh release";
  velomar::test::TempDir dir("heap");
  const std::string seenFile = dir.file("seen");
  velomar::test::runInPrivateMounts([&] {
    const RunResult r = run({shipped}, {.env = {"LD_PRELOAD=" + velomar::test::heapProbeLibrary(),
                                                "VELOMAR_HEAP_PROBE_OUT=" + seenFile}});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no device profile found"), std::string::npos) << r.err;
  });
  std::istringstream seen(velomar::test::readFile(seenFile));
  long grown = -1, kept = -1;
  ASSERT_TRUE(seen >> grown >> kept) << "the probe saw nothing";
  constexpr long kMiB = 1 << 20;
  ASSERT_GE(grown, 15 * kMiB) << "the blocks were not made resident";
  EXPECT_LE(kept, 2 * kMiB) << kept / kMiB << " MiB of the " << grown / kMiB << " MiB freed stayed resident";
}

}  // namespace
