/*
 * Reads JSON text into node trees and writes strings back in escaped form. One recursive Parser
 * does the reading: it moves a caller's position through a text of known length, and the JsonUtil
 * functions wrap it, either for a whole text or for a single piece at a given position. Nodes it
 * returns belong to the caller, and failure shows as null or false, not as an exception. Parsing
 * into a given JsonHash stores members as they are read, so a failed parse can leave some behind.
 * The parser is more lenient than strict JSON, for instance in the numbers it reads and in a comma
 * before a closing brace.
 */
#include "vantor-common/qvl-basic/json/JsonUtil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include "vantor-common/qvl-basic/json/JsonErrorPlace.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

const std::string JsonUtil::EMPTY_STRING;

namespace {

// The C locale's isspace: vertical tab and form feed count too.
inline bool isWhite(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool isJsonDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool isHexDigit(char c) {
  return isJsonDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Changes ASCII letters only and does not depend on the locale.
inline char jsonLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes that a string's encoding must escape, as a table: the encoder asks
// once per byte of every string it writes.
struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;
// Strings shorter than this grow as they are read.
constexpr unsigned int kSizedString = 4096;
// Shorter lists of numbers stay nodes: their texts would save little.
constexpr size_t kPackedNumbers = 16;

// The parameter must be unsigned: a negative char would index before the table. Bytes from 0x80 up
// are not marked, so UTF-8 passes through unescaped.
inline bool needsEscape(unsigned char c) {
  return kEscape.escape[c];
}

// Writes one to four bytes by size of the code point: 0x20AC takes the third branch and gives E2
// 82 AC. Above 0x10FFFF nothing is appended.
void appendUtf8(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One parse over a text of known length. Every position stays within
// [0, length]; depth counts the objects and arrays open around a value.
class Parser {
 public:
  // Borrows the text, which needs no terminating NUL but must outlive the parser.
  Parser(const char* text, unsigned int length) : text_(text), length_(length) {}

  void skipWhite(unsigned int& pos) const {
    while (pos < length_ && isWhite(text_[pos])) ++pos;
  }

  // A plain byte search that knows nothing of strings or nesting. When the byte is not found, pos
  // stays where it was.
  bool findToken(char c, unsigned int& pos) const {
    for (unsigned int i = pos; i < length_; ++i) {
      if (text_[i] == c) {
        pos = i;
        return true;
      }
    }
    return false;
  }

  // On the "{"; on success on the closing "}".
  bool object(unsigned int& pos, JsonHash& target, unsigned int depth) const {
    for (;;) {
      // Steps over the "{" the first time and over a "," after that.
      ++pos;
      if (!member(pos, target, depth)) return false;
      // member also succeeds when the text ends right after a colon; this test makes that a
      // failure of the object.
      if (pos >= length_) return false;
      if (text_[pos] == '}') return true;
      if (text_[pos] != ',') return false;
    }
  }

  // Just after the "{" or ","; on success after the value and its white space.
  bool member(unsigned int& pos, JsonHash& target, unsigned int depth) const {
    skipWhite(pos);
    if (pos >= length_) return false;
    // An empty object, or a comma right before the closing brace.
    if (text_[pos] == '}') return true;
    std::string name;
    if (!string(pos, name)) return false;
    // Whatever stands between the name and its colon is skipped.
    if (!findToken(':', pos)) return false;
    ++pos;
    skipWhite(pos);
    // Succeeds without storing anything; the name is dropped.
    if (pos >= length_) return true;
    JsonNode* node = value(pos, depth);
    if (node == nullptr) return false;
    // The map holds owning raw pointers. For a duplicate name try_emplace changes nothing, so the
    // old node is deleted and replaced by hand: {"a":1,"a":2} ends with 2. This also applies to
    // members that target held before the parse.
    auto [it, inserted] = target.getMap().try_emplace(std::move(name), node);
    if (!inserted) {
      delete it->second;
      it->second = node;
    }
    skipWhite(pos);
    return true;
  }

  // On the first byte of a value inside `depth` open containers.
  JsonNode* value(unsigned int& pos, unsigned int depth) const {
    // Reads the byte without a bounds check, so callers make sure that pos is below the length.
    switch (text_[pos]) {
      case '"': {
        std::string s;
        if (!string(pos, s)) return nullptr;
        return JsonString::make(std::move(s));
      }
      case '[':
        // Bounds the recursion: a container opens only while fewer than MAX_DEPTH are open around
        // it.
        if (depth >= JsonUtil::MAX_DEPTH) return nullptr;
        return array(pos, depth + 1);
      case '{': {
        if (depth >= JsonUtil::MAX_DEPTH) return nullptr;
        // Owned here until complete, so a failure inside frees the members read so far.
        auto hash = std::make_unique<JsonHash>();
        if (!object(pos, *hash, depth + 1)) return nullptr;
        // object stops on the "}", while array already steps past its "]".
        ++pos;
        return hash.release();
      }
      case 't':
        return literal(pos, "true", 4) ? new JsonBool(true) : nullptr;
      case 'f':
        return literal(pos, "false", 5) ? new JsonBool(false) : nullptr;
      case 'n':
        return literal(pos, "null", 4) ? new JsonNull() : nullptr;
      default:
        // Any other byte is tried as a number, which gives null when none reads.
        return number(pos);
    }
  }

  // On the "["; on success just after the "]". A list of numbers only, of
  // kPackedNumbers or more, is kept as their texts (JsonArray::fromNumberTexts).
  JsonArray* array(unsigned int& pos, unsigned int depth) const {
    auto array = std::make_unique<JsonArray>();
    std::string numbers;
    size_t count = 0;
    // While this holds, the elements exist only as comma-separated text in numbers, and array
    // stays empty. The first element of another kind ends it for good.
    bool packing = true;
    bool first = true;
    for (;;) {
      // Steps over the "[" the first time and over a "," after that.
      ++pos;
      skipWhite(pos);
      if (pos >= length_) return nullptr;
      // A "]" right after a "," is a trailing comma: refused.
      if (text_[pos] == ']' && first) {
        ++pos;
        return array.release();
      }
      if (packing && startsNumber(text_[pos])) {
        const unsigned int end = numberEnd(pos);
        // A "]" after a comma lands here while packing, since it starts no number, so [1,] is
        // refused. Later on, value() refuses it the same way.
        if (end == pos) return nullptr;
        if (count > 0) numbers += ',';
        numbers.append(text_ + pos, end - pos);
        pos = end;
        // Sized once to the next "]", the list's end if it is numbers only.
        if (++count == kPackedNumbers) {
          // Only a guess at the size: a "]" may belong to a nested list, or be missing.
          const void* close = std::memchr(text_ + pos, ']', length_ - pos);
          if (close != nullptr)
            numbers.reserve(numbers.size() +
                            static_cast<size_t>(static_cast<const char*>(close) - (text_ + pos)));
        }
      } else {
        if (packing) {
          // Another kind of value: the numbers so far become nodes.
          unpackNumbers(numbers, *array);
          // Later numbers go through value() as nodes. Order is kept because the texts unpacked
          // above all came before this element.
          packing = false;
        }
        JsonNode* node = value(pos, depth);
        if (node == nullptr) return nullptr;
        array->push_back(node);
      }
      skipWhite(pos);
      if (pos >= length_) return nullptr;
      if (text_[pos] == ']') {
        ++pos;
        if (!packing) return array.release();
        // 15 numbers become nodes, 16 stay packed.
        if (count < kPackedNumbers) {
          unpackNumbers(numbers, *array);
          return array.release();
        }
        // The reserve counted white space between the numbers too. Shrinking copies the text, so
        // it is done only for a large surplus: 8000 bytes of text are left alone up to a capacity
        // of 14096.
        if (numbers.capacity() > numbers.size() + numbers.size() / 4 + kSizedString) numbers.shrink_to_fit();
        return JsonArray::fromNumberTexts(std::move(numbers));
      }
      if (text_[pos] != ',') return nullptr;
      first = false;
    }
  }

  // What value() reads as a number.
  static bool startsNumber(char c) {
    // Must list the same bytes as the cases in value(). A kind added there but not here would be
    // taken for a number while packing.
    return c != '"' && c != '[' && c != '{' && c != 't' && c != 'f' && c != 'n';
  }

  // Splitting at commas works because no text accepted by numberEnd contains one. With no numbers
  // collected the loop does nothing.
  static void unpackNumbers(std::string& numbers, JsonArray& array) {
    for (size_t at = 0; at < numbers.size();) {
      size_t comma = numbers.find(',', at);
      if (comma == std::string::npos) comma = numbers.size();
      array.push_back(new JsonNum(numbers.substr(at, comma - at)));
      at = comma + 1;
    }
    // Swapping with an empty string frees the buffer, which clear() need not do.
    std::string().swap(numbers);
  }

  // On the opening quote; on success just after the closing one.
  // Where the string whose text starts at `pos` ends (its closing quote),
  // or length_.
  unsigned int stringEnd(unsigned int pos) const {
    while (pos < length_ && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
    // Skipping an escape moves two bytes, so a backslash as the last byte would lead one past the
    // end.
    return std::min(pos, length_);
  }

  bool string(unsigned int& pos, std::string& out) const {
    if (pos >= length_ || text_[pos] != '"') return false;
    ++pos;
    bool sized = false;
    for (;;) {
      unsigned int start = pos;
      while (pos < length_ && !(text_[pos] == '"' || text_[pos] == '\\')) ++pos;
      // Bytes between escapes are copied as one run, unchecked: a raw line break inside a string
      // is accepted.
      out.append(text_ + start, pos - start);
      if (pos >= length_) return false;
      if (text_[pos] == '"') {
        ++pos;
        // Escapes shorter than their text (\u0041) leave room over.
        if (sized && out.capacity() > out.size() + out.size() / 4 + kSizedString) out.shrink_to_fit();
        return true;
      }
      // A long string with escapes is sized once: growing it by doubling
      // held up to three times its size while it was copied over. Its text
      // is at least as long as what it stands for.
      if (!sized) {
        sized = true;
        // Starts on the backslash just found, so the estimate covers the rest of the string, and
        // this is measured once per string.
        const unsigned int end = stringEnd(pos);
        if (end - pos > kSizedString) out.reserve(out.size() + (end - pos));
      }
      ++pos;
      if (pos >= length_) return false;
      switch (text_[pos]) {
        case '"':
        case '\\':
        case '/':
          out += text_[pos];
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // pos is on the "u" and four digits must follow: with the "u" at 10 the digits are at 11
          // to 14, so the length must be at least 15.
          if (length_ - pos <= 4) return false;
          long cp = JsonUtil::parseUnicode(text_ + pos + 1);
          if (cp < 0) return false;
          appendUtf8(out, static_cast<unsigned int>(cp));
          // Stops on the last digit; the step after the switch moves past it, as it does for the
          // one-letter escapes.
          pos += 4;
          break;
        }
        default:
          // An unknown escape such as \x fails the whole string.
          return false;
      }
      ++pos;
    }
  }

  // The longest prefix that the C library's strtold would read.
  JsonNum* number(unsigned int& pos) const {
    const unsigned int end = numberEnd(pos);
    // pos has not moved, so a caller can still see where the number was expected.
    if (end == pos) return nullptr;
    JsonNum* num = new JsonNum(std::string(text_ + pos, end - pos));
    pos = end;
    return num;
  }

  // Where the number at `pos` ends; `pos` itself when none reads.
  unsigned int numberEnd(unsigned int pos) const {
    unsigned int p = pos;
    if (at(p) == '+' || at(p) == '-') ++p;
    // A sign with nothing after it makes scanUnsigned return p, and then the sign is not consumed
    // either.
    const unsigned int end = scanUnsigned(p);
    return end == p ? pos : end;
  }

  bool literal(unsigned int& pos, const char* word, unsigned int n) const {
    // Compares a prefix only: in [truex] this accepts "true", and the list then fails on the "x".
    // pos must not exceed the length, or the unsigned subtraction wraps.
    if (length_ - pos < n || std::memcmp(text_ + pos, word, n) != 0) return false;
    pos += n;
    return true;
  }

 private:
  // Gives NUL past the end, which no scan below accepts, so they all stop there without bounds
  // checks of their own.
  char at(unsigned int i) const { return i < length_ ? text_[i] : '\0'; }

  // The word must be given in lower case, since only the text is folded.
  bool matchNoCase(unsigned int p, const char* word) const {
    for (; *word != '\0'; ++word, ++p) {
      if (jsonLower(at(p)) != *word) return false;
    }
    return true;
  }

  unsigned int scanDigits(unsigned int p, bool hex) const {
    while (hex ? isHexDigit(at(p)) : isJsonDigit(at(p))) ++p;
    return p;
  }

  // From just after an optional sign; returns p itself when nothing reads.
  unsigned int scanUnsigned(unsigned int p) const {
    // "inf" is 3 bytes and "infinity" 8; for "infinite" only the first 3 are taken.
    if (matchNoCase(p, "inf")) return matchNoCase(p + 3, "inity") ? p + 8 : p + 3;
    if (matchNoCase(p, "nan")) {
      unsigned int q = p + 3;
      if (at(q) != '(') return q;
      unsigned int r = q + 1;
      while (isJsonDigit(at(r)) || (jsonLower(at(r)) >= 'a' && jsonLower(at(r)) <= 'z') || at(r) == '_') ++r;
      // Without a closing parenthesis only "nan" is taken.
      return at(r) == ')' ? r + 1 : q;
    }
    bool hex = at(p) == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X');
    unsigned int start = hex ? p + 2 : p;
    unsigned int q = scanDigits(start, hex);
    unsigned int digits = q - start;
    if (at(q) == '.') {
      unsigned int f = scanDigits(q + 1, hex);
      // Digits on both sides of the point count together, so "5." and ".5" read, but "." alone
      // does not.
      digits += f - (q + 1);
      q = f;
    }
    if (digits == 0) return hex ? p + 1 : p;  // "0x" without digits reads as 0
    // "e" is itself a hex digit, so hex numbers mark their exponent with "p".
    char expMark = hex ? 'p' : 'e';
    if (jsonLower(at(q)) == expMark) {
      unsigned int e = q + 1;
      if (at(e) == '+' || at(e) == '-') ++e;
      unsigned int d = scanDigits(e, false);
      // The exponent counts only if it has digits: "1e+" reads as "1" and leaves "e+" to the
      // caller.
      if (d > e) q = d;
    }
    return q;
  }

  const char* text_;
  unsigned int length_;
};

// Parser positions are 32 bits wide, so a longer text is refused before its length is cut down. A
// null pointer is accepted only with length 0, as an empty string_view may have.
bool lengthFits(const char* text, unsigned long length) {
  return length <= 0xFFFFFFFFUL && (text != nullptr || length == 0);
}

}  // namespace

// Writes the bytes between escapes as whole runs, with start marking the first byte not yet
// written. For a, line break, b it writes "a", then the two-byte escape, then "b" after the loop.
void JsonUtil::encodeString(const std::string& text, std::ostream& out, bool quote) {
  static const char kHex[] = "0123456789ABCDEF";
  if (quote) jsonPut(out, '"');
  const char* p = text.data();
  size_t n = text.size();
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!needsEscape(c)) continue;
    if (i > start) jsonWrite(out, p + start, static_cast<std::streamsize>(i - start));
    start = i + 1;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::streamsize len = 2;
    switch (c) {
      case '\b':
        esc[1] = 'b';
        break;
      case '\t':
        esc[1] = 't';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\f':
        esc[1] = 'f';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      default:
        // Written by hand so the stream's number formatting is left alone.
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0xF];
        len = 6;
        break;
    }
    jsonWrite(out, esc, len);
  }
  if (n > start) jsonWrite(out, p + start, static_cast<std::streamsize>(n - start));
  if (quote) jsonPut(out, '"');
}

bool JsonUtil::parse(const std::string_view& text, JsonHash& target) {
  return limited_parse(text.data(), target, text.size());
}

bool JsonUtil::limited_parse(const char* text, JsonHash& target, unsigned long length) {
  if (!lengthFits(text, length)) return false;
  unsigned int len = static_cast<unsigned int>(length);
  Parser parser(text, len);
  unsigned int pos = 0;
  // Whatever precedes the first "{" is skipped.
  if (!parser.findToken('{', pos)) return false;
  // Depth 1 because the root object itself counts as open.
  if (!parser.object(pos, target, 1)) return false;
  ++pos;
  parser.skipWhite(pos);
  // Unlike the text before the "{", anything but white space after the "}" is a failure.
  return pos == len;
}

bool json_error_place(std::string_view text, unsigned& line, unsigned& column) {
  JsonHash target;
  if (text.size() > UINT_MAX - 1u || JsonUtil::parse(text, target)) return false;
  const unsigned int len = static_cast<unsigned int>(text.size());
  Parser parser(text.data(), len);
  unsigned int pos = 0;
  if (parser.findToken('{', pos) && parser.object(pos, target, 1)) {
    // Whole, but followed by more than white space.
    ++pos;
    parser.skipWhite(pos);
  }
  if (pos > len) pos = len;
  line = 1;
  column = 1;
  for (unsigned int i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return true;
}

JsonNode* JsonUtil::parse(const std::string_view& text) {
  return limited_parse(text.data(), text.size());
}

// Accepts a value of any kind and allows only white space around it; the form that fills a
// JsonHash instead skips ahead to the first "{". The caller owns the result.
JsonNode* JsonUtil::limited_parse(const char* text, unsigned long length) {
  if (!lengthFits(text, length)) return nullptr;
  unsigned int len = static_cast<unsigned int>(length);
  Parser parser(text, len);
  unsigned int pos = 0;
  parser.skipWhite(pos);
  if (pos >= len) return nullptr;
  JsonNode* node = parser.value(pos, 0);
  if (node == nullptr) return nullptr;
  parser.skipWhite(pos);
  if (pos != len) {
    // The value was read whole, but something follows it, so the tree must be freed here.
    delete node;
    return nullptr;
  }
  return node;
}

JsonNode* JsonUtil::parseObject(const std::string& text) {
  JsonNode* node = parse(text);
  // Text of another kind parses well, so its tree has to be deleted before null is returned.
  if (node != nullptr && node->getType() != 0) {
    delete node;
    return nullptr;
  }
  return node;
}

JsonNode* JsonUtil::parseArray(const std::string_view& text) {
  JsonNode* node = parse(text);
  if (node != nullptr && node->getType() != 2) {
    delete node;
    return nullptr;
  }
  return node;
}

void JsonUtil::skipWhiteSpace(const char* text, unsigned int& pos, unsigned int length) {
  Parser(text, length).skipWhite(pos);
}

bool JsonUtil::findToken(char c, unsigned int& pos, const char* text, unsigned int length) {
  return Parser(text, length).findToken(c, pos);
}

// On success pos is on the closing "}", whereas parseArrayValue leaves it past the "]".
bool JsonUtil::parseValueList(const char* text, unsigned int& pos, JsonHash& target, unsigned int length) {
  if (pos >= length || text[pos] != '{') return false;
  return Parser(text, length).object(pos, target, 1);
}

// Can succeed without adding a member: on a "}", or when the text ends after the colon.
bool JsonUtil::parseNameValuePair(const char* text, unsigned int& pos, JsonHash& target,
                                  unsigned int length) {
  if (pos > length) return false;
  return Parser(text, length).member(pos, target, 1);
}

JsonString* JsonUtil::parseStringValue(const char* text, unsigned int& pos, unsigned int length) {
  std::string s;
  if (!Parser(text, length).string(pos, s)) return nullptr;
  return JsonString::make(std::move(s));
}

// The stream is written only after the whole string has been read, so a failure leaves it
// untouched.
bool JsonUtil::parseStringValue(const char* text, std::ostringstream& out, unsigned int& pos,
                                unsigned int length) {
  std::string s;
  if (!Parser(text, length).string(pos, s)) return false;
  jsonWrite(out, s.data(), static_cast<std::streamsize>(s.size()));
  return true;
}

JsonArray* JsonUtil::parseArrayValue(const char* text, unsigned int& pos, unsigned int length) {
  if (pos >= length || text[pos] != '[') return nullptr;
  // The list itself counts as the first open container.
  return Parser(text, length).array(pos, 1);
}

JsonNum* JsonUtil::parseNumLiteral(const char* text, unsigned int& pos, unsigned int length) {
  if (pos >= length) return nullptr;
  return Parser(text, length).number(pos);
}

// On failure neither pos nor value changes, so the caller can try another kind at the same place.
bool JsonUtil::parseBoolLiteral(const char* text, unsigned int& pos, bool& value, unsigned int length) {
  if (pos >= length) return false;
  Parser parser(text, length);
  if (text[pos] == 't' && parser.literal(pos, "true", 4)) {
    value = true;
    return true;
  }
  if (text[pos] == 'f' && parser.literal(pos, "false", 5)) {
    value = false;
    return true;
  }
  return false;
}

bool JsonUtil::parseNullLiteral(const char* text, unsigned int& pos, unsigned int length) {
  // Also keeps the remaining length computed in literal from wrapping.
  if (pos >= length) return false;
  return Parser(text, length).literal(pos, "null", 4);
}

// Reads exactly four bytes, which the caller must have checked are there. The copy ends the digits
// for strtol, which would otherwise run on into hex digits that follow; "00g1" stops early and
// gives -1.
long JsonUtil::parseUnicode(const char* fourChars) {
  char buf[5];
  std::memcpy(buf, fourChars, 4);
  buf[4] = '\0';
  char* end = nullptr;
  long v = std::strtol(buf, &end, 16);
  return end == buf + 4 ? v : -1;
}

// A code point above 0x10FFFF encodes to no bytes, so nothing reaches the stream.
void JsonUtil::writeUtf8(std::ostream& out, unsigned int codePoint) {
  std::string bytes;
  appendUtf8(bytes, codePoint);
  jsonWrite(out, bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
