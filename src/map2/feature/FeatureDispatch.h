// Jobs that feature defaults hand to the agent's message dispatch thread.
// The dispatcher installs itself when it starts; until then such a job is
// dropped, as no thread would run it.
#pragma once

#include <functional>
#include <string>

class FeatureDispatch {
 public:
  using Job = std::function<void()>;
  // Runs `job` once, `delaySeconds` after the last request under `key`.
  using Debouncer = std::function<void(const std::string& key, int delaySeconds, Job job)>;

  static void debounce(const std::string& key, int delaySeconds, Job job);
  // An empty debouncer removes the installed one.
  static void setDebouncer(Debouncer debouncer);
};
