/*
 * Holds an IPv4 or IPv6 address as a family plus bytes in network order, and converts it to and
 * from text, raw bytes and the socket structures. An IPv4 address uses the first four bytes of the
 * same 16-byte store, and family 0 marks an invalid address. Failures are reported by an invalid
 * result or by false, not by exceptions of its own. Arithmetic goes through addCarry, and mask
 * work is built from makeNetmask and the bitwise operators, which IPCidr uses too.
 */
#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <ostream>

#include "vantor-common/qvl-basic/net/SockAddr.h"

// Bytes are in network order, so comparing them from the first one gives numeric order.
bool operator<(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(a.s6_addr, b.s6_addr, 16) < 0;
}

bool operator==(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(a.s6_addr, b.s6_addr, 16) == 0;
}

// An unknown family leaves the address invalid. Null bytes with a known family give the all-zero
// address, which makeNetmask uses as its blank. The family is set before the copy because
// addrLength() depends on it.
IPAddress::IPAddress(unsigned family, const void* bytes) : family_(0), addr_{} {
  if (family != AF_INET && family != AF_INET6) return;
  family_ = static_cast<uint16_t>(family);
  if (bytes) std::memcpy(addr_.s6_addr, bytes, addrLength());
}

IPAddress::IPAddress(const in_addr& a) : IPAddress(AF_INET, &a) {}

IPAddress::IPAddress(const in6_addr& a) : IPAddress(AF_INET6, &a) {}

IPAddress::IPAddress(const std::string& text) : family_(0), addr_{} {
  // inet_pton stops at a NUL; text with one inside is no address.
  if (text.find('\0') != std::string::npos) return;
  if (inet_pton(AF_INET, text.c_str(), addr_.s6_addr) == 1) {
    family_ = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), addr_.s6_addr) == 1) {
    family_ = AF_INET6;
  } else {
    // A failed parse ends with zeroed bytes, whatever the attempts left behind.
    addr_ = in6_addr{};
  }
}

IPAddress::IPAddress(const sockaddr* sa) : family_(0), addr_{} {
  if (!sa) return;
  const char* base = reinterpret_cast<const char*>(sa);
  if (sa->sa_family == AF_INET) {
    *this = IPAddress(AF_INET, base + offsetof(sockaddr_in, sin_addr));
  } else if (sa->sa_family == AF_INET6) {
    *this = IPAddress(AF_INET6, base + offsetof(sockaddr_in6, sin6_addr));
  }
}

// The length alone picks the family: 4 bytes are IPv4, 16 are IPv6, and other sizes are invalid.
IPAddress IPAddress::fromByteString(const std::string& raw) {
  if (raw.size() == 4) return IPAddress(AF_INET, raw.data());
  if (raw.size() == 16) return IPAddress(AF_INET6, raw.data());
  return INVALID_ADDRESS;
}

// Whole bytes are filled first, then the leftover bits. For length 20, two bytes become 0xff and
// the third gets 0xff00 >> 4, cut to 0xf0. A length too long for the family gives an invalid
// address.
IPAddress IPAddress::makeNetmask(unsigned family, unsigned len) {
  if (!((family == AF_INET && len <= 32) || (family == AF_INET6 && len <= 128))) return IPAddress();
  IPAddress m(family, nullptr);
  unsigned full = len / 8;
  std::memset(m.addr_.s6_addr, 0xff, full);
  // Skipped for whole-byte lengths; at length 128 the index would be 16, one past the array.
  if (len % 8) m.addr_.s6_addr[full] = static_cast<uint8_t>(0xff00 >> (len % 8));
  return m;
}

std::string IPAddress::toByteString() const {
  return std::string(reinterpret_cast<const char*>(addr_.s6_addr), addrLength());
}

bool IPAddress::operator==(const std::string& text) const {
  return *this == IPAddress(text);
}

std::string IPAddress::toString() const {
  if (!isValid()) return "invalid";
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(family_, addr_.s6_addr, buf, sizeof buf)) return std::string();
  return buf;
}

std::ostream& operator<<(std::ostream& os, const IPAddress& a) {
  return os << a.toString();
}

bool IPAddress::copyTo(in_addr& out) const {
  if (family_ != AF_INET) return false;
  std::memcpy(&out, addr_.s6_addr, 4);
  return true;
}

bool IPAddress::copyTo(in6_addr& out) const {
  if (family_ == AF_INET6) {
    out = addr_;
    return true;
  }
  if (family_ != AF_INET) return false;
  out = in6_addr{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(out.s6_addr + 12, addr_.s6_addr, 4);
  return true;
}

bool IPAddress::copyTo(sockaddr_in& out) const {
  if (family_ != AF_INET) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::memcpy(&out.sin_addr, addr_.s6_addr, 4);
  return true;
}

// An IPv4 address is not mapped here, unlike the in6_addr overload: the buffer receives a
// sockaddr_in with family AF_INET, so callers must check the family before reading it as IPv6.
bool IPAddress::copyTo(sockaddr_in6& out) const {
  if (!isValid()) return false;
  std::memset(&out, 0, sizeof out);
  if (family_ == AF_INET) {
    sockaddr_in in{};
    copyTo(in);
    std::memcpy(&out, &in, sizeof in);
    return true;
  }
  out.sin6_family = AF_INET6;
  out.sin6_addr = addr_;
  return true;
}

bool IPAddress::copyTo(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family_ == AF_INET) return copyTo(*reinterpret_cast<sockaddr_in*>(&out));
  if (family_ == AF_INET6) return copyTo(*reinterpret_cast<sockaddr_in6*>(&out));
  return false;
}

// Writes the address bytes and nothing else, so the port and sa_family stay as they were. The
// caller must supply a structure big enough for this address's family.
bool IPAddress::copyTo(sockaddr* sa) const {
  if (!sa || !isValid()) return false;
  char* base = reinterpret_cast<char*>(sa);
  if (family_ == AF_INET) {
    std::memcpy(base + offsetof(sockaddr_in, sin_addr), addr_.s6_addr, 4);
  } else {
    std::memcpy(base + offsetof(sockaddr_in6, sin6_addr), addr_.s6_addr, 16);
  }
  return true;
}

IPAddress IPAddress::operator~() const {
  if (!isValid()) return IPAddress();
  IPAddress r = *this;
  for (unsigned i = 0; i < addrLength(); ++i) r.addr_.s6_addr[i] = static_cast<uint8_t>(~addr_.s6_addr[i]);
  return r;
}

// The result takes the left operand's family and length; the family of m is not compared, which
// applyNetmask does before it calls this.
IPAddress IPAddress::operator&(const IPAddress& m) const {
  if (!isValid()) return IPAddress();
  IPAddress r = *this;
  for (unsigned i = 0; i < addrLength(); ++i) r.addr_.s6_addr[i] &= m.addr_.s6_addr[i];
  return r;
}

IPAddress IPAddress::operator|(const IPAddress& m) const {
  if (!isValid()) return IPAddress();
  IPAddress r = *this;
  for (unsigned i = 0; i < addrLength(); ++i) r.addr_.s6_addr[i] |= m.addr_.s6_addr[i];
  return r;
}

// Adds `carry` to the big-endian number ending at byte `from`, walking
// towards byte 0 until the carry is spent. Splitting the carry into its low
// byte and the rest keeps every step clear of signed overflow; the shift is
// arithmetic, so a negative carry borrows. Returns false (and leaves the
// address invalid) when a carry is left after byte 0.
bool IPAddress::addCarry(int from, long carry) {
  for (int i = from; i >= 0 && carry != 0; --i) {
    long v = (carry & 0xff) + addr_.s6_addr[i];
    addr_.s6_addr[i] = static_cast<uint8_t>(v & 0xff);
    carry = (carry >> 8) + (v >> 8);
  }
  if (carry != 0) {
    *this = IPAddress();
    return false;
  }
  return true;
}

IPAddress& IPAddress::operator++() {
  if (!isValid()) return *this;
  addCarry(addrLength() - 1, 1);
  return *this;
}

IPAddress& IPAddress::operator--() {
  if (!isValid()) return *this;
  addCarry(addrLength() - 1, -1);
  return *this;
}

IPAddress IPAddress::operator+(long n) const {
  if (!isValid()) return IPAddress();
  IPAddress r = *this;
  r.addCarry(addrLength() - 1, n);
  return r;
}

uint8_t IPAddress::netmaskPrefixLength() const {
  unsigned ones = 0;
  bool ended = false;
  for (unsigned i = 0; i < addrLength(); ++i) {
    uint8_t b = addr_.s6_addr[i];
    if (ended) {
      if (b != 0) return 0;
      continue;
    }
    // A valid mask byte is a run of leading ones: its complement plus one is a power of two.
    unsigned inv = static_cast<uint8_t>(~b);
    // 0xf0 has the complement 0x0f, and 0x0f & 0x10 is 0, so it passes; 0xfd has 0x02, and 0x02 &
    // 0x03 is not 0, so it fails.
    if ((inv & (inv + 1)) != 0) return 0;
    ones += static_cast<unsigned>(__builtin_popcount(b));
    if (b != 0xff) ended = true;
  }
  return static_cast<uint8_t>(ones);
}

bool IPAddress::applyNetmask(const IPAddress& mask) {
  if (family_ != mask.family_) return false;
  *this = *this & mask;
  return true;
}

// For a valid address, a length beyond the family's width gives an invalid mask whose family
// cannot match, so the address is left unchanged and the result is false.
bool IPAddress::applyNetmask(unsigned len) {
  return applyNetmask(makeNetmask(family_, len));
}

bool IPAddress::isIPv4InIPv6() const {
  if (family_ != AF_INET6) return false;
  for (int i = 0; i < 10; ++i)
    if (addr_.s6_addr[i] != 0) return false;
  return addr_.s6_addr[10] == 0xff && addr_.s6_addr[11] == 0xff;
}

bool IPAddress::toIPv6() {
  if (family_ == AF_INET6) return true;
  if (family_ != AF_INET) return false;
  in6_addr mapped;
  copyTo(mapped);
  *this = IPAddress(mapped);
  return true;
}

// Succeeds for an IPv6 address only in the mapped ::ffff:0:0/96 form. The new address is built
// from the last four bytes before it replaces this one, so the overlap does no harm.
bool IPAddress::toIPv4() {
  if (family_ == AF_INET) return true;
  if (!isIPv4InIPv6()) return false;
  *this = IPAddress(AF_INET, addr_.s6_addr + 12);
  return true;
}

IPAddress IPAddress::v6mapped() const {
  IPAddress r = *this;
  r.toIPv6();
  return r;
}

// Joins the fixed prefix ff02::1:ff00:0/104 with the low 24 bits of this address.
IPAddress IPAddress::v6SolicitedNodeMcastAddress() const {
  if (family_ != AF_INET6) return INVALID_ADDRESS;
  IPAddress r(AF_INET6, nullptr);
  r.addr_.s6_addr[0] = 0xff;
  r.addr_.s6_addr[1] = 0x02;
  r.addr_.s6_addr[11] = 0x01;
  r.addr_.s6_addr[12] = 0xff;
  std::memcpy(r.addr_.s6_addr + 13, addr_.s6_addr + 13, 3);
  return r;
}

// Reads count bits from bit start, where bit 0 is the top bit of byte 0, and returns them
// right-aligned. A range that runs past the address gives 0; IPTrie picks its child slots with
// single-bit reads. Above 32 bits the earliest ones are shifted out.
uint32_t IPAddress::bits(unsigned start, unsigned count) const {
  unsigned width = 8u * addrLength();
  if (count == 0 || start > width || count > width - start) return 0;
  const uint8_t* b = addr_.s6_addr;
  unsigned idx = start / 8;
  unsigned off = start % 8;
  // The range ends inside its first byte: start 2 and count 3 shift right by 3 and keep three
  // bits.
  if (off + count < 8) return (b[idx] >> (8 - off - count)) & ((1u << count) - 1);
  // Takes the rest of the first byte, then whole bytes, then the top bits of the last. Start 4
  // with count 12 takes 4 bits and then one whole byte.
  uint32_t r = b[idx] & ((1u << (8 - off)) - 1);
  unsigned left = count - (8 - off);
  ++idx;
  while (left > 7) {
    r = (r << 8) | b[idx++];
    left -= 8;
  }
  if (left) r = (r << left) | (b[idx] >> (8 - left));
  return r;
}

bool IPAddress::isAddrUnspecified() const {
  return isValid() && *this == (family_ == AF_INET ? zero4 : zero6);
}

bool IPAddress::isLoopBack() const {
  if (family_ == AF_INET) return addr_.s6_addr[0] == 127;
  return *this == loop6;
}

bool IPAddress::isLinkLocal4() const {
  return family_ == AF_INET && addr_.s6_addr[0] == 169 && addr_.s6_addr[1] == 254;
}

bool IPAddress::isLinkLocal6() const {
  // The second byte is tested on its top two bits, so fe80 to febf all match, which is fe80::/10.
  return family_ == AF_INET6 && addr_.s6_addr[0] == 0xfe && (addr_.s6_addr[1] & 0xc0) == 0x80;
}

bool IPAddress::isMulticast() const {
  // The top four bits 1110 cover first bytes 224 to 239.
  if (family_ == AF_INET) return (addr_.s6_addr[0] & 0xf0) == 0xe0;
  return family_ == AF_INET6 && addr_.s6_addr[0] == 0xff;
}

bool IPAddress::isBroadcast() const {
  return family_ == AF_INET && addr_.s6_addr[0] == 0xff && addr_.s6_addr[1] == 0xff &&
         addr_.s6_addr[2] == 0xff && addr_.s6_addr[3] == 0xff;
}

bool IPAddress::isHIT() const {
  return IPCidr::hit_net.includes(*this);
}
