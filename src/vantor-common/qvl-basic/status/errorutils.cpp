/*
 * Turns status codes into text by trying the translators registered for the code's facility, then
 * a text for its class, then a few catch-all strings. The registry is a pair of parallel vectors
 * behind a reader-writer lock, with the base translator in slot 0, so facility 0 codes work
 * without any registration. Registration takes the lock exclusively, while translations share it.
 */
#include "vantor-common/qvl-basic/status/errorutils.h"

#include <iterator>
#include <utility>
#include <vector>
#include "vantor-common/qvl-basic/core/Mutex.h"

namespace {

struct StatusText {
  int32_t code;
  const char* text;
};

// Searched in this order; code 0 last.
constexpr StatusText kBaseTexts[] = {
    {0x00000001, "success"},
    {0x00000002, "success with warnings"},
    {0x10000001, "client error"},
    {0x10000002, "invalid command"},
    {0x10000003, "invalid argument"},
    {0x12000001, "application error"},
    {0x12000002, "authentication error (velctl requires sudo for this command)"},
    {0x14000001, "error on host system"},
    {0x16000001, "error on external system"},
    {0x20000001, "multiple results"},
    {0x24000001, "internal error"},
    {0x24000002, "unimplemented"},
    {0x14000002, "stdlib error: opendir"},
    {0x14000003, "stdlib error: readlink"},
    {0x14000004, "stdlib error: file stat"},
    {0x14000005, "stdlib error: file open"},
    {0x14000006, "stdlib error: file read"},
    {0x14000007, "stdlib error: file write"},
    {0x14000008, "stdlib error: chmod"},
    {0x14000009, "stdlib error: getifaddrs"},
    {0x1400000a, "stdlib error: fork"},
    {0x1400000b, "stdlib error: waitpid"},
    {0x1400000c, "stdlib error: unlink"},
    {0x1400000d, "stdlib error: unlink(directory)"},
    {0x1400000e, "stdlib error: rmdir"},
    {0x1400000f, "stdlib error: mkdir"},
    {0x14000010, "stdlib error: rename"},
    {0x14000011, "stdlib error: copyfile"},
    {0x14000012, "stdlib error: getcwd"},
    {0x14000013, "stdlib error: system"},
    {0x00000000, "invalid status code"},
};

struct ClassText {
  uint32_t cls;
  const char* text;
};

constexpr ClassText kClassTexts[] = {
    {STATUS_CLASS_SUCCESS, "generic success"},
    {STATUS_CLASS_CLIENT_ERROR, "generic client error"},
    {STATUS_CLASS_APPLICATION_ERROR, "generic application error"},
    {STATUS_CLASS_HOST_ERROR, "generic host error"},
    {STATUS_CLASS_EXTERNAL_ERROR, "generic external-dependency error"},
    {STATUS_CLASS_INFORMATIONAL, "unrecognized informational status code"},
    {STATUS_CLASS_TRANSIENT_ERROR, "unrecognized transient-error status code"},
    {STATUS_CLASS_INTERNAL_ERROR, "unrecognized internal-error status code"},
};

// Bits 12 to 23: 0x14003002 shifted gives 0x14003, and the mask leaves 3. The unsigned cast keeps
// a negative code's sign bit from spreading.
uint32_t facilityOf(int code) {
  return (static_cast<uint32_t>(code) >> 12) & 0xfff;
}
uint32_t classOf(int code) {
  return static_cast<uint32_t>(code) >> 24;
}

// The registry lives for the whole process. Registration normally happens at
// start-up, but a lock keeps a late registration from racing a translation.
struct errorutils_globals {
  qvl::SharedMutex lock;
  // facilities[i] belongs to translators[i], so the two vectors must keep the same length and
  // order.
  std::vector<int> facilities GUARDED_BY(lock){0};
  std::vector<status_translator_fn> translators GUARDED_BY(lock){base_status_translator};
};

errorutils_globals& globals() {
  static errorutils_globals* g = new errorutils_globals;
  return *g;
}

}  // namespace

bool is_success(int code) {
  return static_cast<uint32_t>(code) < 0x1000000;
}

void register_status_translator(int facility, status_translator_fn translator) {
  if (!translator) return;
  auto& g = globals();
  // Both appends happen under one exclusive lock, so a translation cannot see a facility without
  // its translator. A facility above 0xfff would never match, since facilityOf yields at most
  // that.
  qvl::ScopedLock guard(g.lock);
  g.facilities.push_back(facility);
  g.translators.push_back(translator);
}

const char* base_status_translator(int code) {
  if (facilityOf(code) != 0) return nullptr;
  for (const auto& entry : kBaseTexts)
    if (entry.code == code) return entry.text;
  return nullptr;
}

const char* status_string(int code) {
  {
    auto& g = globals();
    // Held while the translators run, so a translator must not register another one: that would
    // wait for this very lock.
    qvl::SharedLock guard(g.lock);
    for (size_t i = 0; i < g.facilities.size(); ++i) {
      if (facilityOf(code) != static_cast<uint32_t>(g.facilities[i])) continue;
      // A null answer is not final; a later translator of the same facility may still know the
      // code.
      if (const char* text = g.translators[i](code)) return text;
    }
  }
  // 0x14000099 has no entry in the base table, so unless another facility 0 translator knows it,
  // it ends here as "generic host error".
  for (const auto& c : kClassTexts)
    if (classOf(code) == c.cls) return c.text;
  // Reached by the classes between the listed ones, such as 0x11000001.
  if (static_cast<uint32_t>(code) >= 0x10000000u && static_cast<uint32_t>(code) <= 0x16ffffffu)
    return "generic error code";
  return code <= 0 ? "integer is not a status code" : "unrecognized status code value";
}
