// Address value types: IP addresses and prefixes, socket addresses and
// Ethernet addresses.
//
// All of them are small fixed-size values without heap memory; comparing,
// copying and prefix tests never allocate, so they can be used per packet.
// Only the text forms allocate.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

class SockAddr;
class MACAddress;
template <class E>
class IPTrie;

// Byte-wise order and equality of IPv6 addresses, first byte most significant.
bool operator<(const in6_addr& a, const in6_addr& b);
bool operator==(const in6_addr& a, const in6_addr& b);

class IPAddress {
 public:
  static const IPAddress zero4;
  static const IPAddress zero6;
  static const IPAddress loop4;
  static const IPAddress loop6;
  static const IPAddress INVALID_ADDRESS;

  constexpr IPAddress() : family_(0), addr_{} {}
  // Family 2 takes 4 bytes, family 10 takes 16 (all zero for a null
  // `bytes`); any other family gives the invalid address.
  IPAddress(unsigned family, const void* bytes);
  explicit IPAddress(const in_addr& a);
  explicit IPAddress(const in6_addr& a);
  // Numeric forms only (inet_pton): IPv4 first, then IPv6; anything else,
  // including text with an embedded NUL, gives the invalid address.
  explicit IPAddress(const std::string& text);
  explicit IPAddress(const sockaddr* sa);
  explicit IPAddress(const SockAddr& s);

  static IPAddress fromByteString(const std::string& raw);
  static IPAddress makeNetmask(unsigned family, unsigned len);
  static IPAddress makeIPv6LinkLocal(const MACAddress& m);

  uint16_t addressFamily() const { return family_; }
  bool isValid() const { return family_ != 0; }
  uint8_t addrLength() const { return family_ == AF_INET ? 4 : family_ == AF_INET6 ? 16 : 0; }
  const uint8_t* addr4() const { return family_ == AF_INET ? addr_.s6_addr : nullptr; }
  const uint8_t* addr6() const { return family_ == AF_INET6 ? addr_.s6_addr : nullptr; }
  const uint8_t* bytes() const { return addr_.s6_addr; }
  std::string toByteString() const;

  bool operator==(const IPAddress& o) const { return family_ == o.family_ && addr_ == o.addr_; }
  bool operator!=(const IPAddress& o) const { return !(*this == o); }
  bool operator==(const std::string& text) const;
  // Family first, then the address bytes: invalid < every IPv4 < every IPv6.
  bool operator<(const IPAddress& o) const {
    return family_ != o.family_ ? family_ < o.family_ : addr_ < o.addr_;
  }

  std::string toString() const;

  bool copyTo(in_addr& out) const;
  // An IPv4 address is written in its mapped form ::ffff:a.b.c.d.
  bool copyTo(in6_addr& out) const;
  bool copyTo(sockaddr_in& out) const;
  // An IPv4 address is written as a sockaddr_in at the start of the zeroed structure.
  bool copyTo(sockaddr_in6& out) const;
  bool copyTo(sockaddr_storage& out) const;
  // Writes only the address field; family and port of `sa` stay.
  bool copyTo(sockaddr* sa) const;

  IPAddress operator~() const;
  IPAddress operator&(const IPAddress& m) const;
  IPAddress operator|(const IPAddress& m) const;
  // Carry or borrow past the first byte makes the address invalid.
  IPAddress& operator++();
  IPAddress& operator--();
  IPAddress operator+(long n) const;

  uint8_t netmaskPrefixLength() const;
  bool applyNetmask(const IPAddress& mask);
  bool applyNetmask(unsigned len);
  bool isIPv4InIPv6() const;
  bool toIPv6();
  bool toIPv4();
  IPAddress v6mapped() const;
  IPAddress v6SolicitedNodeMcastAddress() const;
  // `count` (at most 32) bits from bit `start` on, bit 0 being the top bit
  // of the first byte; 0 when the range does not lie within the address.
  uint32_t bits(unsigned start, unsigned count) const;

  bool isAddrUnspecified() const;
  bool isLoopBack() const;
  bool isLinkLocal4() const;
  bool isLinkLocal6() const;
  bool isLinkLocal() const { return isLinkLocal4() || isLinkLocal6(); }
  bool isMulticast() const;
  bool isBroadcast() const;
  bool isUnicast() const { return !isBroadcast() && !isMulticast(); }
  bool isHIT() const;

  MACAddress multicastMac() const;

 private:
  struct Raw {
    uint8_t b[16];
  };
  constexpr IPAddress(uint16_t family, Raw raw) : family_(family), addr_{} {
    for (int i = 0; i < 16; ++i) addr_.s6_addr[i] = raw.b[i];
  }
  bool addCarry(int from, long carry);

  friend class IPCidr;

  uint16_t family_;
  in6_addr addr_;
};

std::ostream& operator<<(std::ostream& os, const IPAddress& a);

class IPCidr {
 public:
  static const IPCidr zero4;
  static const IPCidr zero6;
  static const IPCidr cidr128_1;
  static const IPCidr hit_net;
  static const IPCidr invalid;

  class const_iterator {
   public:
    explicit const_iterator(const IPAddress& a) : cur_(a) {}
    const IPAddress& operator*() const { return cur_; }
    const IPAddress* operator->() const { return &cur_; }
    const_iterator& operator++() {
      ++cur_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return cur_ == o.cur_; }
    bool operator!=(const const_iterator& o) const { return cur_ != o.cur_; }

   private:
    IPAddress cur_;
  };

  constexpr IPCidr() : address_(), len_(0) {}
  explicit IPCidr(unsigned family);
  explicit IPCidr(const IPAddress& a);
  // A length above 255 fits no prefix and gives an invalid one instead of
  // wrapping to another length.
  constexpr IPCidr(const IPAddress& a, unsigned len) : address_(a), len_(fitLength(len)) {}
  IPCidr(const IPAddress& a, const IPAddress& netmask);
  IPCidr(const std::string& addr, unsigned len);
  IPCidr(const std::string& addr, const std::string& netmask);
  // "addr" or "addr/len". Throws std::invalid_argument when the text after
  // the last '/' holds no number ("10.0.0.0/x") and std::out_of_range when
  // the number exceeds a long; see IPUtils::prefixLengthFromCidr. Callers
  // reading outside input must catch both.
  explicit IPCidr(const std::string& text);

  // Family set and the length within the family's width.
  bool isValid() const { return address_.isValid() && len_ <= 8 * address_.addrLength(); }
  uint16_t addressFamily() const { return address_.addressFamily(); }
  uint8_t prefix_length() const { return len_; }
  const IPAddress& address() const { return address_; }

  // Host bits count: 10.0.0.1/24 differs from 10.0.0.0/24.
  bool operator==(const IPCidr& o) const { return len_ == o.len_ && address_ == o.address_; }
  bool operator!=(const IPCidr& o) const { return !(*this == o); }
  // Compares with IPCidr(text), so it throws as that constructor does.
  bool operator==(const std::string& text) const;
  // Prefix length first, then the address.
  bool operator<(const IPCidr& o) const { return len_ != o.len_ ? len_ < o.len_ : address_ < o.address_; }

  // An invalid prefix includes nothing.
  bool includes(const IPAddress& a) const;
  bool includes(const IPCidr& other) const;

  IPAddress netmask() const;
  // The first and last address of the prefix; invalid for an invalid prefix.
  IPAddress networkAddress() const;
  IPAddress broadcastAddress() const;
  bool normalize();
  IPCidr normalized() const;
  uint8_t host_bits() const;
  // Usable host addresses, 2^host_bits - 2; saturates at INT32_MAX for 32
  // or more host bits.
  int32_t Range(IPAddress& first, IPAddress& last) const;
  bool isDefaultRouteCIDR() const;

  // The prefix `n` places further among prefixes of the same length.
  IPCidr operator+(long n) const;
  // Merge of two sibling prefixes into their parent, or invalid.
  static IPCidr sum(const IPCidr& a, const IPCidr& b);
  // Longest common prefix.
  static IPCidr superSet(const IPCidr& a, const IPCidr& b);

  std::string toString() const;
  std::string plain() const { return address_.toString(); }

  const_iterator begin() const { return const_iterator(networkAddress()); }
  const_iterator end() const;

 private:
  static constexpr uint8_t fitLength(unsigned len) { return len > 0xff ? 0xff : static_cast<uint8_t>(len); }

  template <class E>
  friend class IPTrie;

  IPAddress address_;
  uint8_t len_;
};

std::ostream& operator<<(std::ostream& os, const IPCidr& c);

class MACAddress {
 public:
  static const MACAddress ZERO;
  static const MACAddress BROADCAST;

  constexpr MACAddress() : b_{} {}
  explicit MACAddress(const unsigned char* bytes);
  explicit MACAddress(const std::string& text);
  // Six hexadecimal fields of one byte each, separated by ':'; anything
  // else, including a field whose value does not fit a byte, gives ZERO.
  MACAddress& operator=(const std::string& text);

  static MACAddress fromByteString(const std::string& raw);
  std::string toByteString() const;

  const unsigned char* bytes() const { return b_; }
  unsigned char* bytes() { return b_; }
  bool isValid() const;
  bool isUnicast() const { return (b_[0] & 1) == 0; }

  bool operator==(const MACAddress& o) const;
  bool operator!=(const MACAddress& o) const { return !(*this == o); }
  bool operator==(const std::string& text) const { return *this == MACAddress(text); }
  bool operator!=(const std::string& text) const { return !(*this == text); }
  bool operator<(const MACAddress& o) const;

  std::string toString() const;

 private:
  constexpr MACAddress(unsigned char fill, int) : b_{fill, fill, fill, fill, fill, fill} {}

  unsigned char b_[6];
};

// Lower-case, zero-filled "0a:1b:2c:3d:4e:5f"; the stream's flags and fill
// are left as they were.
std::ostream& operator<<(std::ostream& os, const MACAddress& m);

class SockAddr {
 public:
  // Length of the system structure of a family: 110 (AF_UNIX), 16, 28, else 0.
  static uint32_t getSAlen(unsigned family);

  explicit SockAddr(unsigned family = 0, int port = 0);
  // Copies getSAlen(family) bytes; `sa` must point at a whole structure of its family.
  explicit SockAddr(const sockaddr* sa);
  explicit SockAddr(const sockaddr_in& s);
  // A path address does not fit a sockaddr_in6 and gives the empty address.
  explicit SockAddr(const sockaddr_in6& s);
  explicit SockAddr(const sockaddr_un& s);
  explicit SockAddr(const sockaddr_storage& s);
  explicit SockAddr(const in_addr& a);
  explicit SockAddr(const in6_addr& a);
  SockAddr(const IPAddress& a, int port);
  // "10.0.0.1", "10.0.0.1:500", "[fe80::1]:500", "unix:///path" or a path;
  // every text gives a valid address.
  explicit SockAddr(const std::string& text);

  bool isValid() const { return addressFamily() != 0; }
  uint16_t addressFamily() const { return ss_.ss_family; }
  void clear();
  sockaddr* getSA() { return reinterpret_cast<sockaddr*>(&ss_); }
  const sockaddr* getSA() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  // The length system calls expect; for an abstract AF_UNIX name it counts
  // no terminator.
  uint32_t getSAlen() const;

  IPAddress getIP() const;
  uint16_t getPort() const;
  SockAddr& setPort(int port);
  uint32_t getScopeId() const;
  SockAddr& setScopeId(unsigned id);

  // Replace the address and keep the port; flow information and scope id are cleared.
  SockAddr& operator=(const IPAddress& a);
  SockAddr& operator=(const std::string& text);
  bool convertIPv4InIPv6(unsigned family);

  bool copyTo(sockaddr_in& out) const;
  bool copyTo(sockaddr_in6& out) const;
  bool copyTo(sockaddr_un& out) const;
  bool copyTo(sockaddr_storage& out) const;

  bool operator==(const sockaddr* sa) const;
  // Byte-wise over the whole storage: family, then port, then address.
  bool operator<(const SockAddr& o) const;

  std::string toString() const;

 private:
  void assignBytes(const void* src, size_t len);

  sockaddr_storage ss_;
};

std::ostream& operator<<(std::ostream& os, const SockAddr& s);

class IPUtils {
 public:
  IPUtils() = delete;

  // From the first five characters: '.' gives 2, ':' gives 10, else 0.
  static uint16_t addressFamily(const std::string& text);
  // The number after the last '/', read with std::stol; 32 or 128 without
  // one. Throws std::invalid_argument when no digits follow the '/' and
  // std::out_of_range beyond a long. A number that is negative or exceeds
  // 32 bits gives 0xffffffff, which no prefix accepts.
  static uint32_t prefixLengthFromCidr(const std::string& text);
  static uint32_t prefixLengthFromNetmask(const std::string& text);
  static bool isCidr(const std::string& text);
  static std::string plainAddr(const std::string& text);
  static bool makeNetmask(unsigned short family, unsigned short len, IPAddress& out);
  // 4a:06:6a followed by the last three bytes of the address.
  static MACAddress QVLMAC(const IPAddress& a);
  static const char* addrFamStr(unsigned family);
};

const char* addrFamStr(unsigned family);

extern "C" {
char* sockaddr_to_str(const sockaddr* sa, char* buf, size_t size);
char* macaddr_to_str(const void* mac, char* buf, size_t size);
int iputils_mac_to_str(char* buf, const unsigned char* mac);
// 1 when `text` is a MAC address; otherwise 0, with six zero bytes written.
int iputils_str_to_mac(unsigned char* mac, const char* text);
int iputils_qvlmac(unsigned char* mac, const in_addr* addr);
int str_to_sockaddr_storage(const char* text, sockaddr_storage* out);
int str_to_sockaddr_in6(const char* text, sockaddr_in6* out);
int compare_sockaddr(const sockaddr* a, const sockaddr* b);
int compare_sockaddr_ip(const sockaddr* a, const sockaddr* b);
int sockaddr_len(const sockaddr* sa);
int is_sockaddr_hit(const sockaddr* sa);
uint16_t get_sockaddr_port(const sockaddr* sa);
int set_sockaddr_port(sockaddr* sa, int port);
}

inline constexpr IPAddress IPAddress::zero4{AF_INET, Raw{}};
inline constexpr IPAddress IPAddress::zero6{AF_INET6, Raw{}};
inline constexpr IPAddress IPAddress::loop4{AF_INET, Raw{{127, 0, 0, 1}}};
inline constexpr IPAddress IPAddress::loop6{AF_INET6, Raw{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr IPAddress IPAddress::INVALID_ADDRESS{};

inline constexpr IPCidr IPCidr::zero4{IPAddress::zero4, 0};
inline constexpr IPCidr IPCidr::zero6{IPAddress::zero6, 0};
inline constexpr IPCidr IPCidr::cidr128_1{IPAddress{AF_INET, IPAddress::Raw{{128}}}, 1};
inline constexpr IPCidr IPCidr::hit_net{IPAddress{AF_INET6, IPAddress::Raw{{0x20, 0x01, 0x00, 0x10}}}, 28};
inline constexpr IPCidr IPCidr::invalid{};

inline constexpr MACAddress MACAddress::ZERO{};
inline constexpr MACAddress MACAddress::BROADCAST{0xff, 0};
