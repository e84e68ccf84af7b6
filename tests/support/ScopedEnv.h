// Sets an environment variable for one scope and puts back what was there.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velomar::test {

class ScopedEnv {
 public:
  // A null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const char* value) {
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The local time zone for one scope ("UTC0", "XST-2", ...).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { tzset(); }
  void change(const char* tz) {
    env_.set(tz);
    tzset();
  }

 private:
  // Destroyed after env_ (members go in reverse order): re-reads the zone
  // once the old TZ is back.
  struct Reread {
    ~Reread() { tzset(); }
  } reread_;
  ScopedEnv env_;
};

}  // namespace velomar::test
