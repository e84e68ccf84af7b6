// The other file: the same alias (one type, no harm), a member and a local
// named like the first file's helpers (not file-local), and a macro, a
// file-scope static, a helper overloading shared::pick, one overloading
// the global twice(), a constant hiding shared::kLimit and a constant
// initialised in parentheses that clash.
#include <functional>
#include <string>
#include <vector>

#define PEER_NAME "second"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr long kLimit = 4;

long hitOf(long index) {
  return index * 2 + kLimit;
}

long pick(long index) {
  return index + 1;
}

long twice(long value) {
  return value + value;
}

struct Tally {
  int kRounds = 0;
  int bump() { return ++kRounds; }
};

}  // namespace

#include "shared.h"

namespace shared {
// Declared in the header, defined here: not a file-local Registry.
struct Registry::Entry {
  int id = 0;
};
}  // namespace shared

const std::string kGreeting("second");

static std::string label() {
  return PEER_NAME;
}

long secondResult() {
  const int value = 2;
  return hitOf(static_cast<long>(value)) + pick(0L) + twice(1L) + Tally{}.bump() +
         static_cast<long>(label().size());
}

// Members bound in an initialiser list are not file-local names, however
// many lambdas precede them.
class Listener {
 public:
  Listener();

 private:
  std::function<void(long)> openBinding;
  std::function<void(long)> closeBinding;
};

Listener::Listener() : openBinding([](long) {}), closeBinding([](long) {}) {}

namespace {

long backoff(long attempt) {
  return attempt * 3;
}

constexpr long kQuota = 6;

}  // namespace
