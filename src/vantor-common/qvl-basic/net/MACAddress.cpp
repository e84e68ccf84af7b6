/*
 * Converts six-byte hardware addresses between raw bytes and colon-separated hexadecimal text, and
 * maps IP addresses to hardware addresses and back into link-local ones. The string assignment and
 * iputils_str_to_mac both parse through parseMac and store zeros for text it refuses; only the
 * latter also reports the refusal in its result. Text output goes through toString, which the
 * stream operator and the flat functions reuse.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field as a scanf "%hhx" reads it: optional white space, an optional
// sign, an optional "0x" prefix and hexadecimal digits. The value must fit
// one byte; a longer number is refused rather than cut to its low byte.
bool parseField(const std::string& text, size_t& pos, unsigned char& out) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // The prefix is skipped only when a hexadecimal digit follows it. For "0x:" the field reads as 0
  // and stops at the 'x', which parseMac then refuses because it expects a colon there.
  if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
      hexValue(text[pos + 2]) >= 0)
    pos += 2;
  unsigned value = 0;
  size_t start = pos;
  while (pos < text.size() && hexValue(text[pos]) >= 0) {
    value = value * 16 + static_cast<unsigned>(hexValue(text[pos++]));
    // Testing after each digit keeps the value far from overflow however long the text is, and
    // still lets leading zeros through: "0001f" gives 31.
    if (value > 0xff) return false;
  }
  // A field needs at least one digit. A minus sign passes only in front of zero, since no other
  // negative number fits a byte.
  if (pos == start || (negative && value != 0)) return false;
  out = static_cast<unsigned char>(value);
  return true;
}

// Takes exactly six fields with one colon between them, and the text must end right after the
// sixth, so a trailing blank fails. Short fields are fine: "1:2:3:4:5:6" passes. On failure `out`
// may already hold the leading fields, so callers must overwrite it.
bool parseMac(const std::string& text, unsigned char (&out)[6]) {
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':') return false;
      ++pos;
    }
    if (!parseField(text, pos, out[i])) return false;
  }
  return pos == text.size();
}

}  // namespace

MACAddress::MACAddress(const unsigned char* bytes) {
  std::memcpy(b_, bytes, sizeof b_);
}

MACAddress::MACAddress(const std::string& text) : b_{} {
  *this = text;
}

MACAddress& MACAddress::operator=(const std::string& text) {
  if (!parseMac(text, b_)) std::memset(b_, 0, sizeof b_);
  return *this;
}

MACAddress MACAddress::fromByteString(const std::string& raw) {
  if (raw.size() != 6) return ZERO;
  return MACAddress(reinterpret_cast<const unsigned char*>(raw.data()));
}

std::string MACAddress::toByteString() const {
  return std::string(reinterpret_cast<const char*>(b_), 6);
}

bool MACAddress::isValid() const {
  return *this != ZERO;
}

bool MACAddress::operator==(const MACAddress& o) const {
  return std::memcmp(b_, o.b_, sizeof b_) == 0;
}

bool MACAddress::operator<(const MACAddress& o) const {
  return std::memcmp(b_, o.b_, sizeof b_) < 0;
}

std::string MACAddress::toString() const {
  // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b_[0], b_[1], b_[2], b_[3], b_[4], b_[5]);
  return buf;
}

std::ostream& operator<<(std::ostream& os, const MACAddress& m) {
  return os << m.toString();
}

MACAddress IPAddress::multicastMac() const {
  const uint8_t* a = addr_.s6_addr;
  unsigned char m[6] = {};
  if (isBroadcast()) return MACAddress::BROADCAST;
  if (family_ == AF_INET && isMulticast()) {
    m[0] = 0x01;
    m[2] = 0x5e;
    m[3] = a[1] & 0x7f;
    m[4] = a[2];
    m[5] = a[3];
    return MACAddress(m);
  }
  if (family_ == AF_INET6 && a[0] == 0xff) {
    m[0] = 0x33;
    m[1] = 0x33;
    // IPv6 keeps the last four address bytes: ff02::1:ff00:1 gives 33:33:ff:00:00:01.
    std::memcpy(m + 2, a + 12, 4);
    return MACAddress(m);
  }
  return MACAddress::ZERO;
}

IPAddress IPAddress::makeIPv6LinkLocal(const MACAddress& mac) {
  const unsigned char* m = mac.bytes();
  uint8_t b[16] = {0xfe, 0x80};
  b[8] = m[0] & 0xfd;
  b[9] = m[1];
  b[10] = m[2];
  b[11] = 0xff;
  b[12] = 0xfe;
  b[13] = m[3];
  b[14] = m[4];
  b[15] = m[5];
  return IPAddress(AF_INET6, b);
}

MACAddress IPUtils::QVLMAC(const IPAddress& a) {
  unsigned char m[6] = {0x4a, 0x06, 0x6a};
  if (a.isValid()) std::memcpy(m + 3, a.bytes() + a.addrLength() - 3, 3);
  return MACAddress(m);
}

char* macaddr_to_str(const void* mac, char* buf, size_t size) {
  if (!buf) return nullptr;
  if (!mac) {
    std::snprintf(buf, size, "(null)");
  } else {
    std::snprintf(buf, size, "%s", MACAddress(static_cast<const unsigned char*>(mac)).toString().c_str());
  }
  return buf;
}

int iputils_mac_to_str(char* buf, const unsigned char* mac) {
  if (!buf || !mac) return 0;
  // Copies the terminating zero too, so `buf` must have room for 18 bytes; no size is passed in to
  // check this.
  std::memcpy(buf, MACAddress(mac).toString().c_str(), 18);
  return 1;
}

int iputils_str_to_mac(unsigned char* mac, const char* text) {
  if (!mac || !text) return 0;
  unsigned char b[6];
  bool ok = parseMac(text, b);
  // Bad text still overwrites `mac`, with zeros, while a null argument returns before anything is
  // written.
  if (!ok) std::memset(b, 0, sizeof b);
  std::memcpy(mac, b, sizeof b);
  return ok ? 1 : 0;
}

int iputils_qvlmac(unsigned char* mac, const in_addr* addr) {
  if (!mac || !addr) return 0;
  std::memcpy(mac, IPUtils::QVLMAC(IPAddress(*addr)).bytes(), 6);
  return 1;
}
