/*
 * Points text_ at the caller's own characters, at a literal or at the built-in buffer, so no
 * constructor allocates memory. A view of a C string or standard string is valid only as long as
 * that string lives unchanged.
 */
#include "vantor-common/qvl-basic/core/QVSTR.h"

#include <cstdio>
#include <cstring>
#include <ostream>

QVSTR::QVSTR(const char* text) {
  finish(text);
}

QVSTR::QVSTR(const std::string& text) : length_(static_cast<int32_t>(text.size())), text_(text.c_str()) {
  buffer_[0] = '\0';
}

QVSTR::QVSTR(int value) {
  int n = std::snprintf(buffer_, sizeof(buffer_), "%d", value);
  length_ = n;
  text_ = buffer_;
}

QVSTR::QVSTR(double value) {
  // snprintf returns the length the full text would need: 1e300 takes 308 characters, so length_
  // becomes 99.
  int n = std::snprintf(buffer_, sizeof(buffer_), "%lf", value);
  // Longer results are cut to what the buffer holds.
  length_ = n < static_cast<int>(sizeof(buffer_)) ? n : static_cast<int>(sizeof(buffer_)) - 1;
  text_ = buffer_;
}

QVSTR::QVSTR(bool value) : length_(value ? 4 : 5), text_(value ? "true" : "false") {
  buffer_[0] = '\0';
}

QVSTR::QVSTR(char value) : length_(1), text_(buffer_) {
  buffer_[0] = value;
  buffer_[1] = '\0';
}

void QVSTR::finish(const char* text) {
  if (text == nullptr) {
    buffer_[0] = '\0';
    text_ = buffer_;
    length_ = 0;
    return;
  }
  text_ = text;
  length_ = static_cast<int32_t>(std::strlen(text));
}

const QVSTR& QVSTR::empty() {
  static const QVSTR kEmpty("");
  return kEmpty;
}

std::ostream& operator<<(std::ostream& os, const QVSTR& v) {
  return os << v.ptr();
}
