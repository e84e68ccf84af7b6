/*
 * Converts between text and numbers, booleans, URL parts, percent escapes and wide characters. The
 * numeric parsers build on one another: the 32-bit forms call the 64-bit ones and then narrow the
 * range, and the fixed-width hex writers share one routine. URL building goes the other way round
 * from parsing: make_dirigon_url completes an address, has parse_url take it apart and make_url
 * put it together again. The parsers for numbers, booleans and URLs reset their outputs first, so
 * a failed call does not leave old values behind.
 */
#include "vantor-common/qvl-basic/core/TextConversions.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vantor-common/qvl-basic/core/StringUtils.h"

bool parse_decimal64(long& out, const QVSTR& text) {
  out = 0;
  if (text.is_empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtol skips leading white space and takes a sign, but the check for the end of the text
  // refuses whatever follows the digits: " 12" passes, "12 " and "12x" fail.
  long v = std::strtol(text.ptr(), &end, 10);
  // Out of range clamps to the nearest limit, which is still a success.
  if (end == text.ptr() || *end != '\0') return false;
  out = v;
  return true;
}

bool parse_decimal32(int& out, const QVSTR& text) {
  out = 0;
  long v = 0;
  // A value clamped by the 64-bit parser also lies outside this range and is refused here.
  // "2147483648" fails and leaves out at 0.
  if (!parse_decimal64(v, text) || v < -2147483648L || v > 2147483647L) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_hex64(unsigned long& out, const QVSTR& text) {
  out = 0;
  if (text.is_empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.ptr(), &end, 16);
  if (end == text.ptr() || *end != '\0') return false;
  out = static_cast<unsigned long>(v);
  return true;
}

bool parse_hex32(unsigned int& out, const QVSTR& text) {
  out = 0;
  unsigned long v = 0;
  if (!parse_hex64(v, text) || v > 0xffffffffUL) return false;
  out = static_cast<unsigned int>(v);
  return true;
}

std::string& render_decimal32(std::string& out, int v) {
  out = std::to_string(v);
  return out;
}

std::string& render_decimal64(std::string& out, long v) {
  out = std::to_string(v);
  return out;
}

int hex_to_decimal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char decimal_to_hex(int v, bool lower) {
  if (v >= 0 && v <= 9) return static_cast<char>('0' + v);
  if (v >= 10 && v <= 15) return static_cast<char>((lower ? 'a' : 'A') + v - 10);
  return '?';
}

namespace {

std::string& renderFixed(std::string& out, unsigned long v, int bytes, bool lower) {
  out.assign(bytes * 2, '0');
  // Fills from the right, lowest four bits first, so unused places keep their '0': 0x2f over two
  // bytes gives "002f".
  for (int i = bytes * 2 - 1; i >= 0; --i) {
    out[i] = decimal_to_hex(static_cast<int>(v & 0xF), lower);
    v >>= 4;
  }
  return out;
}

}  // namespace

std::string& render_hex8(std::string& out, unsigned char v, bool lower) {
  return renderFixed(out, v, 1, lower);
}
std::string& render_hex16(std::string& out, unsigned short v, bool lower) {
  return renderFixed(out, v, 2, lower);
}
std::string& render_hex32(std::string& out, unsigned int v, bool lower) {
  return renderFixed(out, v, 4, lower);
}
std::string& render_hex64(std::string& out, unsigned long v, bool lower) {
  return renderFixed(out, v, 8, lower);
}

void render_bytes(std::string& out, const char* bytes, int count, bool lower, char separator) {
  for (int i = 0; i < count; ++i) {
    if (i > 0 && separator != '\0') out += separator;
    // As a negative char, a byte from 0x80 up would shift to a negative digit and come out as '?'.
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out += decimal_to_hex(b >> 4, lower);
    out += decimal_to_hex(b & 0xF, lower);
  }
}

bool parse_bool(bool& out, const QVSTR& text) {
  for (const char* t : {"true", "yes", "1", "on"}) {
    if (equals_nocase(text, t)) {
      out = true;
      return true;
    }
  }
  // Set before the words for false are tried, so unknown text also leaves out false. The return
  // value alone tells the two cases apart.
  out = false;
  for (const char* f : {"false", "no", "0", "off"}) {
    if (equals_nocase(text, f)) return true;
  }
  return false;
}

std::string& render_bool(std::string& out, bool v) {
  out = v ? "true" : "false";
  return out;
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '[' ||
         c == ']';
}

namespace {

bool allIpv6Chars(const std::string& s) {
  // An empty text passes; parse_url refuses an empty host further on.
  for (char c : s) {
    if (!is_ipv6_char(c)) return false;
  }
  return true;
}

bool isIpv6Address(const std::string& s) {
  // inet_pton needs room for the 16 address bytes, although just its verdict is used here.
  unsigned char addr[16];
  return inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

}  // namespace

bool parse_url(std::string& scheme, std::string& host, std::string& port, std::string& path,
               const std::string& url) {
  scheme.clear();
  host.clear();
  port.clear();
  path.clear();
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  scheme = url.substr(0, sep + 3);
  size_t p = sep + 3;
  if (p == url.size()) return false;

  if (url[p] == '[') {
    size_t close = url.find(']', p + 1);
    if (close == std::string::npos) return false;
    // The brackets are left out of host; make_url adds them again when it sees a colon.
    host = url.substr(p + 1, close - p - 1);
    p = close + 1;
    if (!allIpv6Chars(host)) return false;
  } else {
    size_t slash = url.find('/', p);
    size_t authorityEnd = slash == std::string::npos ? url.size() : slash;
    size_t colons = 0;
    // Counts colons in the authority alone, so those in a path do not make a host look like IPv6.
    for (size_t i = p; i < authorityEnd; ++i) {
      if (url[i] == ':') ++colons;
    }
    if (colons >= 2) {
      // Without brackets the last group cannot be told from a port: the
      // whole authority is the address, or the URL is refused.
      host = url.substr(p, authorityEnd - p);
      if (!allIpv6Chars(host) || !isIpv6Address(host)) return false;
      p = authorityEnd;
    } else {
      size_t end = url.find_first_of(":/", p);
      if (end == std::string::npos) end = url.size();
      host = url.substr(p, end - p);
      for (char c : host) {
        if (!is_domain_char(c)) return false;
      }
      p = end;
      // Nothing follows the host, so port and path stay empty.
      if (p == url.size()) return !host.empty();
    }
  }
  if (host.empty()) return false;

  size_t pathStart = p;
  if (p < url.size() && url[p] == ':') {
    size_t d = p + 1;
    while (d < url.size() && url[d] >= '0' && url[d] <= '9') ++d;
    port = url.substr(p + 1, d - p - 1);
    pathStart = d;
  }
  path = url.substr(pathStart);
  return true;
}

bool make_url(const std::string& scheme, const std::string& host, const std::string& port,
              const std::string& path, std::string& url) {
  if (scheme.empty() || host.empty()) return false;
  // Built in a local string, so url may be the same object as one of the arguments and keeps its
  // value on failure.
  std::string out = scheme;
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port.
  if (host.find(':') != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  out += path;
  url = std::move(out);
  return true;
}

bool make_dirigon_url(const std::string& address, std::string& url) {
  // address is read after this, so it must not be the same string as url.
  url.clear();
  std::string full = address.find("://") == std::string::npos ? "https://" + address : address;
  std::string scheme, host, port, path;
  if (!parse_url(scheme, host, port, path, full)) return false;
  if (port.empty()) port = scheme == "wss://" ? "443" : "8096";
  return make_url(scheme, host, port, "", url);
}

namespace {

std::array<std::string, 256> makePercentTable() {
  std::array<std::string, 256> table;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      table[b] = std::string(1, c);
    } else {
      // Everything but ASCII letters and digits is escaped, including '-', '.', '_' and '~'. A
      // space becomes %20.
      table[b] = {'%', decimal_to_hex(b >> 4, false), decimal_to_hex(b & 0xF, false)};
    }
  }
  return table;
}

// Lets a bad digit count as 0 instead of failing: "%4z" decodes to 0x40, '@'.
int hexOrZero(char c) {
  int v = hex_to_decimal(c);
  return v < 0 ? 0 : v;
}

}  // namespace

std::string& percent_encode(std::string& out, const QVSTR& text) {
  // Built on the first call and only read afterwards; the language makes this initialisation run
  // once even with several threads.
  static const std::array<std::string, 256> kTable = makePercentTable();
  out.clear();
  const char* p = text.ptr();
  for (int i = 0; i < text.length(); ++i) out += kTable[static_cast<unsigned char>(p[i])];
  return out;
}

std::string& percent_decode(std::string& out, const QVSTR& text) {
  out.clear();
  const char* p = text.ptr();
  int n = text.length();
  for (int i = 0; i < n; ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // A cut-off escape ends the text.
    if (n - i < 3) break;
    // "%2F" gives 2 << 4 | 15 = 47, '/'. A '+' is not turned into a space.
    out += static_cast<char>(hexOrZero(p[i + 1]) << 4 | hexOrZero(p[i + 2]));
    i += 2;
  }
  return out;
}

void ascii_to_widechar(std::wstring& out, const char* text) {
  out.clear();
  if (text == nullptr) return;
  // No UTF-8 decoding: each byte becomes one wide character, and bytes from 0x80 up are
  // sign-extended.
  for (const char* p = text; *p != '\0'; ++p) out += static_cast<wchar_t>(static_cast<signed char>(*p));
}

int widechar_to_ascii(std::string& out, const wchar_t* text) {
  out.clear();
  if (text == nullptr) return 0;
  int n = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p, ++n) {
    // Tabs and line breaks also become '?'. One char is written per wide character, so the
    // returned count equals out.size().
    out += (*p < 32 || *p > 126) ? '?' : static_cast<char>(*p);
  }
  return n;
}
