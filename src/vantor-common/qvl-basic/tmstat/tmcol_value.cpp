/*
 * Parses text into the bytes of a column. tmcol_value switches on the column type; the byte-wise
 * forms are parsed straight into the field, while integers go through a 64-bit value that storeInt
 * narrows to the column size. The parsers for bits, bytes and words demand exactly as much input
 * as fills the column. A failure may come after some bytes have been written, so a caller that
 * needs the old value must keep a copy.
 */
#include <cstdlib>
#include <cstring>

#include "vantor-common/qvl-basic/tmstat/tmcol.h"

namespace {

// Gives -1 for the NUL as well, so a loop that runs while this is not negative stops at the end of
// the text.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

// Keeps the low `size` bytes in the machine's byte order. A negative number stays right when
// narrowed: -1 in two bytes is 0xffff. Sizes other than 1, 2, 4 and 8 fail and leave the field
// alone.
int storeInt(void* field, uint32_t size, uint64_t v) {
  switch (size) {
    case 1: {
      const uint8_t x = static_cast<uint8_t>(v);
      memcpy(field, &x, 1);
      return 0;
    }
    case 2: {
      const uint16_t x = static_cast<uint16_t>(v);
      memcpy(field, &x, 2);
      return 0;
    }
    case 4: {
      const uint32_t x = static_cast<uint32_t>(v);
      memcpy(field, &x, 4);
      return 0;
    }
    case 8:
      memcpy(field, &v, 8);
      return 0;
  }
  return -1;
}

int parseBin(uint8_t* out, uint32_t size, const char* s) {
  uint32_t bytes = 0, bits = 0;
  unsigned cur = 0;
  for (; *s; ++s) {
    // Everything but the two digits is skipped, which lets the ':' and ' ' of the written form
    // pass.
    if (*s != '0' && *s != '1') continue;
    cur = cur << 1 | static_cast<unsigned>(*s - '0');
    if (++bits == 8) {
      // Checked before the store: a ninth bit group for an 8-byte column fails instead of writing
      // past its end.
      if (bytes == size) return -1;
      out[bytes++] = static_cast<uint8_t>(cur);
      bits = 0;
      cur = 0;
    }
  }
  // Too few bytes and a half-filled last byte are errors too.
  return bytes == size && bits == 0 ? 0 : -1;
}

int parseDec(uint8_t* out, uint32_t size, const char* s) {
  uint32_t parts = 0;
  unsigned cur = 0;
  for (;; ++s) {
    if (*s == '.' || *s == 0) {
      if (parts == size) return -1;
      out[parts++] = static_cast<uint8_t>(cur);
      cur = 0;
      if (*s == 0) break;
    } else if (isDecimalDigit(*s)) {
      cur = cur * 10 + static_cast<unsigned>(*s - '0');
      // Checked after each digit, so the sum stays far from overflow however long the text is.
      if (cur > 255) return -1;
    } else {
      return -1;
    }
  }
  return parts == size ? 0 : -1;
}

int parseHex(uint8_t* out, uint32_t size, const char* s) {
  uint32_t bytes = 0;
  int high = -1;
  for (; *s; ++s) {
    const int v = hexval(*s);
    // Separators are skipped and not checked; only the number of digits counts. "0a:1b" and "0a1b"
    // give the same two bytes.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
      continue;
    }
    if (bytes == size) return -1;
    out[bytes++] = static_cast<uint8_t>(high << 4 | v);
    high = -1;
  }
  return bytes == size && high < 0 ? 0 : -1;
}

int parseWords(uint8_t* out, uint32_t size, const char* s) {
  // With an even size the check below cannot let a two-byte copy run over the end of the column.
  if (size % 2) return -1;
  uint32_t bytes = 0, digits = 0;
  unsigned cur = 0;
  for (; *s; ++s) {
    const int v = hexval(*s);
    if (v < 0) continue;
    cur = cur << 4 | static_cast<unsigned>(v);
    if (++digits == 4) {
      if (bytes == size) return -1;
      // Four digits form one word, kept in the machine's byte order, unlike parseHex, which keeps
      // the bytes in the order of the text.
      const uint16_t w = static_cast<uint16_t>(cur);
      memcpy(out + bytes, &w, 2);
      bytes += 2;
      digits = 0;
      cur = 0;
    }
  }
  return bytes == size && digits == 0 ? 0 : -1;
}

// Digits only after an optional '-' (when allowed); the value wraps.
int parseInteger(const char* s, bool sign, uint64_t* out) {
  bool neg = false;
  if (sign && *s == '-') {
    neg = true;
    ++s;
  }
  uint64_t v = 0;
  for (; *s; ++s) {
    if (!isDecimalDigit(*s)) return -1;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
  }
  *out = neg ? 0 - v : v;
  return 0;
}

int parseUsec(const char* s, uint64_t* out) {
  bool neg = false;
  if (*s == '-') {
    neg = true;
    ++s;
  }
  uint64_t v = 0;
  // Digits seen after the dot, or -1 while there has been no dot.
  int frac = -1;
  for (; *s; ++s) {
    if (*s == '.') {
      if (frac < 0) frac = 0;
      continue;
    }
    if (!isDecimalDigit(*s)) return -1;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    // A seventh digit after the dot would be finer than a microsecond and is refused.
    if (frac >= 0 && ++frac > 6) return -1;
  }
  // Scales to microseconds by adding the missing places: "1.5" has v = 15 and one fraction digit,
  // so five more tens give 1500000. "2" gets all six and gives 2000000.
  for (int i = frac < 0 ? 0 : frac; i < 6; ++i) v *= 10;
  *out = neg ? 0 - v : v;
  return 0;
}

int parseHost(const char* s, uint64_t* out) {
  uint64_t v = 0;
  for (; *s; ++s) {
    const int d = hexval(*s);
    if (d < 0) return -1;
    // Hex digits without a prefix. Beyond 16 digits the first ones are shifted out.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return 0;
}

}  // namespace

// Shared with the "sockaddr" form; `s` ends at its NUL.
static int tmcol_parse_ipv6(uint8_t out[16], const char* s) {
  // Groups are gathered from the left, and `gap` remembers how many stood before the "::". `out`
  // is written only after the whole text has proved valid.
  uint16_t g[8] = {};
  int n = 0, gap = -1;
  if (*s == ':') {
    // A leading colon is valid only as the first half of "::".
    if (s[1] != ':') return -1;
    gap = 0;
    s += 2;
  }
  while (*s) {
    if (n == 8) return -1;
    int digits = 0;
    unsigned v = 0;
    for (; hexval(*s) >= 0; ++s) {
      if (++digits > 4) return -1;
      v = v << 4 | static_cast<unsigned>(hexval(*s));
    }
    if (digits == 0) return -1;
    g[n++] = static_cast<uint16_t>(v);
    if (*s == 0) break;
    if (*s != ':') return -1;
    ++s;
    if (*s == ':') {
      // A second "::" would be ambiguous. After seven groups it would stand for the last group
      // alone, which putIpv6 does not shorten either.
      if (gap >= 0 || n == 7) return -1;
      gap = n;
      ++s;
    } else if (*s == 0) {
      // A single colon must be followed by another group.
      return -1;
    }
  }
  if (gap < 0) {
    if (n != 8) return -1;
  } else {
    // "::" has to stand for at least one group.
    if (n > 7) return -1;
    const int tail = n - gap;
    // Moves the groups after the gap to the end, last one first so that none is overwritten before
    // it is copied. For "2001:db8::1", n is 3 and gap is 2: g[2] moves to g[7], and the next loop
    // clears g[2] to g[6].
    for (int i = 0; i < tail; ++i) g[7 - i] = g[n - 1 - i];
    for (int i = gap; i < 8 - tail; ++i) g[i] = 0;
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(g[i]);
  }
  return 0;
}

namespace {

int parseColumnPort(const char* s, uint8_t* field) {
  uint64_t port;
  if (parseInteger(s, false, &port) < 0) return -1;
  field[2] = static_cast<uint8_t>(port >> 8);
  field[3] = static_cast<uint8_t>(port);
  return 0;
}

int parseSockaddr(uint8_t* field, uint32_t size, const char* s) {
  // The "-" written for an empty address reads back as all zeros, which is family 0.
  if (*s == '-') {
    memset(field, 0, size);
    return 0;
  }
  if (size == 16) {
    const char* colon = strchr(s, ':');
    // The longest dotted address has 15 characters; the limit keeps the copy and its NUL inside
    // `addr`.
    if (!colon || colon - s > 16) return -1;
    char addr[17] = {};
    memcpy(addr, s, static_cast<size_t>(colon - s));
    uint8_t a[4];
    if (parseDec(a, 4, addr) < 0) return -1;
    // Cleared only once the address has been parsed, and before the family, address and port are
    // filled in, so the unused bytes are zero.
    memset(field, 0, size);
    const uint16_t family = 2;
    memcpy(field, &family, 2);
    memcpy(field + 4, a, 4);
    return parseColumnPort(colon + 1, field);
  }
  if (size == 28) {
    if (*s != '[') return -1;
    // The address has colons of its own, so the brackets mark where it ends and the port begins.
    ++s;
    const char* close = strchr(s, ']');
    if (!close || close - s > 48) return -1;
    char addr[49] = {};
    memcpy(addr, s, static_cast<size_t>(close - s));
    uint8_t a[16];
    if (tmcol_parse_ipv6(a, addr) < 0) return -1;
    if (close[1] != ':') return -1;
    memset(field, 0, size);
    // AF_INET6 on Linux. The address goes to byte 8, where putSockaddr reads it.
    const uint16_t family = 10;
    memcpy(field, &family, 2);
    memcpy(field + 8, a, 16);
    return parseColumnPort(close + 2, field);
  }
  return -1;
}

}  // namespace

int tmcol_value(const tmcol* col, void* field, const char* text) {
  uint8_t* p = static_cast<uint8_t*>(field);
  const uint32_t size = col->size;
  uint64_t v;
  switch (col->type) {
    case TMCOL_TYPE_HIDDEN:
      // A hidden column has no text form, so the text is ignored.
      memset(p, 0, size);
      return 0;
    case TMCOL_TYPE_BIN:
      return parseBin(p, size, text);
    case TMCOL_TYPE_DEC:
      return parseDec(p, size, text);
    case TMCOL_TYPE_HEX:
      return parseHex(p, size, text);
    case TMCOL_TYPE_TEXT:
      // Fills the rest of the column with NULs. A text of `size` or more characters is cut and has
      // no NUL, which putText allows for.
      strncpy(reinterpret_cast<char*>(p), text, size);
      return 0;
    case TMCOL_TYPE_HOST:
      if (parseHost(text, &v) < 0) return -1;
      return storeInt(p, size, v);
    case TMCOL_TYPE_TIME:
      if (size != 8) return -1;
      // A time is read as a signed count of seconds.
      [[fallthrough]];
    case TMCOL_TYPE_SIGNED:
      if (parseInteger(text, true, &v) < 0) return -1;
      return storeInt(p, size, v);
    case TMCOL_TYPE_UNSIGNED:
      if (parseInteger(text, false, &v) < 0) return -1;
      return storeInt(p, size, v);
    case TMCOL_TYPE_USEC:
      if (parseUsec(text, &v) < 0) return -1;
      return storeInt(p, size, v);
    case TMCOL_TYPE_FLOAT:
      if (size == 4) {
        const float f = static_cast<float>(atof(text));
        memcpy(p, &f, 4);
      } else if (size == 8) {
        const double d = atof(text);
        memcpy(p, &d, 8);
      }
      return 0;
    case TMCOL_TYPE_ADDR:
      if (size == 4) return parseDec(p, size, text);
      if (size == 6) return parseHex(p, size, text);
      if (size == 16) return tmcol_parse_ipv6(p, text);
      return -1;
    case TMCOL_TYPE_WORDS:
      return parseWords(p, size, text);
    case TMCOL_TYPE_SOCKADDR:
      return parseSockaddr(p, size, text);
  }
  return -1;
}
