// The entry point of a program that holds several fuzz targets: the name it
// is started under (fuzz_<target>, a link to it) picks the target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define VELOMAR_FUZZ_TARGET(name) extern "C" int velomar_fuzz_##name(const uint8_t* data, size_t size);
#include VELOMAR_FUZZ_TABLE
#undef VELOMAR_FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Target kTargets[] = {
#define VELOMAR_FUZZ_TARGET(name) {"fuzz_" #name, velomar_fuzz_##name},
#include VELOMAR_FUZZ_TABLE
#undef VELOMAR_FUZZ_TARGET
};

const Target* chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* started = *argc > 0 ? (*argv)[0] : "";
  const char* slash = std::strrchr(started, '/');
  const char* name = slash != nullptr ? slash + 1 : started;
  for (const Target& t : kTargets)
    if (std::strcmp(t.name, name) == 0) chosen = &t;
  if (chosen == nullptr) {
    std::fprintf(stderr, "%s: start this program as one of its targets:\n", name);
    for (const Target& t : kTargets) std::fprintf(stderr, "  %s\n", t.name);
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return chosen->run(data, size);
}
