// Writes straight into the stream's buffer: a tree makes many small writes,
// and a sentry for each costs more than the copy. Failures still mark the
// stream bad.
#pragma once

#include <ostream>
#include <streambuf>

inline void jsonWrite(std::ostream& out, const char* bytes, std::streamsize count) {
  std::streambuf* buf = out.rdbuf();
  if (buf == nullptr || buf->sputn(bytes, count) != count) out.setstate(std::ios::badbit);
}

inline void jsonPut(std::ostream& out, char c) {
  std::streambuf* buf = out.rdbuf();
  if (buf == nullptr ||
      std::streambuf::traits_type::eq_int_type(buf->sputc(c), std::streambuf::traits_type::eof())) {
    out.setstate(std::ios::badbit);
  }
}
