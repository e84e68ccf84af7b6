// Process entry: one executable is both the shell and the daemon.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hip/hip_funcs.h"
#include "util/hip_version.h"
#include "velsh/velsh_main.h"

namespace {

// Options taking a value, and flags. The daemon's own option pass checks
// them properly; here a plain substring test only finds the first argument
// that is neither, which decides what runs.
constexpr std::string_view kValueOptions = "-t-nc-mt-p-wd-conf";
constexpr std::string_view kFlagOptions = "-v-vv-q-d-r1-nr-u-g-noevp";

bool started_as_shell(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return false;
  const char* base = std::strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  return std::strcmp(base, "velsh") == 0;
}

}  // namespace

void print_usage() {
  std::printf("hip v%s daemon [options]\n", HIP_VERSION);
  std::printf("Available options are:\n");
  std::printf("  -s\t launch Velshell CLI\n");
  std::printf("\n");
}

int hip_main(int argc, char** argv) {
  if (started_as_shell(argc, argv)) return velsh_main(argc, argv);

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (kValueOptions.find(arg) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (kFlagOptions.find(arg) != std::string_view::npos) continue;

    if (arg == "-V") {
      std::printf("velomar v%s daemon\n", HIP_VERSION);
      std::printf("Revision: %s\n", HIP_REVISION);
      return 0;
    }
    if (arg == "-s") return velsh_main(argc, argv);
    print_usage();
    std::fflush(stdout);
    std::exit(0);
  }

  std::fprintf(stderr, "hip: the daemon is not available in this build\n");
  return 1;
}
