// Reading DNS messages in wire form (RFC 1035, section 4).
#include <cstring>
#include <stdexcept>

#include "vantor-common/qvl-basic/dns/DNSRR.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr int kMaxPointers = 128;
constexpr size_t kDnsHeaderSize = 12;
// RFC 1035: a name is at most 255 bytes in wire form, length bytes and the
// final zero included, however many pointers it follows.
constexpr size_t kMaxNameWire = 255;

enum class NameOut { Text, Wire, Skip };

// One walk over a possibly compressed name. Text copies every byte of a
// label; the wire and skip forms refuse a zero byte inside a label. Only
// skipping may point into the header, as it never looks at the bytes.
void walkName(const uint8_t* buf, const uint8_t* end, const uint8_t*& p, NameOut mode, std::string* text,
              DNSRR::Bytes* wire) {
  // The walk starts inside the message, so the loop below runs at least once.
  if (p < buf || p >= end) throw std::out_of_range("p is out of range");
  const size_t size = static_cast<size_t>(end - buf);
  const uint8_t* cur = p;
  // Where the caller goes on reading. It is set at the first pointer and left alone by later ones,
  // since what follows the name in the message follows that first pointer.
  const uint8_t* resume = nullptr;
  int pointers = 0;
  size_t length = 0;
  bool first = true;
  while (cur < end) {
    const uint8_t c = *cur++;
    if (c < 64 && (length += 1u + c) > kMaxNameWire) throw std::runtime_error("dname longer than 255 bytes");
    if (c == 0) {
      if (wire != nullptr) wire->push_back(0);
      p = resume != nullptr ? resume : cur;
      return;
    }
    if (c >= 192) {
      if (cur >= end) throw std::out_of_range("dname offset extends past end of buffer");
      // The low six bits of the first byte and the whole second byte give an offset from the start
      // of the message: C0 0C is 12, the first byte after the header.
      const size_t offset = (static_cast<size_t>(c & 0x3f) << 8) | *cur++;
      if (offset >= size || (mode != NameOut::Skip && offset < kDnsHeaderSize))
        throw std::out_of_range("dname offset is invalid");
      if (resume == nullptr) resume = cur;
      // A pointer may lead back to itself without adding to the length, so this count is what ends
      // such a chain.
      if (++pointers > kMaxPointers) throw std::runtime_error("RR dname compression loop detected");
      cur = buf + offset;
      continue;
    }
    if (c >= 64) throw std::runtime_error("Invalid RR invalid byte found in dname");
    const size_t n = std::min<size_t>(c, static_cast<size_t>(end - cur));
    if (mode != NameOut::Text) {
      for (size_t i = 0; i < n; ++i)
        if (cur[i] == 0) throw std::runtime_error("DNAME contains null byte within label");
    }
    if (mode == NameOut::Text) {
      if (!first) text->push_back('.');
      text->append(reinterpret_cast<const char*>(cur), n);
    } else if (mode == NameOut::Wire) {
      wire->push_back(c);
      wire->insert(wire->end(), cur, cur + n);
    }
    first = false;
    cur += n;
  }
  // A name cut off by the end of the message ends there.
  p = end;
}

void need(const uint8_t* buf, const uint8_t* end, const uint8_t* p, size_t n) {
  // Compares the distance to the end instead of forming p + n, which could lie past the buffer.
  if (p < buf || p > end || static_cast<size_t>(end - p) < n) throw std::out_of_range("p is out of range");
}

// Skips records by offset so that lengths pointing past the message never
// form a pointer beyond it.
size_t skipRecords(const uint8_t* buf, const uint8_t* end, size_t off, unsigned count, size_t fixed,
                   bool withData) {
  const size_t size = static_cast<size_t>(end - buf);
  for (unsigned i = 0; i < count; ++i) {
    if (off >= size) throw std::out_of_range("p is out of range");
    const uint8_t* p = buf + off;
    DNSRR::skipDname(buf, end, p);
    // `fixed` is 4 for a question (type, class) and 8 for a record (type, class, TTL). A record
    // whose name ends at 31 has its data length at 39; a length of 4 moves on to 39 + 2 + 4 = 45.
    off = static_cast<size_t>(p - buf) + fixed;
    if (withData) {
      if (off > size) throw std::out_of_range("p is out of range");
      p = buf + off;
      off += 2 + DNSRR::get16(buf, end, p);
    }
  }
  // May lie past the end when the last length is too large, so the caller checks it before use.
  return off;
}
}  // namespace

uint16_t DNSRR::get16(const uint8_t* buf, const uint8_t* end, const uint8_t*& p) {
  need(buf, end, p, 2);
  const uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  p += 2;
  return v;
}

uint32_t DNSRR::get32(const uint8_t* buf, const uint8_t* end, const uint8_t*& p) {
  need(buf, end, p, 4);
  // Each byte is widened first, as shifting a promoted int by 24 would overflow for a first byte
  // of 128 or more.
  const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  p += 4;
  return v;
}

std::string DNSRR::getDname(const uint8_t* buf, const uint8_t* end, const uint8_t*& p) {
  std::string text;
  walkName(buf, end, p, NameOut::Text, &text, nullptr);
  return text;
}

void DNSRR::decompressDname(const uint8_t* buf, const uint8_t* end, const uint8_t*& p, Bytes& out) {
  walkName(buf, end, p, NameOut::Wire, nullptr, &out);
}

void DNSRR::skipDname(const uint8_t* buf, const uint8_t* end, const uint8_t*& p) {
  walkName(buf, end, p, NameOut::Skip, nullptr, nullptr);
}

// Writes the names inside record data out in full, as a compressed name means nothing outside its
// message. The result can be longer than the stated length.
DNSRR::Bytes DNSRR::decompressRdata(const uint8_t* buf, const uint8_t* end, uint16_t type,
                                    const uint8_t*& p) {
  const uint16_t rdlength = get16(buf, end, p);
  if (rdlength > end - p) throw std::out_of_range("invalid rdlength length");
  // Names are read against `dend`, so neither a name nor a pointer target may lie beyond this
  // record's data.
  const uint8_t* dend = p + rdlength;
  Bytes out;
  auto copy = [&](size_t n) {
    need(buf, dend, p, n);
    // resize + memcpy: g++ 12 misreads vector::insert here as an overflow.
    const size_t at = out.size();
    out.resize(at + n);
    if (n > 0) std::memcpy(out.data() + at, p, n);
    p += n;
  };
  switch (type) {
    case RR_NS:
    case RR_CNAME:
    case RR_PTR:
      decompressDname(buf, dend, p, out);
      break;
    case RR_SOA:
      decompressDname(buf, dend, p, out);
      decompressDname(buf, dend, p, out);
      if (dend - p != 20) throw std::out_of_range("invalid SOA record");
      copy(20);
      break;
    case RR_MX:
      copy(2);
      decompressDname(buf, dend, p, out);
      break;
    case RR_SRV:
      copy(6);
      decompressDname(buf, dend, p, out);
      break;
    default:
      copy(rdlength);
      break;
  }
  // Each form has to use up its data exactly: an MX record with a byte left after its name is
  // refused.
  if (p != dend) throw std::out_of_range("invalid record");
  return out;
}

DNSRR DNSRR::parse_rr(const uint8_t* buf, const uint8_t* end, const uint8_t*& p, uint32_t min_ttl) {
  const std::string name = getDname(buf, end, p);
  const uint16_t type = get16(buf, end, p);
  const uint16_t cls = get16(buf, end, p);
  uint32_t ttl = get32(buf, end, p);
  // A TTL of 60 with a minimum of 300 becomes 300.
  if (ttl < min_ttl) ttl = min_ttl;
  Bytes data = decompressRdata(buf, end, type, p);
  return DNSRR(name, type, cls, ttl, data, get_monotonic_time());
}

// Finds the first record of a section: 0 answers, 1 authority, 2 additional. `count` is set on
// success and can be 0, so callers test both it and the pointer. Malformed records on the way
// throw.
const uint8_t* DNSRR::find_rr(const uint8_t* buf, const uint8_t* end, int& count, int section) {
  if (end < buf || static_cast<size_t>(end - buf) < kDnsHeaderSize || section < 0 || section > 2)
    return nullptr;
  const size_t size = static_cast<size_t>(end - buf);
  const uint8_t* p = buf + 4;
  // Braces fix the evaluation order from left to right, which matters as each read moves `p`.
  const unsigned counts[4] = {get16(buf, end, p), get16(buf, end, p), get16(buf, end, p), get16(buf, end, p)};
  // `off <= size` comes first, as the unsigned subtraction would wrap otherwise. In a 100-byte
  // message 87 passes and 88 does not.
  auto enough = [&](size_t off) { return off <= size && size - off >= 13; };

  size_t off = skipRecords(buf, end, kDnsHeaderSize, counts[0], 4, false);
  for (int s = 0;; ++s) {
    if (!enough(off)) return nullptr;
    if (s == section) {
      count = static_cast<int>(counts[s + 1]);
      return buf + off;
    }
    off = skipRecords(buf, end, off, counts[s + 1], 8, true);
  }
}
