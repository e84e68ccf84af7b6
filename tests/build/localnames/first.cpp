// Two files of one program, as a unity batch would join them: hitOf differs
// only in its parameter, so the second file's case could call this one; and
// after the second file, hitOf's kLimit is the second file's 4, not 8.
#include <string>
#include <vector>

#include "shared.h"

using namespace shared;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kRounds = 3;

int hitOf(int index) {
  return index + kRounds + kLimit;
}

struct Counter {
  int value = 0;
  int bump() { return ++value; }
};

}  // namespace

static std::string label() {
  return "first";
}

int firstResult() {
  return hitOf(1) + pick(0) + Counter{}.bump() + static_cast<int>(label().size());
}

namespace shared {

const char* kindOf(int index) {
  return index > 0 ? "peer" : "self";
}

bool sameKind(const char* a, const char* b) {
  return std::string(a) == b;
}

Registry::~Registry() = default;

const int& Registry::size() const {
  return count;
}

}  // namespace shared

const std::string kGreeting("first");

#define PEER_NAME "first"
