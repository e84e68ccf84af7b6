/*
 * Parses an HTTP head in steps, keeping the progress in state_ and position_. parseRequestLine
 * settles whether the text is a request or a response; readLine then consumes one line per call
 * and files its header in headers_. The getters, headersLength and serialize drive these two on
 * demand. Nothing leaves STATE_INVALID once it is set, and the getters then give empty strings or
 * 0.
 */
#include "vantor-common/qvl-basic/net/http/HTTPParser.h"

#include <ostream>
#include <stdexcept>

#include "vantor-common/qvl-basic/core/StringUtils.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool isVersion(std::string_view word) {
  return word == "HTTP/1.1" || word == "HTTP/1.0";
}

}  // namespace

// Returns false so that a parsing step can mark the message and fail in one statement.
bool HTTPParser::invalidate() {
  state_ = STATE_INVALID;
  return false;
}

bool HTTPParser::isIncomplete() {
  parseRequestLine();
  return state_ == STATE_INCOMPLETE;
}

bool HTTPParser::isRequest() {
  parseRequestLine();
  return state_ == STATE_REQUEST;
}

bool HTTPParser::isResponse() {
  parseRequestLine();
  return state_ == STATE_RESPONSE;
}

std::string HTTPParser::getMethod() {
  return isRequest() ? std::string(method_) : std::string();
}

std::string HTTPParser::getURI() {
  return isRequest() ? std::string(uri_) : std::string();
}

int HTTPParser::getStatusCode() {
  return isResponse() ? statusCode_ : 0;
}

bool HTTPParser::parseRequestLine() {
  if (state_ == STATE_INVALID) return false;
  if (state_ != STATE_INCOMPLETE) return true;
  size_t end = text_.find(kLineEnd);
  if (end == std::string_view::npos) {
    // Without a line end the message stays incomplete, unless the text already exceeds the limit
    // and no start line could fit.
    if (text_.size() > kMaxHeadBytes) return invalidate();
    return false;
  }
  if (end + kLineEnd.size() > kMaxHeadBytes) return invalidate();
  position_ = end + kLineEnd.size();
  std::string_view line = text_.substr(0, end);
  size_t first = line.find(' ');
  // For "GET /a HTTP/1.1" first is 3 and second is 6: word2 is the two characters from 4 on, and
  // the version starts at 7. A further space in a request ends up in the version and fails its
  // test.
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return invalidate();
  std::string_view word1 = line.substr(0, first);
  std::string_view word2 = line.substr(first + 1, second - first - 1);
  if (isVersion(word1)) {
    try {
      // A leading number is enough ("200x" is 200); none, or one beyond an
      // int, makes the message invalid.
      statusCode_ = std::stoi(std::string(word2));
    } catch (const std::logic_error&) {
      return invalidate();
    }
    state_ = STATE_RESPONSE;
    return true;
  }
  if (!isVersion(line.substr(second + 1))) return invalidate();
  method_ = word1;
  uri_ = word2;
  state_ = STATE_REQUEST;
  return true;
}

bool HTTPParser::readLine() {
  lastName_ = nullptr;
  if (state_ == STATE_INVALID || headComplete_) return false;
  // position_ is 0 only until a start line has been consumed.
  if (position_ == 0 && !parseRequestLine()) return false;
  size_t end = text_.find(kLineEnd, position_);
  if (end == std::string_view::npos) {
    if (text_.size() > kMaxHeadBytes) invalidate();
    return false;
  }
  if (end + kLineEnd.size() > kMaxHeadBytes) {
    invalidate();
    return false;
  }
  // A line end right at position_ is the blank line. In "GET / HTTP/1.1\r\n\r\n" the start line
  // leaves position_ at 16, the next line end is found there, and position_ becomes 18, the head's
  // length.
  if (end == position_) {
    headComplete_ = true;
    position_ += kLineEnd.size();
    return true;
  }
  std::string_view line = text_.substr(position_, end - position_);
  position_ = end + kLineEnd.size();
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The line was consumed, hence true; the state makes the next call return false and ends the
    // callers' loops.
    invalidate();
    return true;
  }
  std::string name(line.substr(0, colon));
  string_toupper(name);
  size_t start = line.find_first_not_of(" \t", colon + 1);
  std::string_view value = start == std::string_view::npos ? std::string_view() : line.substr(start);
  auto [it, inserted] = headers_.emplace(std::move(name), value);
  // A name already in the map is refused rather than merged or replaced.
  if (!inserted) {
    invalidate();
    return true;
  }
  // Map keys keep their address when others are inserted, so the pointer survives later lines.
  lastName_ = &it->first;
  return true;
}

const std::string& HTTPParser::parseHeaderLine() {
  static const std::string kNone;
  readLine();
  return lastName_ == nullptr ? kNone : *lastName_;
}

size_t HTTPParser::headersLength() {
  parseRequestLine();
  // Driven by lines consumed rather than names returned, so a header with an
  // empty name does not stop the scan short of the blank line.
  while (readLine()) {
  }
  return headComplete_ && state_ != STATE_INVALID ? static_cast<size_t>(position_) : 0;
}

std::string HTTPParser::getHeader(std::string name) {
  string_toupper(name);
  // Tested before the lookup, so headers stored ahead of a bad line are withheld too.
  if (state_ == STATE_INVALID) return std::string();
  auto it = headers_.find(name);
  if (it != headers_.end()) return std::string(it->second);
  while (readLine()) {
    if (lastName_ != nullptr && *lastName_ == name) return std::string(headers_.find(name)->second);
  }
  return std::string();
}

// Replaces a parsed value of the same name. getHeader looks up upper-cased names, so it finds only
// a name given in upper case.
void HTTPParser::setHeader(const std::string& name, const std::string_view& value) {
  headers_.insert_or_assign(name, value);
}

bool HTTPParser::serialize(std::ostream& out) {
  // headersLength also reads the remaining lines into headers_, which the loop below depends on.
  if (isIncomplete() || headersLength() == 0) return false;
  out << text_.substr(0, text_.find(kLineEnd) + kLineEnd.size());
  for (const auto& [name, value] : headers_) out << name << ": " << value << kLineEnd;
  out << kLineEnd;
  return true;
}
