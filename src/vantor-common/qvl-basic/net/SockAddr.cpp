/*
 * Keeps a socket address of varying family in one sockaddr_storage and converts it to and from
 * system structures, IP addresses and text. The family field decides how the bytes are read, so it
 * has to be set before a port or scope id can take effect. Constructors zero the storage before
 * filling it, because ordering compares the raw bytes, unused ones included. Most of the C
 * functions at the end build a temporary SockAddr and let it do the work.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
constexpr size_t kPathSize = sizeof(sockaddr_un::sun_path);

// Reads a port: decimal, leading blanks and a sign allowed, the whole text
// consumed, not negative. An empty text is port 0.
bool parseSockPort(const std::string& text, long& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  long v = std::strtol(begin, &end, 10);
  // Comparing with size() also refuses text after an embedded NUL, where strtol stops. A number
  // too large for a long comes back as LONG_MAX and passes; the caller does the range check.
  if (end == begin || static_cast<size_t>(end - begin) != text.size() || v < 0) return false;
  port = v;
  return true;
}

}  // namespace

IPAddress::IPAddress(const SockAddr& s) : IPAddress(s.getIP()) {}

uint32_t SockAddr::getSAlen(unsigned family) {
  switch (family) {
    case AF_UNIX:
      return sizeof(sockaddr_un);
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

SockAddr::SockAddr(unsigned family, int port) : ss_{} {
  ss_.ss_family = static_cast<sa_family_t>(family);
  setPort(port);
}

SockAddr::SockAddr(const sockaddr* sa) : ss_{} {
  // An unlisted family has length 0, so nothing is copied, not even the family, and the result is
  // the empty address, as for null.
  if (sa) assignBytes(sa, getSAlen(sa->sa_family));
}

SockAddr::SockAddr(const sockaddr_in& s) : ss_{} {
  assignBytes(&s, sizeof s);
}

SockAddr::SockAddr(const sockaddr_in6& s) : ss_{} {
  // The family field, not the parameter type, sets the length: a sockaddr_in stored in this
  // structure copies 16 bytes, while AF_UNIX would need 110 and is refused.
  uint32_t len = getSAlen(s.sin6_family);
  if (len <= sizeof s) assignBytes(&s, len);
}

SockAddr::SockAddr(const sockaddr_un& s) : ss_{} {
  assignBytes(&s, sizeof s);
}

SockAddr::SockAddr(const sockaddr_storage& s) : ss_{} {
  assignBytes(&s, getSAlen(s.ss_family));
}

SockAddr::SockAddr(const in_addr& a) : ss_{} {
  IPAddress(a).copyTo(ss_);
}

SockAddr::SockAddr(const in6_addr& a) : ss_{} {
  IPAddress(a).copyTo(ss_);
}

SockAddr::SockAddr(const IPAddress& a, int port) : ss_{} {
  a.copyTo(ss_);
  setPort(port);
}

// Tries three readings in order: plain address, address with port, path. "fe80::1:500" already
// matches the first, so an IPv6 address needs brackets to carry a port.
SockAddr::SockAddr(const std::string& text) : ss_{} {
  // A plain address; a '/' suffix is ignored.
  IPAddress plain(text.substr(0, text.find('/')));
  if (plain.isValid()) {
    plain.copyTo(ss_);
    return;
  }
  // An address with a port after the last ':'.
  size_t colon = text.rfind(':');
  long port = 0;
  if (colon != std::string::npos && parseSockPort(text.substr(colon + 1), port)) {
    IPAddress a;
    if (!text.empty() && text[0] == '[' && colon > 0 && text[colon - 1] == ']') {
      // For "[fe80::1]:500" the colon is at 9, so 7 characters from index 1 are the address.
      // Brackets around an IPv4 address are not accepted, and such text ends up as a path.
      a = IPAddress(text.substr(1, colon - 2));
      if (a.addressFamily() != AF_INET6) a = IPAddress();
    } else {
      a = IPAddress(text.substr(0, colon));
      if (a.addressFamily() != AF_INET) a = IPAddress();
    }
    if (a.isValid()) {
      a.copyTo(ss_);
      if (port <= 65535) setPort(static_cast<int>(port));
      return;
    }
  }
  // Otherwise a path, kept zero-terminated.
  static const char kScheme[] = "unix://";
  size_t from = text.compare(0, sizeof kScheme - 1, kScheme) == 0 ? sizeof kScheme - 1 : 0;
  // At most one byte less than the field is copied; the zeroed storage supplies the terminator.
  size_t n = std::min(text.size() - from, kPathSize - 1);
  sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&ss_);
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, text.data() + from, n);
}

void SockAddr::assignBytes(const void* src, size_t len) {
  // Clearing first keeps bytes beyond `len` zero, but it also means `src` must not point into ss_.
  std::memset(&ss_, 0, sizeof ss_);
  std::memcpy(&ss_, src, std::min(len, sizeof ss_));
}

void SockAddr::clear() {
  std::memset(&ss_, 0, sizeof ss_);
}

uint32_t SockAddr::getSAlen() const {
  if (ss_.ss_family == AF_INET || ss_.ss_family == AF_INET6) return getSAlen(ss_.ss_family);
  if (ss_.ss_family != AF_UNIX) return sizeof ss_;
  const char* path = reinterpret_cast<const sockaddr_un*>(&ss_)->sun_path;
  // Searches from the end because an abstract name starts with a zero byte and may contain more.
  // "/tmp/a" gives 6 and so the length 2 + 6 + 1 = 9; an abstract "abc" gives 4 and the length 6.
  size_t last = kPathSize;
  while (last > 0 && path[last - 1] == 0) --last;
  if (last == 0) return kPathOffset;
  // A path is passed with its terminator, an abstract name without; a path
  // that fills the whole field has no room for one.
  size_t len = kPathOffset + last + (path[0] != 0 ? 1 : 0);
  // A path filling all 108 bytes would count 2 + 108 + 1 = 111, so the sum is capped at 110.
  return static_cast<uint32_t>(std::min(len, sizeof(sockaddr_un)));
}

IPAddress SockAddr::getIP() const {
  return IPAddress(getSA());
}

uint16_t SockAddr::getPort() const {
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (ss_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

SockAddr& SockAddr::setPort(int port) {
  // A port out of range leaves the old one in place, without an error.
  if (port < 0 || port > 65535) return *this;
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (ss_.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss_)->sin_port = p;
  if (ss_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss_)->sin6_port = p;
  return *this;
}

uint32_t SockAddr::getScopeId() const {
  if (ss_.ss_family != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_scope_id;
}

SockAddr& SockAddr::setScopeId(unsigned id) {
  if (ss_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss_)->sin6_scope_id = id;
  return *this;
}

SockAddr& SockAddr::operator=(const IPAddress& a) {
  // Read before copyTo, which overwrites the storage.
  uint16_t port = getPort();
  a.copyTo(ss_);
  setPort(port);
  return *this;
}

SockAddr& SockAddr::operator=(const std::string& text) {
  // Takes a bare address; the port and path forms of the string constructor are not parsed here.
  return *this = IPAddress(text);
}

// `family` is the wanted family. False also covers an address that already has it, so it need not
// mean failure.
bool SockAddr::convertIPv4InIPv6(unsigned family) {
  IPAddress ip = getIP();
  if (family == AF_INET && ip.isIPv4InIPv6()) {
    ip.toIPv4();
  } else if (family == AF_INET6 && ip.addressFamily() == AF_INET) {
    ip.toIPv6();
  } else {
    return false;
  }
  *this = ip;
  return true;
}

bool SockAddr::copyTo(sockaddr_in& out) const {
  if (!isValid() || getSAlen(ss_.ss_family) > sizeof out) return false;
  std::memcpy(&out, &ss_, sizeof out);
  return true;
}

bool SockAddr::copyTo(sockaddr_in6& out) const {
  // An IPv4 address fits and is delivered in sockaddr_in layout, so callers must look at the
  // family. When it returns false, `out` is untouched.
  if (!isValid() || getSAlen(ss_.ss_family) > sizeof out) return false;
  std::memcpy(&out, &ss_, sizeof out);
  return true;
}

bool SockAddr::copyTo(sockaddr_un& out) const {
  if (!isValid() || getSAlen(ss_.ss_family) > sizeof out) return false;
  std::memcpy(&out, &ss_, sizeof out);
  return true;
}

bool SockAddr::copyTo(sockaddr_storage& out) const {
  out = ss_;
  return true;
}

bool SockAddr::operator==(const sockaddr* sa) const {
  if (!sa || sa->sa_family != ss_.ss_family) return false;
  return std::memcmp(sa, &ss_, getSAlen(ss_.ss_family)) == 0;
}

bool SockAddr::operator<(const SockAddr& o) const {
  return std::memcmp(&ss_, &o.ss_, sizeof ss_) < 0;
}

std::string SockAddr::toString() const {
  switch (ss_.ss_family) {
    case AF_INET:
      return getIP().toString() + ":" + std::to_string(getPort());
    case AF_INET6: {
      std::string out("[");
      out.append(getIP().toString()).append("]:").append(std::to_string(getPort()));
      return out;
    }
    case AF_UNIX: {
      const char* path = reinterpret_cast<const sockaddr_un*>(&ss_)->sun_path;
      // Abstract names start with a zero byte too and print the same. This is a label: the string
      // constructor would read it back as the path "unnamed".
      if (path[0] == 0) return "unix://unnamed";
      std::string out("unix://");
      // The length is bounded because a path filling the field has no terminator.
      out.append(path, strnlen(path, kPathSize));
      return out;
    }
    default:
      return std::string();
  }
}

std::ostream& operator<<(std::ostream& os, const SockAddr& s) {
  return os << s.toString();
}

const char* IPUtils::addrFamStr(unsigned family) {
  switch (family) {
    case AF_UNSPEC:
      return "AF_UNSPEC";
    case AF_UNIX:
      return "AF_UNIX";
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    default:
      return "AF_OTHER";
  }
}

const char* addrFamStr(unsigned family) {
  // Unlisted families give "AF_UNSPEC" here, where the IPUtils version gives "AF_OTHER".
  return family == AF_UNIX || family == AF_INET || family == AF_INET6 ? IPUtils::addrFamStr(family)
                                                                      : "AF_UNSPEC";
}

char* sockaddr_to_str(const sockaddr* sa, char* buf, size_t size) {
  if (!buf) return nullptr;
  if (!sa) {
    std::snprintf(buf, size, "(null)");
  } else if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
    IPAddress ip(sa);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(sa->sa_family, ip.bytes(), text, sizeof text);
    std::snprintf(buf, size, sa->sa_family == AF_INET ? "%s:%d" : "[%s]:%d", text,
                  static_cast<int>(get_sockaddr_port(sa)));
  } else {
    std::snprintf(buf, size, "(unknown AF=%u)", static_cast<unsigned>(sa->sa_family));
  }
  return buf;
}

int str_to_sockaddr_storage(const char* text, sockaddr_storage* out) {
  if (!text || !out) return 0;
  // Text that is no IP address becomes a path, so "foo" returns 1 with AF_UNIX.
  SockAddr s{std::string(text)};
  if (!s.isValid()) return 0;
  s.copyTo(*out);
  return 1;
}

int str_to_sockaddr_in6(const char* text, sockaddr_in6* out) {
  if (!text || !out) return 0;
  SockAddr s{std::string(text)};
  // Here copyTo turns paths away because they are too long for the structure.
  return s.isValid() && s.copyTo(*out) ? 1 : 0;
}

int compare_sockaddr(const sockaddr* a, const sockaddr* b) {
  // A null pointer becomes the all-zero address, which sorts before valid ones; two nulls compare
  // equal.
  SockAddr x(a), y(b);
  return x < y ? -1 : y < x ? 1 : 0;
}

int compare_sockaddr_ip(const sockaddr* a, const sockaddr* b) {
  IPAddress x = SockAddr(a).getIP(), y = SockAddr(b).getIP();
  return x < y ? -1 : y < x ? 1 : 0;
}

int sockaddr_len(const sockaddr* sa) {
  return sa ? static_cast<int>(SockAddr::getSAlen(sa->sa_family)) : 0;
}

int is_sockaddr_hit(const sockaddr* sa) {
  return SockAddr(sa).getIP().isHIT() ? 1 : 0;
}

uint16_t get_sockaddr_port(const sockaddr* sa) {
  return SockAddr(sa).getPort();
}

int set_sockaddr_port(sockaddr* sa, int port) {
  // Port 0 is refused here, unlike in SockAddr::setPort.
  if (!sa || port < 1 || port > 65535) return 0;
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = p;
  } else if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = p;
  } else {
    return 0;
  }
  return 1;
}
