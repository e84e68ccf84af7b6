/*
 * Turns the raw bytes of a column's value into text or into a number. tmcol_text switches on the
 * column type and passes the bytes to a put helper, which writes through an Out; that keeps
 * counting once the buffer is full, so the returned position tells the full length. tmcol_size has
 * its own switch over the same types, so a change to a text form has to be made in both places.
 * The numeric readers check type and size themselves and give 0 for a column of another kind.
 * Nothing is kept between calls, but the USEC text depends on the clock at the moment of the call.
 */
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmcol.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_internal.h"

// Sixteen digits and the closing NUL; decimal output uses the first ten.
const char tm_digit[17] = "0123456789abcdef";

const char* tmcol_typename(uint32_t type) {
  switch (type) {
    case TMCOL_TYPE_HIDDEN:
      return "hidden";
    case TMCOL_TYPE_BIN:
      return "bin";
    case TMCOL_TYPE_DEC:
      return "dec";
    case TMCOL_TYPE_HEX:
      return "hex";
    case TMCOL_TYPE_TEXT:
      return "text";
    case TMCOL_TYPE_HOST:
      return "host";
    case TMCOL_TYPE_SIGNED:
      return "signed";
    case TMCOL_TYPE_TIME:
      return "time";
    case TMCOL_TYPE_UNSIGNED:
      return "unsigned";
    case TMCOL_TYPE_USEC:
      return "usec";
    case TMCOL_TYPE_FLOAT:
      return "float";
    case TMCOL_TYPE_ADDR:
      return "addr";
    case TMCOL_TYPE_WORDS:
      return "words";
    case TMCOL_TYPE_SOCKADDR:
      return "sockaddr";
  }
  return "???";
}

const char* tmcol_rulename(uint32_t rule) {
  switch (rule) {
    case TMCOL_RULE_KEY:
      return "key";
    case TMCOL_RULE_OR:
      return "or";
    case TMCOL_RULE_SUM:
      return "sum";
    case TMCOL_RULE_MIN:
      return "min";
    case TMCOL_RULE_MAX:
      return "max";
  }
  // An unknown number gets a printable name, not null. TMCOL_RULE_END ends up here too.
  return "???";
}

unsigned tmcol_size(const tmcol* col) {
  const unsigned size = col->size;
  switch (col->type) {
    case TMCOL_TYPE_HIDDEN:
      return 1;
    case TMCOL_TYPE_BIN:
      // Each byte takes eight digits, a ':' in the middle and a space before the next byte. The
      // last byte has no space after it, which leaves one place for a NUL.
      return 10 * size;
    case TMCOL_TYPE_DEC:
      return 4 * size;
    case TMCOL_TYPE_HEX:
      return 3 * size;
    case TMCOL_TYPE_TEXT:
      return size + 1;
    case TMCOL_TYPE_HOST:
      return 2 * size + 1;
    case TMCOL_TYPE_SIGNED:
      // An 8-byte value gets 64 / 3 + 3 = 24 places; the longest text, -9223372036854775808, needs
      // 20.
      return 8 * size / 3 + 3;
    case TMCOL_TYPE_TIME:
      // Twenty characters as in 1970-01-01T00:00:00Z, and a NUL.
      return 21;
    case TMCOL_TYPE_UNSIGNED:
      return 8 * size / 3 + 2;
    case TMCOL_TYPE_USEC:
      return 8 * size / 3 + 10;
    case TMCOL_TYPE_FLOAT:
      return 8 * size;
    case TMCOL_TYPE_ADDR:
      // The sizes 4, 6 and 16 match the dotted, colon and IPv6 forms that tmcol_text picks; other
      // sizes are plain text.
      if (size == 4) return 16;
      if (size == 6) return 18;
      if (size == 16) return 42;
      return size + 1;
    case TMCOL_TYPE_WORDS:
      return (size / 2) * 5;
    case TMCOL_TYPE_SOCKADDR:
      if (size == 16) return 27;
      if (size == 28) return 53;
      return size + 11;
  }
  // Enough for the text of an unknown type: "<unknown type 255>" has 18 characters.
  return 20;
}

namespace {

// Counts every character and stores those that fit before `end`.
struct Out {
  // `end` must not lie before `dst`: the room is their difference, taken as unsigned.
  char* dst;
  char* end;
  // Length of the complete text so far, which may exceed the room in the buffer.
  size_t n = 0;

  void put(char c) {
    if (n < static_cast<size_t>(end - dst)) dst[n] = c;
    ++n;
  }
  void puts(const char* s) {
    while (*s) put(*s++);
  }
  void dec(uint64_t v) {
    // The largest 64-bit value has 20 digits. They come out lowest first and are then put in
    // reverse.
    char buf[24];
    int i = 0;
    // The body runs once even for 0, which therefore prints as "0".
    do {
      buf[i++] = tm_digit[v % 10];
      v /= 10;
    } while (v);
    while (i) put(buf[--i]);
  }
  void hex(uint64_t v, int digits) {
    // A 64-bit value has 16 hex digits. Places above them are written as '0' directly, since a
    // shift by 64 or more is undefined.
    for (int i = digits - 1; i >= 0; --i) put(i < 16 ? tm_digit[(v >> (4 * i)) & 15] : '0');
  }
  char* result() const { return dst + n; }
};

// Widens the value with its sign by casting to the signed type of the same width first: the single
// byte 0xff becomes -1, not 255. Sizes other than 1, 2, 4 and 8 read as 0.
int64_t readSigned(const uint8_t* p, uint32_t size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(p[0]);
    case 2:
      return static_cast<int16_t>(tm_load_unsigned(p, 2));
    case 4:
      return static_cast<int32_t>(tm_load_unsigned(p, 4));
    case 8:
      return static_cast<int64_t>(tm_load_unsigned(p, 8));
  }
  return 0;
}

void putDec(Out& o, const uint8_t* p, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (i) o.put('.');
    o.dec(p[i]);
  }
}

void putHex(Out& o, const uint8_t* p, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (i) o.put(':');
    o.hex(p[i], 2);
  }
}

// The value needs no NUL when it fills the whole column; the size bounds the loop.
void putText(Out& o, const uint8_t* p, uint32_t size) {
  for (uint32_t i = 0; i < size && p[i]; ++i) o.put(static_cast<char>(p[i]));
}

void putIpv6(Out& o, const uint8_t* p) {
  uint16_t g[8];
  // Groups are stored high byte first, whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
  // An IPv4-mapped address shows its last four bytes in dotted form, as in ::ffff:192.0.2.1.
  if (!g[0] && !g[1] && !g[2] && !g[3] && !g[4] && g[5] == 0xffff) {
    o.puts("::ffff:");
    putDec(o, p + 12, 4);
    return;
  }
  // The first run of zero groups becomes "::"; a lone zero in the last group
  // is no run.
  int runStart = 0;
  while (runStart < 7 && g[runStart]) ++runStart;
  // For 2001:db8:0:0:0:0:0:1 the run starts at group 2 and ends before group 7, so the loop below
  // writes "2001:db8", then "::", then "1".
  int runEnd = runStart;
  while (runEnd < 8 && !g[runEnd]) ++runEnd;
  bool sep = false;
  for (int i = 0; i < 8;) {
    if (i == runStart && runStart < 7) {
      o.puts("::");
      i = runEnd;
      // "::" already separates, so the group after it must not add its own colon.
      sep = false;
      continue;
    }
    if (sep) o.put(':');
    // Counts the digits without leading zeros, but at least one, so that a zero group outside the
    // run prints as "0".
    int digits = 1;
    while (digits < 4 && (g[i] >> (4 * digits))) ++digits;
    o.hex(g[i], digits);
    sep = true;
    ++i;
  }
}

// Bytes 2 and 3 hold the port, high byte first, for both address families.
uint16_t port(const uint8_t* p) {
  return static_cast<uint16_t>(p[2] << 8 | p[3]);
}

void putSockaddr(Out& o, const uint8_t* p, uint32_t size) {
  if (size < 2) {
    o.put('-');
    return;
  }
  const uint16_t family = static_cast<uint16_t>(tm_load_unsigned(p, 2));
  // The accepted IPv4 families are 2, which is AF_INET, and 0x0210, each also with its two bytes
  // swapped. Family 0 means no address, and every other value is shown as IPv6.
  if (family == 0) {
    o.put('-');
  } else if (family == 0x0002 || family == 0x0200 || family == 0x0210 || family == 0x1002) {
    // The IPv4 address ends at byte 7, so a shorter column cannot hold it.
    if (size < 8) {
      o.put('-');
      return;
    }
    putDec(o, p + 4, 4);
    o.put(':');
    o.dec(port(p));
  } else {
    // The address lies at bytes 8 to 23: a shorter column has none to show.
    if (size < 24) {
      o.put('-');
      return;
    }
    o.put('[');
    putIpv6(o, p + 8);
    o.puts("]:");
    o.dec(port(p));
  }
}

void putUsec(Out& o, const uint8_t* p, uint32_t size) {
  // Shows a point in time as seconds from now: 1.5 seconds ago gives "-1.500000", a future time
  // has no sign. A stored 0 means no time, and an unsupported size reads as 0 as well.
  const int64_t v = readSigned(p, size);
  if (v == 0) {
    o.put('-');
    return;
  }
  // 128 bits hold the difference of any two 64-bit values, so neither the subtraction nor the
  // negation can overflow.
  const __int128 diff = static_cast<__int128>(v) - qvl::currentClock().monotonicTicks();
  unsigned __int128 mag =
      diff < 0 ? static_cast<unsigned __int128>(-diff) : static_cast<unsigned __int128>(diff);
  if (diff < 0) o.put('-');
  o.dec(static_cast<uint64_t>(mag / 1000000));
  o.put('.');
  const uint64_t frac = static_cast<uint64_t>(mag % 1000000);
  // Starts at the highest of six places to keep leading zeros: 42 microseconds print as 000042.
  for (uint64_t d = 100000; d; d /= 10) o.put(tm_digit[(frac / d) % 10]);
}

void putTime(Out& o, const uint8_t* p, uint32_t size) {
  // Only 8-byte columns hold a time, in seconds since 1970. Any other size is treated like 0,
  // which prints as "-".
  const int64_t v = size == 8 ? readSigned(p, 8) : 0;
  struct tm tm;
  const time_t t = static_cast<time_t>(v);
  if (v == 0 || !gmtime_r(&t, &tm)) {
    o.put('-');
    return;
  }
  char buf[21];
  // strftime returns 0 when the text does not fit, as with a year of more than four digits; the
  // value then has no text.
  if (strftime(buf, sizeof buf, "%FT%TZ", &tm) == 0) return;
  o.puts(buf);
}

void putFloat(Out& o, const uint8_t* p, uint32_t size) {
  double d;
  if (size == 4) {
    float f;
    // Copied, since the field may lie at an address that is not aligned for a float.
    memcpy(&f, p, 4);
    d = f;
  } else if (size == 8) {
    memcpy(&d, p, 8);
  } else {
    return;
  }
  char buf[64];
  const int n = snprintf(buf, sizeof buf, "%g", d);
  if (n < 0 || n > 15) {
    o.put('#');
    return;
  }
  o.puts(buf);
}

}  // namespace

// Adds no terminating NUL; a caller that needs a C string must leave room and write it itself.
char* tmcol_text(const tmcol* col, char* dst, char* end, const void* field) {
  Out o{dst, end};
  const uint8_t* p = static_cast<const uint8_t*>(field);
  const uint32_t size = col->size;
  switch (col->type) {
    case TMCOL_TYPE_HIDDEN:
      break;
    case TMCOL_TYPE_BIN:
      for (uint32_t i = 0; i < size; ++i) {
        if (i) o.put(' ');
        // Highest bit first with a colon between the halves: 0xa5 gives 1010:0101.
        for (int b = 7; b >= 0; --b) {
          o.put((p[i] >> b) & 1 ? '1' : '0');
          if (b == 4) o.put(':');
        }
      }
      break;
    case TMCOL_TYPE_DEC:
      putDec(o, p, size);
      break;
    case TMCOL_TYPE_HEX:
      putHex(o, p, size);
      break;
    case TMCOL_TYPE_TEXT:
      putText(o, p, size);
      break;
    case TMCOL_TYPE_HOST:
      // Two digits per byte keep the leading zeros, so the width depends on the column and not on
      // the value.
      o.hex(tm_load_unsigned(p, size), static_cast<int>(2 * size));
      break;
    case TMCOL_TYPE_SIGNED: {
      const int64_t v = readSigned(p, size);
      if (v < 0) {
        o.put('-');
        // Negating as unsigned gives the right magnitude even for the lowest 64-bit value, which
        // has no positive counterpart.
        o.dec(0 - static_cast<uint64_t>(v));
      } else {
        o.dec(static_cast<uint64_t>(v));
      }
      break;
    }
    case TMCOL_TYPE_UNSIGNED:
      o.dec(tm_load_unsigned(p, size));
      break;
    case TMCOL_TYPE_TIME:
      putTime(o, p, size);
      break;
    case TMCOL_TYPE_USEC:
      putUsec(o, p, size);
      break;
    case TMCOL_TYPE_FLOAT:
      putFloat(o, p, size);
      break;
    case TMCOL_TYPE_ADDR:
      if (size == 4) {
        putDec(o, p, size);
      } else if (size == 6) {
        putHex(o, p, size);
      } else if (size == 16) {
        putIpv6(o, p);
      } else {
        putText(o, p, size);
      }
      break;
    case TMCOL_TYPE_WORDS:
      // Only whole words are shown; an odd last byte is left out.
      for (uint32_t i = 0; i < size / 2; ++i) {
        if (i) o.put(':');
        o.hex(tm_load_unsigned(p + 2 * i, 2), 4);
      }
      break;
    case TMCOL_TYPE_SOCKADDR:
      putSockaddr(o, p, size);
      break;
    default:
      o.puts("<unknown type ");
      // The mask keeps the number to three digits, within the length tmcol_size gives for unknown
      // types.
      o.dec(col->type & 0xff);
      o.put('>');
      break;
  }
  return o.result();
}

// Takes SIGNED columns only; TIME and USEC columns give 0 although their values are signed
// integers too.
int64_t tmcol_signed(const tmcol* col, const void* field) {
  if (col->type != TMCOL_TYPE_SIGNED || !tm_int_size(col->size)) return 0;
  return readSigned(static_cast<const uint8_t*>(field), col->size);
}

uint64_t tmcol_unsigned(const tmcol* col, const void* field) {
  if (col->type != TMCOL_TYPE_UNSIGNED || !tm_int_size(col->size)) return 0;
  return tm_load_unsigned(static_cast<const uint8_t*>(field), col->size);
}

double tmcol_float(const tmcol* col, const void* field) {
  if (col->type != TMCOL_TYPE_FLOAT) return 0.0;
  if (col->size == 4) {
    float f;
    memcpy(&f, field, 4);
    return f;
  }
  if (col->size == 8) {
    double d;
    memcpy(&d, field, 8);
    return d;
  }
  return 0.0;
}

double tmcol_number(const tmcol* col, const void* field) {
  // The low 53 bits, the widest integers a double holds without gaps. A larger value loses its
  // high bits rather than being rounded: 2^53 + 1 gives 1.
  constexpr uint64_t kMask = 0x1fffffffffffffULL;
  switch (col->type) {
    case TMCOL_TYPE_SIGNED: {
      const int64_t v = tmcol_signed(col, field);
      // The sign is set aside so that the mask cuts the magnitude and not the two's complement
      // bits: -5 becomes 5, then -5.0.
      const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      const double d = static_cast<double>(mag & kMask);
      return v < 0 ? -d : d;
    }
    case TMCOL_TYPE_UNSIGNED:
      return static_cast<double>(tmcol_unsigned(col, field) & kMask);
    case TMCOL_TYPE_FLOAT:
      return tmcol_float(col, field);
  }
  return 0.0;
}
