// Two files of one program, as a unity batch would join them: hitOf differs
// only in its parameter, so the second file's case could call this one; and
// after the second file, hitOf's kLimit is the second file's 4, not 8.
#include <functional>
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

// Braces inside a statement do not end it: lambdas in a constructor's
// initialiser list, a member's braced initialiser and a default argument in
// braces. The names after them (backoff, kQuota) are still read.
class Dispatcher {
 public:
  Dispatcher();

 private:
  void onOpen(int) {}
  std::function<void(int)> openBinding;
  std::function<void(int)> closeBinding;
  int retries;
};

Dispatcher::Dispatcher()
    : openBinding([this](int id) { onOpen(id); }), closeBinding([](int) {}), retries{3} {}

namespace {

int backoff(int attempt) {
  return attempt * 2;
}

int total(const std::vector<int>& values = {}) {
  int sum = 0;
  for (int v : values) sum += v;
  return sum;
}

constexpr int kQuota = 5;

}  // namespace

int firstQuota() {
  return backoff(1) + total() + kQuota;
}
