// One-shot calls made by the service's tick on the dispatch thread "m2mh",
// at the first tick at or after their delay has passed.
//
//   DelayedFunction::schedule([] { ... }, 10);
#pragma once

#include <cstdint>
#include <functional>

class DelayedFunction {
 public:
  DelayedFunction(std::function<void()> function, unsigned delaySeconds);

  // From any thread, also from a delayed function.
  static void schedule(std::function<void()> function, unsigned delaySeconds);
  // The tick: takes the due functions out of the list, then calls them in
  // scheduling order without holding the list, so a function may schedule
  // or wait for a thread that does.
  static void run();
  // Whether the delay has passed; the call itself is run()'s.
  bool due() const;
  // Calls the function when due; true when it did.
  bool runFunc();

  // Scheduled and not yet run.
  static size_t pendingCount();

  unsigned delay;
  int64_t createdAt;  // monotonic microseconds
  std::function<void()> function;
};
