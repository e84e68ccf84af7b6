// Reads the head of an HTTP/1.0 or HTTP/1.1 message (start line and header
// lines up to the blank line) lazily: each question parses only as far as it
// needs. The parser views the caller's bytes; when more bytes arrive the
// caller makes a new parser over the longer buffer. Malformed input makes the
// message invalid (no method, no headers, no head); nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

class HTTPParser {
 public:
  static constexpr int32_t STATE_INCOMPLETE = 0;
  static constexpr int32_t STATE_REQUEST = 1;
  static constexpr int32_t STATE_RESPONSE = 2;
  static constexpr int32_t STATE_INVALID = 3;
  // A head (start line, headers, blank line) longer than this is refused,
  // so a peer cannot make a reader buffer without end.
  static constexpr size_t kMaxHeadBytes = 65536;

  // `text` must stay alive and unchanged while the parser is used.
  explicit HTTPParser(std::string_view text) : text_(text) {}

  bool isIncomplete();
  bool isRequest();
  bool isResponse();
  std::string getMethod();
  std::string getURI();
  int getStatusCode();
  // The head's length in bytes, blank line included, once it is complete; else 0.
  size_t headersLength();
  // Names compare upper-cased; "" when the header is not (yet) there.
  std::string getHeader(std::string name);
  // Stored under `name` as given; the value's bytes must outlive the parser.
  void setHeader(const std::string& name, const std::string_view& value);
  // The start line as received, the headers sorted by name, the blank line;
  // false with nothing written unless the head is complete and valid.
  bool serialize(std::ostream& out);

  bool parseRequestLine();
  // The name of the header read, or an empty string when none was read.
  const std::string& parseHeaderLine();

 private:
  bool invalidate();
  // Reads one header or the blank line; false when no line was consumed.
  bool readLine();

  std::string_view text_;
  int32_t state_ = STATE_INCOMPLETE;
  uint64_t position_ = 0;
  bool headComplete_ = false;
  int32_t statusCode_ = 0;
  std::string_view method_;
  std::string_view uri_;
  std::map<std::string, std::string_view> headers_;
  const std::string* lastName_ = nullptr;
};
