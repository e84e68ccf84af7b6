// Log-line texts, lock wrappers and small helpers of the daemon.
#include "util/hip_util_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"

namespace {

// Covers the plain form and the one with a port. IPv6 gets brackets only together with a port,
// where the colons would otherwise run into it. A null pointer and a foreign family give a text as
// well, so a log call needs no check of its own first.
TEST(HipUtilText, Addresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(10500);
  inet_pton(AF_INET, "192.0.2.9", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(53);
  inet_pton(AF_INET6, "2001:10::1", &v6.sin6_addr);
  // Only the family is set. AF_UNIX has the value 1, which is the number in the expected text, and
  // no port is added even in the form that has one.
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  const struct {
    const sockaddr* sa;
    const char* plain;
    const char* withPort;
  } cases[] = {
      {reinterpret_cast<sockaddr*>(&v4), "192.0.2.9", "192.0.2.9:10500"},
      {reinterpret_cast<sockaddr*>(&v6), "2001:10::1", "[2001:10::1]:53"},
      {reinterpret_cast<sockaddr*>(&other), "(unknown AF=1)", "(unknown AF=1)"},
      {nullptr, "(null)", "(null)"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(logaddr(c.sa), c.plain);
    EXPECT_STREQ(logaddrp(c.sa), c.withPort);
  }
  // One static buffer each: the next call overwrites it.
  const char* first = logaddr(reinterpret_cast<sockaddr*>(&v4));
  // The result is dropped on purpose: the call is made for its effect on the text `first` points
  // to. Code that needs two addresses from logaddr in one log line has to copy the first.
  logaddr(reinterpret_cast<sockaddr*>(&v6));
  EXPECT_STREQ(first, "2001:10::1");
}

// The numbers next to the known ones are tried too: 5 follows the base exchange and 20 follows
// CLOSE_ACK. 0x111 is named like 17, its low byte, and 0x100 like 0.
TEST(HipUtilText, PacketTypes) {
  const struct {
    unsigned type;
    const char* name;
  } cases[] = {{1, "HIP_I1"},  {2, "HIP_R1"},     {3, "HIP_I2"},     {4, "HIP_R2"},     {16, "UPDATE"},
               {17, "NOTIFY"}, {0x111, "NOTIFY"}, {18, "CLOSE"},     {19, "CLOSE_ACK"}, {0, "UNKNOWN"},
               {5, "UNKNOWN"}, {20, "UNKNOWN"},   {0x100, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(hip_packet_type_name(c.type), c.name) << c.type;
}

TEST(HipUtilText, ParameterTypes) {
  const struct {
    uint16_t type;
    const char* name;
  } cases[] = {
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
      {4098, "Unknown TLV 4098"},
      {5000, "Unknown TLV 5000"},
      {61505, "HMAC"},
      {61569, "HMAC_2"},
      {61633, "HIP_SIGNATURE_2"},
      {61697, "HIP_SIGNATURE"},
      {62565, "ESP_INFO_NOSIG"},
      {63425, "ECHO_RESPONSE_NOSIG"},
      {63661, "ECHO_REQUEST_NOSIG"},
      {1, "Unknown TLV 1"},
      {65535, "Unknown TLV 65535"},
  };
  // The function takes the type as it stands in a packet, in network byte order, hence htons. The
  // number in "Unknown TLV 5000" is in host order again.
  for (const auto& c : cases) EXPECT_STREQ(tlv_type_name(htons(c.type)), c.name) << c.type;
}

TEST(HipUtilText, NotifyCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {1, "Unsupported critcial parameter type"},
      {28, "Authentication (HMAC) failed"},
      {16386, "Keep-alive"},
      {-3, "Unknown notify code: -3\n"},
  };
  char text[64];
  for (const auto& c : cases) {
    // Compares addresses, not texts: the function returns the caller's own buffer, which lets it
    // be used directly as a log argument.
    EXPECT_EQ(notify_code_to_str(c.code, text, sizeof text), text);
    EXPECT_STREQ(text, c.text);
  }
  // Eight bytes hold seven characters and the terminating zero, so a long text is cut and still
  // ends properly.
  char small[8];
  notify_code_to_str(24, small, sizeof small);
  EXPECT_STREQ(small, "Authent");
}

// Takes the lock twice on purpose, to see the errors: the analysis would
// refuse the second lock.
void lockTwiceAndBack(qvl::RwLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  // Fatal, because the refusals below mean something only while this thread is the writer. The
  // labels differ between the calls so that the test can tell which one logged which line.
  ASSERT_EQ(qvl_pthread_wr_lock(&lock, "sadb"), 0);
  // A second lock by the owning writer is refused, not a hang.
  EXPECT_EQ(qvl_pthread_wr_lock(&lock, "sadb"), EDEADLK);
  EXPECT_EQ(qvl_pthread_rd_lock(&lock, "dcache"), EDEADLK);
  // One unlock is enough, since the two refused calls took nothing. The read lock that follows
  // would fail if the writer still held it.
  EXPECT_EQ(qvl_pthread_wr_unlock(&lock, "sadb"), 0);
  EXPECT_EQ(qvl_pthread_rd_lock(&lock, "x"), 0);
  EXPECT_EQ(qvl_pthread_rd_unlock(&lock, "x"), 0);
  // The lock's own methods pair with the separate write and read unlock functions as well.
  EXPECT_EQ(lock.wrlock(), 0);
  EXPECT_EQ(pthread_rwlock_wrunlock(&lock), 0);
  EXPECT_EQ(lock.rdlock(), 0);
  EXPECT_EQ(pthread_rwlock_rdunlock(&lock), 0);
}

TEST(HipUtilLocks, ErrorsAreLoggedWithTheLabel) {
  GlobalCapture capture;
  {
    // The inner block destroys the lock before the lines are counted, so the total of two also
    // covers anything logged at its end.
    qvl::RwLock lock;
    lockTwiceAndBack(lock);
  }
  EXPECT_EQ(countPrefix(capture.lines, "sadb: pthread_rwlock_wrlock(): EDEADLK [QVL locking bug]"), 1);
  EXPECT_EQ(countPrefix(capture.lines, "dcache: pthread_rwlock_rdlock(): EDEADLK [QVL locking bug]"), 1);
  // Just the two refusals: the calls that succeed must log nothing.
  EXPECT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].level, QVL_LOGLEVEL_ERROR);
}

TEST(HipUtilNumbers, RandomIntStaysInRange) {
  // A range of one value is allowed and gives that value.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(random_int(5, 5), 5);
  // Both bounds belong to the range. With six possible values drawn evenly, missing one end in
  // 2,000 draws has a chance of (5/6)^2000, far too small to make the test flaky.
  bool low = false, high = false;
  for (int i = 0; i < 2000; ++i) {
    const long v = random_int(-2, 3);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 3);
    low |= v == -2;
    high |= v == 3;
  }
  EXPECT_TRUE(low && high);
}

TEST(HipUtilNumbers, ParameterLengthAndHitHash) {
  // Length of the contents, then of the whole parameter: four bytes of type and length are added
  // and the sum is rounded up to a multiple of 8. So 12 + 4 = 16 stays 16, while 13 + 4 = 17
  // becomes 24.
  const int cases[][2] = {{1, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 24}, {20, 24}, {21, 32}};
  for (const auto& c : cases) EXPECT_EQ(tlv_length_to_parameter_length(c[0]), c[1]) << c[0];
  in6_addr hit{};
  inet_pton(AF_INET6, "2001:10:0:1::2001:10:0:1", &hit);
  EXPECT_EQ(hash_hit_u64(&hit), 0u);
  hit.s6_addr[15] ^= 0x80;
  EXPECT_NE(hash_hit_u64(&hit), 0u);
  // A null pointer gives 0 and no crash. As the lines above show, an address can give 0 too, so
  // the value cannot serve as a sign for "no address".
  EXPECT_EQ(hash_hit_u64(nullptr), 0u);
}

TEST(HipUtilNumbers, KeepaliveOffsetGoesToTheHigherHit) {
  // HCNF is shared by the whole process, so the value is put back at the end. The checks between
  // are EXPECTs, which do not return early and skip that.
  const uint32_t saved = HCNF.msl;
  HCNF.msl = 5;
  in6_addr low{}, high{};
  inet_pton(AF_INET6, "2001:10::1", &low);
  inet_pton(AF_INET6, "2001:10::2", &high);
  // The answer is for the first argument. Two ends that each pass their own HIT first get 10 and
  // 0, so their keep-alives do not fall together; equal HITs get 0.
  EXPECT_EQ(adjust_keepalive_interval(&high, &low), 10);
  EXPECT_EQ(adjust_keepalive_interval(&low, &high), 0);
  EXPECT_EQ(adjust_keepalive_interval(&low, &low), 0);
  HCNF.msl = saved;
}

// Fills a node that the caller left uninitialised, so the clearing comes first. `name_len` is
// taken from the argument and not from the stored copy, so a name has to fit into `node.name`.
void identity(_hi_node& node, const char* name, const char* hit, const char* addr, const char* lsi) {
  std::memset(&node, 0, sizeof node);
  std::snprintf(node.name, sizeof node.name, "%s", name);
  node.name_len = static_cast<int32_t>(std::strlen(name));
  inet_pton(AF_INET6, hit, &node.hit);
  auto* a = reinterpret_cast<sockaddr_in*>(&node.addrs.addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(10500);
  inet_pton(AF_INET, addr, &a->sin_addr);
  inet_pton(AF_INET, lsi, &node.lsi);
}

TEST(HipUtilAssocLine, NamesBothEnds) {
  GlobalCapture capture;
  _hi_node local, peer;
  identity(local, "", "2001:10::1", "192.0.2.1", "1.0.0.1");
  // Only the part after the '#' is expected in the line; "plain" further down, without one,
  // appears whole.
  identity(peer, "site#gw-1", "2001:10::2", "192.0.2.2", "1.0.0.2");
  _hip_assoc assoc;
  assoc.hi = &local;
  assoc.peer_hi = &peer;
  log_hipa_fromto_(QVL_LOGLEVEL_ERROR, "HIP_I2 accepted", &assoc, true, true);
  log_hipa_fromto_(QVL_LOGLEVEL_ERROR, "only the peer", &assoc, false, true);
  // Before the exchange picks our address.
  std::memset(&local.addrs.addr, 0, sizeof local.addrs.addr);
  // With the address zeroed the line says "(none)", not an unknown family 0.
  log_hipa_fromto_(QVL_LOGLEVEL_ERROR, "Base exchange initiated", &assoc, true, false);
  std::snprintf(peer.name, sizeof peer.name, "plain");
  // The from part is still asked for below; it is left out because there is no node to describe.
  assoc.hi = nullptr;  // no local copy: no from part
  log_hipa_fromto_(QVL_LOGLEVEL_ERROR, "no local", &assoc, true, true);
  log_hipa_fromto_(QVL_LOGLEVEL_ERROR, "nothing", nullptr, true, true);
  // Detached before `assoc` is destroyed, so that its destruction cannot act on two nodes that
  // live on the stack.
  assoc.hi = nullptr;
  assoc.peer_hi = nullptr;
  // Five calls, four lines: the one with a null association logs nothing.
  ASSERT_EQ(capture.lines.size(), 4u);
  EXPECT_EQ(
      capture.lines[0].content,
      "HIP_I2 accepted from  2001:10::1 / 192.0.2.1:10500 / 1.0.0.1 to gw-1  2001:10::2 / 192.0.2.2:10500 / "
      "1.0.0.2");
  EXPECT_EQ(capture.lines[1].content, "only the peer to gw-1  2001:10::2 / 192.0.2.2:10500 / 1.0.0.2");
  EXPECT_EQ(capture.lines[2].content, "Base exchange initiated from  2001:10::1 / (none) / 1.0.0.1");
  EXPECT_EQ(capture.lines[3].content, "no local to plain  2001:10::2 / 192.0.2.2:10500 / 1.0.0.2");
}

TEST(HipUtilHex, TraceDumpOnlyWhenTraceIsOn) {
  GlobalCapture capture;
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
  // The dump depends on the level of the logger's input side, so the test switches that and sets
  // INFO again before it checks the lines.
  BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_INFO);
  print_hex(bytes, sizeof bytes);
  EXPECT_TRUE(capture.lines.empty());
  BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
  print_hex(bytes, sizeof bytes);
  // 600 bytes need 1,200 digits and 149 blanks between groups of four bytes, well over the 1,024
  // characters the dump may have.
  std::vector<uint8_t> big(600, 0xab);
  print_hex(big.data(), big.size());
  BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_INFO);
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].content, "deadbeef 0102");
  // The dump is cut at 1,024 characters, and the line then at 599 with the
  // dump's full length.
  const std::string& cut = capture.lines[1].content;
  // The closing note takes 15 of the 599 characters, which leaves 584 of the dump. Its number is
  // the length of the dump's text, not the 600 bytes passed in.
  EXPECT_EQ(cut.size(), 599u);
  EXPECT_EQ(cut.substr(cut.size() - 15), "...(1024 bytes)");
  EXPECT_EQ(cut.substr(0, 9), "abababab ");
}

}  // namespace
