// Owns one handle and releases it once: on reassignment and at the end.
#pragma once

template <class T, T Invalid, class ReleaseFn, ReleaseFn* Release>
class RAII {
 public:
  RAII() = default;
  explicit RAII(T value) : value_(value) {}
  ~RAII() { reset(); }
  RAII(const RAII&) = delete;
  RAII& operator=(const RAII&) = delete;

  RAII& operator=(T value) {
    if (value != value_) {
      reset();
      value_ = value;
    }
    return *this;
  }
  operator T() const { return value_; }

 private:
  void reset() {
    if (value_ != Invalid) Release(value_);
    value_ = Invalid;
  }

  T value_ = Invalid;
};
