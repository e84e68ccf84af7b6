// A read-only text argument: any function taking `const QVSTR&` accepts a
// C string, a standard string, a number, a bool or a char without the caller
// converting first.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

class QVSTR {
 public:
  QVSTR(const char* text);         // NOLINT(google-explicit-constructor)
  QVSTR(const std::string& text);  // NOLINT(google-explicit-constructor)
  QVSTR(int value);                // NOLINT(google-explicit-constructor)
  QVSTR(double value);             // NOLINT(google-explicit-constructor)
  QVSTR(bool value);               // NOLINT(google-explicit-constructor)
  QVSTR(char value);               // NOLINT(google-explicit-constructor)
  ~QVSTR() {}

  // A view made from a number or a char points into its own buffer, which a
  // copy would not follow.
  QVSTR(const QVSTR&) = delete;
  QVSTR& operator=(const QVSTR&) = delete;

  // Re-points the view; a null text leaves it empty over its own buffer.
  void finish(const char* text);

  const char* ptr() const { return text_; }
  int length() const { return length_; }
  bool is_empty() const { return length_ == 0; }
  bool has_text() const { return length_ > 0; }

  static const QVSTR& empty();

 private:
  char buffer_[100];
  int32_t length_;
  const char* text_;
};

inline int string_length(const QVSTR& v) {
  return v.length();
}
inline bool string_isempty(const QVSTR& v) {
  return v.is_empty();
}
inline bool string_hastext(const QVSTR& v) {
  return v.has_text();
}

// Writes the text up to its first NUL.
std::ostream& operator<<(std::ostream& os, const QVSTR& v);
