/*
 * Pairs an address with a prefix length and answers questions about the block they describe:
 * membership, bounds, neighbours and common parents. The address keeps its host bits until
 * normalize or normalized clears them, so operations that need the block itself go through
 * networkAddress or compare leading bits. Results that cannot be formed come back as the invalid
 * prefix or address. The IPUtils helpers at the end take prefix text apart for the constructors.
 */
#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

IPCidr::IPCidr(unsigned family) : address_(family, nullptr), len_(0) {}

// A lone address becomes a full-length prefix, /32 or /128.
IPCidr::IPCidr(const IPAddress& a) : address_(a), len_(static_cast<uint8_t>(8 * a.addrLength())) {}

IPCidr::IPCidr(const IPAddress& a, const IPAddress& netmask) : IPCidr(a, netmask.netmaskPrefixLength()) {}

IPCidr::IPCidr(const std::string& addr, unsigned len) : IPCidr(IPAddress(addr), len) {}

IPCidr::IPCidr(const std::string& addr, const std::string& netmask)
    : IPCidr(IPAddress(addr), IPUtils::prefixLengthFromNetmask(netmask)) {}

IPCidr::IPCidr(const std::string& text)
    : IPCidr(IPAddress(text.substr(0, text.find('/'))), IPUtils::prefixLengthFromCidr(text)) {}

bool IPCidr::operator==(const std::string& text) const {
  return *this == IPCidr(text);
}

// Compares the whole bytes, then the leftover bits. For a /20, two bytes must be equal and the
// third is compared under the mask 0xf0. Host bits on either side do not matter.
bool IPCidr::includes(const IPAddress& a) const {
  if (!isValid() || a.family_ != address_.family_) return false;
  const uint8_t* x = address_.addr_.s6_addr;
  const uint8_t* y = a.addr_.s6_addr;
  unsigned full = len_ / 8;
  if (std::memcmp(x, y, full) != 0) return false;
  unsigned rest = len_ % 8;
  // Needed for full-length prefixes too: at /128, full is 16 and x[full] would be past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
  return ((x[full] ^ y[full]) & mask) == 0;
}

bool IPCidr::includes(const IPCidr& other) const {
  // A block cannot contain a larger one; once the length is ruled out, checking the other's
  // address is enough.
  if (len_ > other.len_) return false;
  return includes(other.address_);
}

IPAddress IPCidr::netmask() const {
  return IPAddress::makeNetmask(address_.addressFamily(), len_);
}

IPAddress IPCidr::networkAddress() const {
  if (!isValid()) return IPAddress::INVALID_ADDRESS;
  return address_ & netmask();
}

IPAddress IPCidr::broadcastAddress() const {
  if (!isValid()) return IPAddress::INVALID_ADDRESS;
  return address_ | ~netmask();
}

bool IPCidr::normalize() {
  return address_.applyNetmask(len_);
}

IPCidr IPCidr::normalized() const {
  return IPCidr(networkAddress(), len_);
}

uint8_t IPCidr::host_bits() const {
  if (!isValid()) return 0;
  return static_cast<uint8_t>(8 * address_.addrLength() - len_);
}

// The bounds leave out the network and broadcast addresses: a /24 has 8 host bits and gives 254.
// From 32 host bits up the count is capped at INT32_MAX; with 31 it is 2147483646, which still
// fits.
int32_t IPCidr::Range(IPAddress& first, IPAddress& last) const {
  first = networkAddress();
  ++first;
  last = broadcastAddress();
  --last;
  unsigned hb = host_bits();
  if (hb >= 32) return INT32_MAX;
  return static_cast<int32_t>((int64_t{1} << hb) - 2);
}

bool IPCidr::isDefaultRouteCIDR() const {
  if (address_.addressFamily() == AF_INET) return address_ == IPAddress::zero4 || *this == cidr128_1;
  if (address_.addressFamily() == AF_INET6) return address_ == IPAddress::zero6;
  return false;
}

IPCidr IPCidr::operator+(long n) const {
  if (!isValid()) return invalid;
  int width = address_.addrLength();
  int hostBits = 8 * width - len_;
  int at = width - 1 - hostBits / 8;
  // A /0 has no network bit to add to, so the only step it allows is 0.
  if (at < 0) return n == 0 ? *this : invalid;
  // n is added at the lowest network bit, `shift` bits up in byte `at`. The
  // part of n that lands in that byte is added there; the rest is a carry
  // into the bytes before it.
  int shift = hostBits % 8;
  long low = n & ((1L << (8 - shift)) - 1);
  long high = n >> (8 - shift);
  IPCidr r = *this;
  uint8_t* b = r.address_.addr_.s6_addr;
  long v = b[at] + (low << shift);
  b[at] = static_cast<uint8_t>(v & 0xff);
  if (!r.address_.addCarry(at - 1, high + (v >> 8))) return invalid;
  return r;
}

IPCidr IPCidr::sum(const IPCidr& a, const IPCidr& b) {
  if (!a.isValid() || !b.isValid() || a.addressFamily() != b.addressFamily() || a.len_ < 1 ||
      a.len_ != b.len_)
    return invalid;
  IPCidr na = a.normalized();
  if (na == b.normalized()) return na;
  IPCidr pa = IPCidr(a.address_, a.len_ - 1u).normalized();
  IPCidr pb = IPCidr(b.address_, b.len_ - 1u).normalized();
  return pa == pb ? pa : invalid;
}

// Finds the longest prefix that covers both, never longer than the shorter input. IPTrie uses it
// to place glue nodes.
IPCidr IPCidr::superSet(const IPCidr& a, const IPCidr& b) {
  if (!a.isValid() || !b.isValid() || a.addressFamily() != b.addressFamily()) return invalid;
  unsigned m = a.len_ < b.len_ ? a.len_ : b.len_;
  const uint8_t* x = a.address_.addr_.s6_addr;
  const uint8_t* y = b.address_.addr_.s6_addr;
  uint8_t out[16] = {};
  unsigned n = 0;
  unsigned i = 0;
  while (8 * (i + 1) <= m && x[i] == y[i]) {
    out[i] = x[i];
    ++i;
    n += 8;
  }
  while (n < m) {
    uint8_t bit = static_cast<uint8_t>(0x80 >> (n % 8));
    if ((x[i] & bit) != (y[i] & bit)) break;
    out[i] |= x[i] & bit;
    ++n;
  }
  return IPCidr(IPAddress(a.addressFamily(), out), n);
}

std::string IPCidr::toString() const {
  if (!isValid()) return "invalid";
  return address_.toString() + "/" + std::to_string(len_);
}

std::ostream& operator<<(std::ostream& os, const IPCidr& c) {
  return os << c.toString();
}

IPCidr::const_iterator IPCidr::end() const {
  IPAddress last = broadcastAddress();
  ++last;
  return const_iterator(last);
}

uint16_t IPUtils::addressFamily(const std::string& text) {
  // Five characters are enough: the first dot of a dotted address comes by index 3, and the first
  // colon of an IPv6 address by index 4.
  for (size_t i = 0; i < 5; ++i) {
    if (i >= text.size()) return 0;
    if (text[i] == '.') return AF_INET;
    if (text[i] == ':') return AF_INET6;
  }
  return 0;
}

uint32_t IPUtils::prefixLengthFromCidr(const std::string& text) {
  uint16_t family = addressFamily(text);
  if (family == 0) return 0;
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return family == AF_INET ? 32 : 128;
  long v = std::stol(text.substr(slash + 1));
  // Becomes a length that no address family can hold.
  if (v < 0 || static_cast<unsigned long>(v) > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

uint32_t IPUtils::prefixLengthFromNetmask(const std::string& text) {
  return IPAddress(text).netmaskPrefixLength();
}

// Looks for a slash in the last four characters, room for the longest suffix, "/128"; the address
// and number are not checked.
bool IPUtils::isCidr(const std::string& text) {
  return text.size() >= 4 && text.find('/', text.size() - 4) != std::string::npos;
}

std::string IPUtils::plainAddr(const std::string& text) {
  return text.substr(0, text.rfind('/'));
}

bool IPUtils::makeNetmask(unsigned short family, unsigned short len, IPAddress& out) {
  IPAddress m = IPAddress::makeNetmask(family, len);
  if (!m.isValid()) return false;
  out = m;
  return true;
}
