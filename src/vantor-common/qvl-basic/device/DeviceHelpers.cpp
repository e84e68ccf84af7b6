/*
 * Turns files and strings into plain values: text, lines, bytes, numbers and hex. The path-taking
 * readers either open a stream and pass it to a stream-based method or hand the path to FileUtils.
 * Both decimal parsers go through toU64, and hex_to_bin uses hexDigit for its digits. No state is
 * kept between calls.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading decimal number; on failure the reason goes to standard error.
bool toU64(const char* what, const std::string& text, uint64_t& value) {
  try {
    // stoull skips leading blanks and stops at the first non-digit, so "12ab" gives 12. Text with
    // no number, or one beyond 64 bits, throws and lands in the catch below.
    value = std::stoull(text, nullptr, 10);
    return true;
  } catch (const std::exception& e) {
    std::cerr << what << " failed: " << e.what();
    return false;
  }
}
}  // namespace

bool DeviceUtils::readFile1(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  std::vector<std::string> lines;
  readLines(in, lines);
  // Joining puts newlines between lines but not after the last, so "1.2\n" comes back as "1.2". An
  // empty file still counts as read.
  out = join(lines, "\n");
  return true;
}

bool DeviceUtils::readFile2(const std::string& path, std::vector<std::string>& lines) {
  return FileUtils::readTextFile(lines, path).is_success();
}

bool DeviceUtils::readFile3(const std::string& path, std::vector<char>& bytes) {
  return FileUtils::readBinaryFile(bytes, path).is_success();
}

bool DeviceUtils::readLines(std::istream& in, std::vector<std::string>& lines) {
  lines.clear();
  if (!in.good()) return false;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return true;
}

bool DeviceUtils::readLink(const std::string& path, std::string& out) {
  out = FileUtils::readLink(path);
  return !out.empty();
}

bool DeviceUtils::realPath(const std::string&, std::string&) {
  return false;
}

int DeviceUtils::countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in.is_open() ? countLines(in) : 0;
}

int DeviceUtils::countLines(std::istream& in) {
  if (!in.good()) return 0;
  int count = 0;
  char buf[4096];
  // The last, short read sets the fail state but leaves gcount above zero, so the tail is still
  // counted. The read after it gets nothing and ends the loop.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) count += buf[i] == '\n';
  }
  return count;
}

std::string& DeviceUtils::toLower(std::string& text) {
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool DeviceUtils::isIpAddress(const std::string& text) {
  return IPAddress(text).isValid();
}

uint32_t DeviceUtils::s_to_uint32(const std::string& text) {
  uint64_t value = 0;
  if (!toU64("s_to_uint32", text, value)) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

uint64_t DeviceUtils::s_to_uint64(const std::string& text) {
  uint64_t value = 0;
  if (!toU64("s_to_uint64", text, value)) return UINT64_MAX;
  return value;
}

int DeviceUtils::hex_to_bin(const char* hex, unsigned char* out, int max) {
  if (hex == nullptr || out == nullptr) return -1;
  size_t len = std::strlen(hex);
  if (max < 0 || len < static_cast<size_t>(max)) return -1;
  size_t pos = 0;
  if (len >= 2 && hex[0] == '0' && hex[1] == 'x') pos = 2;
  int written = 0;
  while (written < max && pos < len) {
    // A single digit left over while there is still room fails the call, though bytes already
    // written stay in out.
    if (pos + 1 >= len) return -1;
    int high = hexDigit(hex[pos]);
    int low = hexDigit(hex[pos + 1]);
    pos += 2;
    // A pair with a non-hex character is skipped whole and uses no room in out. "0x4142" with max
    // 2 writes 65 and 66 and returns 2.
    if (high < 0 || low < 0) continue;
    out[written++] = static_cast<unsigned char>(high << 4 | low);
  }
  return written;
}

std::string DeviceUtils::bytes_to_hex_string(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (bytes == nullptr) return out;
  for (size_t i = 0; i < n; ++i) {
    // The dash goes before all bytes but the first, so 10 and 255 give "0A-FF".
    if (i > 0) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string& DeviceUtils::removeChars(std::string& text, const char* chars) {
  if (chars == nullptr) return text;
  for (const char* c = chars; *c != '\0'; ++c) std::erase(text, *c);
  return text;
}
