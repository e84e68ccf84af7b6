/*
 * Wraps the system resolver and locates the headers inside raw IP packets. Forward lookups run
 * through resolve, which shows each result to a callback while the result list is still alive, so
 * whoever needs an address later must copy it. The extern "C" functions adapt their arguments and
 * forward to the C++ ones, except that the address-to-text conversion lives in the flat function
 * and AddrToStr calls it. PacketParts is separate from all this: its constructor does the locating
 * once, and users then read the pointers.
 */
#include "vantor-common/qvl-basic/net/NetworkUtils.h"

#include <netdb.h>

#include <cstring>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace NetworkUtils {

namespace {

// The function-local static is created on first use, so logging does not depend on the order in
// which static objects are initialised.
auto& logSource() {
  static auto src = BasicLog::make_logsource_instance("basiclib");
  return src;
}

// Runs getaddrinfo for a host without a service; `visit` sees each result.
int resolve(const char* host, int flags, const std::function<void(const addrinfo&)>& visit) {
  // Zeroed hints ask for any family and any socket type, so the same address may come back several
  // times.
  addrinfo hints{};
  hints.ai_flags = flags;
  addrinfo* results = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &results);
  if (rc != 0) return rc;
  // The results are freed right after this loop; a pointer kept by `visit` would dangle.
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) visit(*ai);
  freeaddrinfo(results);
  return 0;
}

constexpr int kProtoICMP = 1;
constexpr int kProtoTCP = 6;
constexpr int kProtoUDP = 17;
constexpr int kProtoRaw = 255;
constexpr size_t kMinIPv4Header = 20;
constexpr size_t kICMPDataOffset = 8 + 20;
constexpr size_t kTCPHeader = 20;
constexpr size_t kUDPHeader = 8;

}  // namespace

int StrToAddr(const std::string& text, sockaddr* out) {
  if (text.empty()) return 0;
  bool copied = false;
  // AI_NUMERICHOST makes getaddrinfo refuse host names, so this call does not wait for a name
  // server.
  int rc = resolve(text.c_str(), AI_NUMERICHOST, [&](const addrinfo& ai) {
    // Only the first result is stored. With a null `out` the call merely checks whether the text
    // is a numeric address.
    if (copied || out == nullptr) return;
    std::memcpy(out, ai.ai_addr, ai.ai_addrlen);
    copied = true;
  });
  if (rc != 0) {
    auto& src = logSource();
    QVL_LOG(src.get(), QVL_LOGLEVEL_WARN, "NetworkUtils::StrToAddr failed")
        .add("query", text)
        .add("rc", rc)
        .add("msg", gai_strerror(rc));
  }
  return rc;
}

std::string AddrToStr(sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (network_utils_addr_to_str(sa, buf, sizeof buf) != 0) return std::string();
  return std::string(buf);
}

// The callback runs before this returns, and its pointer is good only during the call. An empty
// name returns 0 without calling it, so 0 alone does not prove that an address was seen.
int LookupName(const std::string& name, std::function<void(const sockaddr*)> cb) {
  if (name.empty()) return 0;
  return resolve(name.c_str(), 0, [&](const addrinfo& ai) {
    if (cb) cb(ai.ai_addr);
  });
}

bool dns_resolve(std::vector<sockaddr_storage*>& out, const QVSTR& name) {
  out.clear();
  if (name.is_empty()) return false;
  int rc = resolve(name.ptr(), 0, [&](const addrinfo& ai) {
    if (ai.ai_family == AF_INET && ai.ai_addrlen == sizeof(sockaddr_in)) {
      // Only the family and the address are copied into the zeroed storage; port, flow information
      // and scope id stay zero.
      auto* ss = new sockaddr_storage{};
      auto* in = reinterpret_cast<sockaddr_in*>(ss);
      in->sin_family = AF_INET;
      in->sin_addr = reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr;
      out.push_back(ss);
    } else if (ai.ai_family == AF_INET6 && ai.ai_addrlen == sizeof(sockaddr_in6)) {
      auto* ss = new sockaddr_storage{};
      auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr;
      out.push_back(ss);
    }
  });
  if (rc != 0) {
    auto& src = logSource();
    QVL_LOG(src.get(), QVL_LOGLEVEL_WARN, "dns resolution failed").add("query", name.ptr());
    return false;
  }
  // True means the resolver succeeded; the list can still be empty if no result was IPv4 or IPv6,
  // which is why network_utils_dns_resolve tests both.
  return true;
}

PacketParts::PacketParts(char* bytes, int len) : packet(bytes), length(len) {
  // Tested before the null check, so null bytes with a length of zero give a plain empty view, and
  // only a positive length without bytes counts as an assertion failure.
  if (len < 1) {
    packet = nullptr;
    length = 0;
    return;
  }
  if (bytes == nullptr) {
    length = 0;
    invokeAssertFailure(__FILE__, __LINE__, "packet bytes missing");
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  // The first byte holds the version in its high half and, for IPv4, the header length in 32-bit
  // words in its low half: 0x45 means version 4 and 5 * 4 = 20 bytes.
  switch (b[0] >> 4) {
    case 4: {
      // The header length comes from the sender: a short one is refused
      // here rather than asserted on, or any sender could stop the process.
      size_t headerLength = static_cast<size_t>(b[0] & 0x0F) * 4;
      if (headerLength < kMinIPv4Header) return;
      ipv4Header = bytes;
      ipv4Payload = at(headerLength);
      // The protocol is byte 9, so the fixed header must be present before it is read. A shorter
      // packet keeps ipv4Header, but its payload pointer is null.
      if (static_cast<size_t>(length) < kMinIPv4Header) return;
      switch (b[9]) {
        case kProtoICMP:
          icmpHeader = at(headerLength);
          icmpData = at(headerLength + kICMPDataOffset);
          break;
        case kProtoTCP:
          tcpHeader = at(headerLength);
          tcpPayload = at(headerLength + kTCPHeader);
          break;
        case kProtoUDP:
          udpHeader = at(headerLength);
          // With a 20-byte IPv4 header, udpHeader is at offset 20 and udpPayload at 28. A datagram
          // of exactly 28 bytes has no data, and at() then yields null.
          udpPayload = at(headerLength + kUDPHeader);
          break;
        case kProtoRaw:
          rawPayload = at(headerLength);
          break;
        default:
          break;
      }
      break;
    }
    case 6:
      // Only the start is recorded for IPv6; the transport pointers stay null.
      ipv6Header = bytes;
      break;
    default:
      break;
  }
}

char* PacketParts::at(size_t offset) const {
  // Offsets are checked before a pointer is formed, so none ever points
  // past the buffer.
  return offset < static_cast<size_t>(length) ? packet + offset : nullptr;
}

}  // namespace NetworkUtils

extern "C" {

int network_utils_str_to_addr(const char* text, sockaddr* out) {
  return NetworkUtils::StrToAddr(text == nullptr ? std::string() : std::string(text), out);
}

int network_utils_addr_to_str(const sockaddr* sa, char* buf, int size) {
  // The copy holds a whole storage, so an address of a family the copy does
  // not know is never read past its caller's structure.
  SockAddr copy(sa);
  // A negative size is passed on as 0, since converting it to the unsigned socklen_t would claim a
  // huge buffer.
  return getnameinfo(copy.getSA(), copy.getSAlen(), buf, size < 0 ? 0 : static_cast<socklen_t>(size), nullptr,
                     0, NI_NUMERICHOST);
}

int network_utils_lookup(const char* name, void (*cb)(const sockaddr*, void*), void* user) {
  return NetworkUtils::LookupName(name == nullptr ? std::string() : std::string(name),
                                  [cb, user](const sockaddr* sa) {
                                    if (cb != nullptr) cb(sa, user);
                                  });
}

int network_utils_dns_resolve(sockaddr_storage* out, const char* name) {
  // Cleared up front, so each failure path leaves zeros behind. A null `out` just asks whether the
  // name resolves.
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  std::vector<sockaddr_storage*> list;
  bool ok = NetworkUtils::dns_resolve(list, name);
  int found = ok && !list.empty() ? 1 : 0;
  // The copy must come before clear_vector, which frees the storages that dns_resolve allocated.
  if (found && out != nullptr) std::memcpy(out, list.front(), sizeof *out);
  clear_vector(list);
  return found;
}
}
