/*
 * Splits a URI into its parts and renders it again. doParse finds the delimiters in the still
 * encoded text and hands the ranges to parseHierarchyPart and parseQuery. Path and query are split
 * at their separators first and percent-decoded afterwards, so an encoded separator stays inside
 * its segment or value; scheme and host are stored as written. renderURI goes the other way,
 * encoding path, query and fragment and putting the parts together in order.
 */
#include "vantor-common/qvl-basic/net/ParseURI.h"

#include <cstring>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"

namespace {

// A null end or a reversed range counts as empty, so callers need not check their pointers first.
std::string span(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || to <= from) return std::string();
  return std::string(from, to);
}

void decodeInPlace(StringVector& items) {
  std::string decoded;
  for (int i = 0; i < items.size(); ++i) {
    // Runs on segments that are already split: "a%2Fb" stays one segment and becomes "a/b".
    percent_decode(decoded, items.fetch(i));
    items.store(i, decoded);
  }
}

}  // namespace

ParseURI::Authority& ParseURI::Authority::clearAuthority() {
  host_.clear();
  port_ = 0;
  return *this;
}

void ParseURI::Authority::parseAuthority(const std::string& text) {
  clearAuthority();
  std::string portText;
  // For "[::1]:80" the bracket closes at index 4, the host is "::1", and the search for the port's
  // colon starts there, past the colons of the address. Without a closing bracket the text is
  // split like an ordinary host.
  size_t close = text.empty() || text[0] != '[' ? std::string::npos : text.find(']');
  if (close != std::string::npos) {
    host_ = text.substr(1, close - 1);
    size_t colon = text.find(':', close);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  } else {
    split_string_pair(host_, portText, text, ':');
  }
  int port = 0;
  // Text that is no number leaves the port at the 0 set by clearAuthority, and setPort turns an
  // out-of-range one such as 70000 into 0 as well.
  if (parse_decimal32(port, portText)) setPort(port);
}

void ParseURI::Authority::renderAuthority(std::string& out) const {
  out.clear();
  // Without a host nothing is written, even when a port is set.
  if (host_.empty()) return;
  if (host_.find(':') != std::string::npos) {
    out += '[';
    out += host_;
    out += ']';
  } else {
    out = host_;
  }
  if (port_ != 0) {
    out += ':';
    out += std::to_string(port_);
  }
}

void ParseURI::URI_Path::parsePath(const char* from, const char* to) {
  clear();
  std::string text = span(from, to);
  rooted_ = !text.empty() && text[0] == '/';
  // The leading slash lives on in the flag alone; left in the text, it would stand in front of the
  // first segment as a separator. "/a/b" becomes rooted with "a" and "b".
  if (rooted_) text.erase(0, 1);
  split_string(*this, text, '/');
  decodeInPlace(*this);
}

void ParseURI::URI_Path::renderPath(std::string& out, bool encode) const {
  out.clear();
  if (rooted_) out += '/';
  std::string encoded;
  for (int i = 0; i < size(); ++i) {
    if (i > 0) out += '/';
    out += encode ? percent_encode(encoded, fetch(i)) : fetch(i);
  }
}

int ParseURI::QueryString::findCasedKey(const char* key) const {
  return keys_.cased_find(key);
}

int ParseURI::QueryString::findCasedKey(const std::string& key) const {
  return keys_.cased_find(key);
}

bool ParseURI::QueryString::findCasedValue(std::string& out, const char* key) const {
  int i = findCasedKey(key);
  if (i < 0) {
    // A miss empties `out`, so no earlier value lingers. The return value tells a missing key from
    // one with an empty value.
    out.clear();
    return false;
  }
  out = values_.fetch(i);
  return true;
}

bool ParseURI::QueryString::findCasedValue(std::string& out, const std::string& key) const {
  return findCasedValue(out, key.c_str());
}

// Keys and values are parallel lists, matched by index, so they must grow together.
void ParseURI::QueryString::addQueryPair(const std::string& key, const std::string& value) {
  keys_.append(key);
  values_.append(value);
}

void ParseURI::QueryString::clearQuery() {
  keys_.clear();
  values_.clear();
}

void ParseURI::QueryString::parseQuery(const char* from, const char* to) {
  clearQuery();
  if (from == nullptr) return;
  std::string text = to == nullptr ? std::string(from) : span(from, to);
  // doParse passes a range that still begins with its '?'.
  if (!text.empty() && text[0] == '?') text.erase(0, 1);
  StringVector fields;
  split_string(fields, text, '&');
  std::string key;
  std::string value;
  std::string decodedKey;
  std::string decodedValue;
  for (const std::string* field : fields) {
    split_string_pair(key, value, *field, '=');
    // Decoding after the split keeps "a%3Db=c" as key "a=b" with value "c".
    addQueryPair(percent_decode(decodedKey, key), percent_decode(decodedValue, value));
  }
}

void ParseURI::QueryString::renderQuery(std::string& out) const {
  out.clear();
  if (keys_.size() != values_.size()) return;
  std::string encoded;
  for (int i = 0; i < keys_.size(); ++i) {
    // The '?' comes with the first pair, so an empty query renders as nothing and renderURI can
    // append the result unconditionally.
    out += i == 0 ? '?' : '&';
    out += percent_encode(encoded, keys_.fetch(i));
    out += '=';
    out += percent_encode(encoded, values_.fetch(i));
  }
}

bool ParseURI::doParse(const std::string& text) {
  return doParse(text.c_str(), static_cast<int>(text.length()));
}

bool ParseURI::doParse(const char* text, int len) {
  if (text == nullptr) return false;
  // The pointers below refer to this copy, so the input may even be one of this object's own
  // strings, which are overwritten while parsing.
  const std::string copy = len < 0 ? std::string(text) : std::string(text, static_cast<size_t>(len));
  size_t colon = copy.find(':');
  // Returns before any member is changed, so a failed parse keeps the previous contents.
  if (colon == std::string::npos) return false;
  scheme_ = copy.substr(0, colon);

  const char* base = copy.data();
  const char* end = base + copy.size();
  size_t question = copy.find('?', colon + 1);
  size_t hash = copy.find('#', colon + 1);
  const char* hierEnd = end;
  const char* queryFrom = nullptr;
  const char* queryTo = nullptr;
  const char* fragmentFrom = nullptr;
  // A '?' behind the '#' belongs to the fragment: "s:p#a?b" has no query and the fragment "a?b".
  if (question != std::string::npos && (hash == std::string::npos || question < hash)) {
    hierEnd = base + question;
    queryFrom = hierEnd;
    queryTo = hash == std::string::npos ? end : base + hash;
    if (hash != std::string::npos) fragmentFrom = base + hash + 1;
  } else if (hash != std::string::npos) {
    hierEnd = base + hash;
    fragmentFrom = hierEnd + 1;
  }

  parseHierarchyPart(base + colon + 1, hierEnd);
  // An absent query or fragment is cleared, so an object used again does not keep the last URI's.
  if (queryFrom != nullptr)
    query_.parseQuery(queryFrom, queryTo);
  else
    query_.clearQuery();
  if (fragmentFrom != nullptr)
    percent_decode(fragment_, span(fragmentFrom, end));
  else
    fragment_.clear();
  return true;
}

void ParseURI::normalize_scheme(std::string& out, const QVSTR& in) {
  out.clear();
  const char* p = in.ptr();
  // Each input character yields exactly one output character, with '?' standing in for those not
  // allowed: "HTTP_x" becomes "http?x".
  for (int i = 0; i < in.length(); ++i) {
    char c = p[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
      out += c;
    else if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else
      out += '?';
  }
}

void ParseURI::parseHierarchyPart(const char* from, const char* to) {
  authority_.clearAuthority();
  path_.clear();
  const std::string text = span(from, to);
  if (text.empty()) {
    // An unrooted empty path lets "s:" render as "s:" again, without a slash.
    path_.setRooted(false);
    return;
  }
  if (text.compare(0, 2, "//") != 0) {
    path_.parsePath(text.data(), text.data() + text.size());
    return;
  }
  std::string authorityText;
  std::string pathText;
  // Without a '/' after the authority the rooted flag keeps its value, so
  // "s://h" still renders with a path of "/".
  bool hasPath = split_string_pair(authorityText, pathText, text.substr(2), '/');
  authority_.parseAuthority(authorityText);
  if (hasPath) path_.parsePath(pathText.data(), pathText.data() + pathText.size());
}

void ParseURI::renderURI(std::string& out) const {
  out = scheme_.empty() ? "unknown" : scheme_;
  out += ':';
  std::string part;
  path_.renderPath(part, true);
  if (authority_.hasHost()) {
    std::string host;
    authority_.renderAuthority(host);
    out += "//";
    out += host;
    if (!path_.isRooted()) out += '/';
  } else if (part.compare(0, 2, "//") == 0) {
    // Without an authority a path starting with "//" would read back as a
    // host; an empty authority in front keeps it a path.
    out += "//";
  }
  out += part;
  // `part` is reused here, so the path has to be appended before this call overwrites it.
  query_.renderQuery(part);
  out += part;
  if (!fragment_.empty()) {
    out += '#';
    out += percent_encode(part, fragment_);
  }
}
