/*
 * Turns addresses, protocol numbers, raw bytes and whole associations into log text, reports
 * failed read-write lock calls, and supplies small numeric helpers. Number-to-name lookups go
 * through one template that scans constant tables, and each caller supplies its own fallback on a
 * miss. Texts returned without a caller's buffer are either constants or sit in per-thread storage
 * that the next call of the same function overwrites. The hex dump, the lock reports and the
 * association line ask the logger first whether the level is wanted, so formatting costs nothing
 * when it is not.
 */
#include "util/hip_util_log.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "pktbuf.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

constexpr const char* kUtilLogFile = "util/hip_util";

// One row of a lookup table; `code` is in host byte order, so wire values are swapped before a
// search.
struct Name {
  unsigned code;
  const char* text;
};

constexpr Name kPacketTypes[] = {
    {1, "HIP_I1"},  {2, "HIP_R1"},  {3, "HIP_I2"}, {4, "HIP_R2"},
    {16, "UPDATE"}, {17, "NOTIFY"}, {18, "CLOSE"}, {19, "CLOSE_ACK"},
};

// PATH_MTU (4098) and QVL_REASON (5000) have no name in log lines.
constexpr Name kTlvTypes[] = {
    {65, "ESP_INFO"},
    {128, "R1_COUNTER"},
    {193, "LOCATOR"},
    {257, "PUZZLE"},
    {321, "SOLUTION"},
    {385, "SEQ"},
    {449, "ACK"},
    {513, "DIFFIE_HELLMAN"},
    {577, "HIP_TRANSFORM"},
    {641, "ENCRYPTED"},
    {705, "HOST_ID"},
    {832, "NOTIFY"},
    {897, "ECHO_REQUEST"},
    {961, "ECHO_RESPONSE"},
    {4095, "ESP_TRANSFORM"},
    {4096, "QVL_UAUTH_TOKEN"},
    {61505, "HMAC"},
    {61569, "HMAC_2"},
    {61633, "HIP_SIGNATURE_2"},
    {61697, "HIP_SIGNATURE"},
    {62565, "ESP_INFO_NOSIG"},
    {63425, "ECHO_RESPONSE_NOSIG"},
    {63661, "ECHO_REQUEST_NOSIG"},
};

constexpr Name kNotifyCodes[] = {
    {1, "Unsupported critcial parameter type"},
    {7, "Invalid syntax"},
    {14, "No acceptable DH group ID proposed"},
    {15, "Invalid DH group ID chosen"},
    {16, "No acceptable HIP Transform was proposed"},
    {17, "Invalid HIP Transform chosen"},
    {18, "No acceptable ESP Transform was proposed"},
    {19, "Invalid ESP Transform chosen"},
    {24, "Authentication (signature) failed"},
    {26, "Checksum failed"},
    {28, "Authentication (HMAC) failed"},
    {32, "Failed to decrypt the ENCRYPTED TLV"},
    {40, "HI does not validate HIT"},
    {42, "Blocked by policy"},
    {44, "Server busy -- please retry"},
    {46, "Unsupported locator type"},
    {16384, "I2 received but queued for later processing"},
    {16386, "Keep-alive"},
};

// Linear scan that returns the first match, so the tables need no sorting. The array reference
// lets N be deduced, and a miss gives nullptr so that each caller picks its own fallback text.
template <size_t N>
const char* find_util_log(const Name (&table)[N], unsigned code) {
  for (const Name& n : table) {
    if (n.code == code) return n.text;
  }
  return nullptr;
}

// Names the two codes a wrapper expects, EINVAL and the one passed as `second`; another code, such
// as EAGAIN from a read lock, prints as "UNKNOWN error". `wrapper` is the caller's __func__, so
// the line is logged under the wrapper and not under this helper.
void logLockError(const char* wrapper, const char* call, int err, int second, const char* secondName,
                  const char* label) {
  if (!logger_wouldSend(QVL_LOGLEVEL_ERROR, kUtilLogFile, __LINE__)) return;
  const char* what = err == EINVAL ? "EINVAL" : err == second ? secondName : "UNKNOWN error";
  logger_log(QVL_LOGLEVEL_ERROR, kUtilLogFile, wrapper, "%s: %s(): %s [QVL locking bug]",
             label ? label : "(null)", call, what);
}

}  // namespace

const char* logaddr(const sockaddr* address) {
  // 46 bytes hold the longest IPv6 text with its terminator. The buffer is separate from the one
  // in logaddrp, so one result of each can stand in the same log line.
  static thread_local char text[46];
  if (!address) {
    std::snprintf(text, sizeof text, "(null)");
  } else if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else {
    std::snprintf(text, sizeof text, "(unknown AF=%u)", static_cast<unsigned>(address->sa_family));
  }
  return text;
}

const char* logaddrp(const sockaddr* address) {
  static thread_local char text[54];
  return sockaddr_to_str(address, text, sizeof text);
}

const char* hip_packet_type_name(unsigned type) {
  // Only the low byte counts: 0x101 is looked up as 1 and gives "HIP_I1".
  const char* name = find_util_log(kPacketTypes, type & 0xff);
  return name ? name : "UNKNOWN";
}

const char* tlv_type_name(uint16_t type) {
  // The table is in host order: the wire bytes 00 41 become 65 and give "ESP_INFO".
  const unsigned host = ntohs(type);
  if (const char* name = find_util_log(kTlvTypes, host)) return name;
  // Only unknown types use this buffer; known ones return constant text that stays valid for good.
  static thread_local char text[32];
  std::snprintf(text, sizeof text, "Unknown TLV %u", host);
  return text;
}

char* notify_code_to_str(int code, char* text, size_t size) {
  if (!text || size == 0) return text;
  // A negative code skips the search, since the cast would turn it into a large unsigned number.
  // It is then printed with its sign by the fallback, whose text, unlike the table's, ends in a
  // newline.
  const char* name = code >= 0 ? find_util_log(kNotifyCodes, static_cast<unsigned>(code)) : nullptr;
  if (name) {
    std::snprintf(text, size, "%s", name);
  } else {
    std::snprintf(text, size, "Unknown notify code: %d\n", code);
  }
  return text;
}

// Writes bytes as hex in groups of four, so 01 to 06 gives "01020304 0506". Null data logs an
// empty line.
void print_hex(const void* data, size_t length) {
  if (!logger_wouldSend(QVL_LOGLEVEL_TRACE, kUtilLogFile, __LINE__)) return;
  constexpr size_t kMax = 1024;
  char text[kMax + 1];
  size_t used = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  bool cut = false;
  for (size_t i = 0; i < length && p; ++i) {
    // Two digits, plus a space after each fourth byte unless it is the last one, so the text never
    // ends in a blank.
    const size_t need = 2 + ((i % 4 == 3 && i + 1 < length) ? 1 : 0);
    // Three characters stay reserved for "...". Each full group takes 9, so 113 groups use 1017
    // and two more bytes reach 1021: longer input is cut after 454 bytes.
    if (used + need > kMax - 3) {
      cut = true;
      break;
    }
    used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "%02x", p[i]));
    if (need == 3) text[used++] = ' ';
  }
  if (cut) used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "..."));
  text[used] = '\0';
  logger_log(QVL_LOGLEVEL_TRACE, kUtilLogFile, "print_hex", "%s", text);
}

int qvl_pthread_rd_lock(qvl::RwLock* lock, const char* label) {
  const int rc = lock->rdlock();
  // The result is passed on after logging, so the caller must still test it: a nonzero code means
  // the lock is not held.
  if (rc) logLockError(__func__, "pthread_rwlock_rdlock", rc, EDEADLK, "EDEADLK", label);
  return rc;
}

int qvl_pthread_wr_lock(qvl::RwLock* lock, const char* label) {
  const int rc = lock->wrlock();
  if (rc) logLockError(__func__, "pthread_rwlock_wrlock", rc, EDEADLK, "EDEADLK", label);
  return rc;
}

int qvl_pthread_rd_unlock(qvl::RwLock* lock, const char* label) {
  const int rc = lock->rdunlock();
  // Both unlock wrappers report pthread_rwlock_unlock, because pthread has a single unlock call
  // for readers and writers.
  if (rc) logLockError(__func__, "pthread_rwlock_unlock", rc, EPERM, "EPERM", label);
  return rc;
}

int qvl_pthread_wr_unlock(qvl::RwLock* lock, const char* label) {
  const int rc = lock->wrunlock();
  if (rc) logLockError(__func__, "pthread_rwlock_unlock", rc, EPERM, "EPERM", label);
  return rc;
}

// Same release as qvl_pthread_rd_unlock but without a log line; the caller sees a failure only in
// the returned code.
int pthread_rwlock_rdunlock(qvl::RwLock* lock) {
  return lock->rdunlock();
}

int pthread_rwlock_wrunlock(qvl::RwLock* lock) {
  return lock->wrunlock();
}

// Maps a random 64-bit magnitude into the range by remainder. For 5 to 9 the span is 5, and a
// magnitude of 12 gives 5 + 2 = 7. `low` must not be above `high`.
long random_int(long low, long high) {
  int64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  // The magnitude as unsigned: the most negative value has no signed one.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const uint64_t span = static_cast<uint64_t>(high - low) + 1;
  return low + static_cast<long>(magnitude % span);
}

// Adds the 4-byte type and length header and rounds up to a multiple of 8. A length of 4 gives 4 -
// 7 + 11 = 8, and a length of 5 gives 5 - 0 + 11 = 16.
int tlv_length_to_parameter_length(int length) {
  return length - (length + 3) % 8 + 11;
}

// XORs the two 8-byte halves, copied with memcpy so that the address needs no 8-byte alignment.
// The value depends on the host's byte order, so it suits use within one machine. Null gives 0, as
// does a HIT whose halves are equal.
uint64_t hash_hit_u64(const in6_addr* hit) {
  if (!hit) return 0;
  uint64_t a, b;
  std::memcpy(&a, hit->s6_addr, 8);
  std::memcpy(&b, hit->s6_addr + 8, 8);
  return a ^ b;
}

int adjust_keepalive_interval(const in6_addr* local_hit, const in6_addr* peer_hit) {
  // Comparing the raw bytes gives both ends the same order, so with different HITs exactly one
  // side gets the offset. Equal HITs give 0.
  return std::memcmp(local_hit, peer_hit, sizeof(in6_addr)) > 0 ? static_cast<int>(2 * HCNF.msl) : 0;
}

namespace {

// " <from|to> <name >HIT / address / LSI" of one identity at logstr + p.
size_t identityPart(char* logstr, size_t size, size_t p, const char* word, const _hi_node* node) {
  // The name may fill its array without a terminator, so its length is bounded here and the later
  // search and print use that length.
  const size_t nameLen = strnlen(node->name, sizeof node->name);
  const char* name = node->name;
  const char* hash = static_cast<const char*>(std::memchr(name, '#', nameLen));
  // Only what follows the first '#' is shown: "ab#cd" has length 5, and 5 - 3 leaves the two
  // characters "cd".
  const char* shown = hash ? hash + 1 : name;
  const int shownLen = static_cast<int>(nameLen - static_cast<size_t>(shown - name));
  char hit[INET6_ADDRSTRLEN];
  char addr[54];
  char lsi[INET_ADDRSTRLEN];
  inet_ntop(AF_INET6, &node->hit, hit, sizeof hit);
  // Our own identity has no address until the exchange picks one.
  const auto* where = reinterpret_cast<const sockaddr*>(&node->addrs.addr);
  if (where->sa_family == AF_UNSPEC)
    std::snprintf(addr, sizeof addr, "(none)");
  else
    sockaddr_to_str(where, addr, sizeof addr);
  inet_ntop(AF_INET, &node->lsi, lsi, sizeof lsi);
  // The prefix is the shown name and one space, or empty without a name.
  char prefix[HI_NAME_MAX + 2];
  std::snprintf(prefix, sizeof prefix, "%.*s%s", shownLen, shown, nameLen ? " " : "");
  // snprintf returns the length the text wanted, not what was written, so a cut piece yields an
  // offset at or past `size`. The caller checks for that before using the offset again.
  const int n = std::snprintf(logstr + p, size - p, " %s %s %s / %s / %s", word, prefix, hit, addr, lsi);
  return p + static_cast<size_t>(n > 0 ? n : 0);
}

}  // namespace

void log_hipa_fromto_(qvl_loglevel level, const char* message, const _hip_assoc* association, bool from,
                      bool to) {
  if (!association || !logger_wouldSend(level, kUtilLogFile, __LINE__)) return;
  char logstr[1280];
  const int n = std::snprintf(logstr, sizeof logstr, "%s", message ? message : "");
  size_t p = static_cast<size_t>(n > 0 ? n : 0);
  // The offset must lie inside logstr before each append, as `size - p` would otherwise wrap to a
  // huge size. The message and both identities therefore have to fit in 1280 bytes together.
  PKTBUF_ASSERT(kUtilLogFile, p < sizeof(logstr));
  if (from && association->hi) {
    p = identityPart(logstr, sizeof logstr, p, "from", association->hi);
    PKTBUF_ASSERT(kUtilLogFile, p < sizeof(logstr));
  }
  if (to && association->peer_hi) {
    p = identityPart(logstr, sizeof logstr, p, "to", association->peer_hi);
    PKTBUF_ASSERT(kUtilLogFile, p < sizeof(logstr));
  }
  // The text goes through "%s", so a percent sign in the message or in a name is not taken as a
  // format.
  logger_log(level, kUtilLogFile, "log_hipa_fromto_", "%s", logstr);
}
