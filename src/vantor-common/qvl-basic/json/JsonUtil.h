// JSON text to node trees and back. The parser is lenient where the system's
// stored files and peers rely on it (bytes before an object, anything between
// a member name and its colon, a trailing comma in an object, the platform's
// number forms, raw control bytes in strings) and strict elsewhere.
#pragma once

#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

class JsonUtil {
 public:
  static const std::string EMPTY_STRING;
  // Objects and arrays nested deeper than this fail to parse, so text from
  // outside cannot exhaust the stack.
  static constexpr unsigned int MAX_DEPTH = 512;

  JsonUtil() = default;
  virtual ~JsonUtil() = default;

  static void encodeString(const std::string& text, std::ostream& out, bool quote);

  // Reads the first object of the text into target (which is not cleared).
  static bool parse(const std::string_view& text, JsonHash& target);
  static bool limited_parse(const char* text, JsonHash& target, unsigned long length);
  // Any one value; the caller owns the result, null when the text is not one
  // JSON value.
  static JsonNode* parse(const std::string_view& text);
  static JsonNode* limited_parse(const char* text, unsigned long length);
  static JsonNode* parseObject(const std::string& text);
  static JsonNode* parseArray(const std::string_view& text);

  // The parser's steps; each reads and advances pos within length.
  static void skipWhiteSpace(const char* text, unsigned int& pos, unsigned int length);
  static bool findToken(char c, unsigned int& pos, const char* text, unsigned int length);
  static bool parseValueList(const char* text, unsigned int& pos, JsonHash& target, unsigned int length);
  static bool parseNameValuePair(const char* text, unsigned int& pos, JsonHash& target, unsigned int length);
  static JsonString* parseStringValue(const char* text, unsigned int& pos, unsigned int length);
  static bool parseStringValue(const char* text, std::ostringstream& out, unsigned int& pos,
                               unsigned int length);
  static JsonArray* parseArrayValue(const char* text, unsigned int& pos, unsigned int length);
  static JsonNum* parseNumLiteral(const char* text, unsigned int& pos, unsigned int length);
  static bool parseBoolLiteral(const char* text, unsigned int& pos, bool& value, unsigned int length);
  static bool parseNullLiteral(const char* text, unsigned int& pos, unsigned int length);
  static long parseUnicode(const char* fourChars);
  static void writeUtf8(std::ostream& out, unsigned int codePoint);
};
