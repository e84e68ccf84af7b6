// HIP packets laid out with the daemon's packet structures are what
// Wireshark's HIP dissector expects: each type with its parameters, written
// to a capture file as UDP on the HIP port and read back by tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "HipTestData.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "hip/hip_funcs.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace {

using velomar::test::run;
using velomar::test::TempDir;

// Both ends' HITs come from this text form, and the test derives nothing from them but header
// fields and puzzle input.
in6_addr hitHipPacketTshark(const char* text) {
  return velomar::test::testHit(text);
}

// Lays a packet out with the header and parameter structures.
class Builder {
 public:
  // buf_ and len_ are initialised before this body runs, so header fields not set here stay zero.
  // hdr_len counts 8-byte units without the first one: the 40-byte HIP header alone gives 40 / 8 -
  // 1 = 4.
  Builder(uint8_t type, const in6_addr& sender, const in6_addr& receiver, uint16_t control = 0) {
    hiphdr* h = hdr();
    h->nxt_hdr = HIP_NXT_HDR_NONE;
    h->packet_type = type;
    h->ver_res = HIP_VER_RES;
    h->control = htons(control);
    h->hit_sndr = sender;
    h->hit_rcvr = receiver;
    h->hdr_len = HIP_HDR_SIZE / 8 - 1;
  }
  // Appends one parameter and returns a pointer into buf_ for the caller to fill. The length field
  // holds the value's size without padding, while len_ moves on by the padded size: under HIP's
  // rule a value of 20 bytes takes 24, with its 4-byte head. HIP wants parameters in ascending
  // order of type number, so callers must add them in that order.
  template <typename T = tlv_head>
  T* add(uint16_t type, uint16_t length) {
    auto* t = reinterpret_cast<tlv_head*>(buf_ + len_);
    t->type = htons(type);
    t->length = htons(length);
    len_ += tlv_length_to_parameter_length(length);
    // Refreshed on each add, so the header matches the contents whenever the packet is read. It
    // relies on len_ being a multiple of 8.
    hdr()->hdr_len = static_cast<uint8_t>(len_ / 8 - 1);
    return reinterpret_cast<T*>(t);
  }
  // A parameter whose value is `n` bytes of `fill`.
  void filled(uint16_t type, uint16_t n, uint8_t fill) {
    tlv_head* t = add(type, n);
    std::memset(reinterpret_cast<uint8_t*>(t) + sizeof(tlv_head), fill, n);
  }
  void signature(uint16_t type) {
    // One algorithm byte, then 128 bytes, the size of a signature by a 1024-bit RSA key. The bytes
    // are filler, as the test checks layout only.
    auto* s = add<tlv_hip_sig>(type, 1 + 128);
    s->algorithm = HI_ALG_RSA;
    std::memset(s->signature, 0x3c, 128);
  }
  // 20 bytes is the size of a SHA-1 digest.
  void hmac(uint16_t type) { filled(type, 20, 0x4d); }
  void esp_info(uint32_t spi) {
    auto* e = add<tlv_esp_info>(PARAM_ESP_INFO, 12);
    e->keymat_index = htons(0);
    // An old SPI of zero beside a new one announces an SPI that replaces none.
    e->old_spi = 0;
    e->new_spi = htonl(spi);
  }
  // Computed from buf_ on every call, so a copied Builder refers to its own bytes. Pointers
  // returned by add still refer to the Builder they came from.
  hiphdr* hdr() { return reinterpret_cast<hiphdr*>(buf_); }
  const uint8_t* data() const { return buf_; }
  int length() const { return len_; }

 private:
  // 2048 bytes is the longest packet an 8-bit hdr_len can state: (255 + 1) * 8. The zero fill
  // supplies padding and reserved fields, and the alignment suits the structures laid over it.
  alignas(8) uint8_t buf_[2048] = {};
  int len_ = HIP_HDR_SIZE;
};

// Network byte order, for the IP and UDP headers; the capture file's own fields use put32le.
void put16HipPacketTshark(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void put32le(std::string& s, uint32_t v) {
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(v >> (8 * k)));
}

// One raw IPv4 datagram: UDP from and to the HIP port, four zero bytes,
// then the HIP packet.
std::string datagramHipPacketTshark(const Builder& b) {
  // A UDP length includes its own 8-byte header. For an I1 of 40 bytes it is 8 + 4 + 40 = 52, and
  // the IP total length becomes 72.
  const int udp_len = 8 + HIP_UDP_ZERO_BYTES + b.length();
  std::string ip;
  // Version 4 and a header of five 32-bit words, so the 20 bytes used below hold only without IP
  // options.
  ip.push_back(0x45);
  ip.push_back(0);
  put16HipPacketTshark(ip, static_cast<uint16_t>(20 + udp_len));
  put16HipPacketTshark(ip, 1);
  put16HipPacketTshark(ip, 0);
  ip.push_back(64);
  ip.push_back(17);
  // The checksum field must be zero while the header is summed; bytes 10 and 11 are filled in
  // afterwards.
  put16HipPacketTshark(ip, 0);
  const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {192, 0, 2, 2};
  ip.append(reinterpret_cast<const char*>(src), 4);
  ip.append(reinterpret_cast<const char*>(dst), 4);
  // Adds the header's ten 16-bit words, folds the carries back in and stores the complement. For
  // the 72-byte I1 datagram the sum is 0x2095d, which folds to 0x095d + 2 = 0x095f, so the
  // checksum is 0xf6a0.
  uint32_t sum = 0;
  for (size_t k = 0; k < 20; k += 2)
    sum += (static_cast<uint8_t>(ip[k]) << 8) | static_cast<uint8_t>(ip[k + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t check = static_cast<uint16_t>(~sum);
  ip[10] = static_cast<char>(check >> 8);
  ip[11] = static_cast<char>(check);
  put16HipPacketTshark(ip, 10500);
  put16HipPacketTshark(ip, 10500);
  put16HipPacketTshark(ip, static_cast<uint16_t>(udp_len));
  // Over IPv4 a zero UDP checksum means that none was computed.
  put16HipPacketTshark(ip, 0);
  // The zeros stand where UDP-encapsulated ESP has its SPI, which is how HIP is told apart from
  // ESP on a shared port.
  ip.append(HIP_UDP_ZERO_BYTES, '\0');
  ip.append(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.length()));
  return ip;
}

// A classic capture file with raw IP frames.
std::string pcap(const std::vector<std::string>& frames) {
  std::string f;
  // The magic number also tells the reader the byte order: written low byte first it is d4 c3 b2
  // a1, so all later fields must be little-endian too.
  put32le(f, 0xa1b2c3d4);
  // Format version 2.4, as two little-endian 16-bit numbers.
  f.push_back(2), f.push_back(0), f.push_back(4), f.push_back(0);
  put32le(f, 0);
  put32le(f, 0);
  // The snapshot length, which no frame here comes near.
  put32le(f, 65535);
  put32le(f, 101);  // raw IP
  uint32_t second = 1'700'000'000;
  for (const auto& frame : frames) {
    put32le(f, second++);
    put32le(f, 0);
    // Captured length and original length are equal, so tshark does not take the frame as cut
    // short.
    put32le(f, static_cast<uint32_t>(frame.size()));
    put32le(f, static_cast<uint32_t>(frame.size()));
    f += frame;
  }
  return f;
}

// What one packet must show, with the parameters in the order they were added. Entries are matched
// to packets by index.
struct Expected {
  uint8_t type;
  std::vector<uint16_t> params;
};

// Builds one packet of each type, runs them through the daemon's own parser, then compares
// tshark's fields with the same expectations. The packets and expected vectors must be filled in
// the same order, since both checks pair them by position.
TEST(HipPacketFormat, TsharkDissectsEveryPacketTypeCleanly) {
  set_g_state(HIP_STATE_STARTED);
  const in6_addr a = hitHipPacketTshark("2001:10::a"), b = hitHipPacketTshark("2001:10::b");
  EVP_PKEY* key = velomar::test::testRsaKey();
  ASSERT_NE(key, nullptr);
  // HOST_ID's length depends on the encoded key's size, so that is needed before the parameter is
  // added; the later call must return the same number.
  const int key_len = khi_hi_input(key, nullptr);
  ASSERT_GT(key_len, 0);

  std::vector<Builder> packets;
  std::vector<Expected> expected;

  packets.emplace_back(HIP_I1, a, b);
  expected.push_back({HIP_I1, {}});

  Builder r1(HIP_R1, b, in6_addr{});
  // Four reserved bytes and a 64-bit big-endian counter. Index 7 is its lowest byte, so the
  // counter reads 3.
  auto* counter = r1.add<tlv_r1_counter>(PARAM_R1_COUNTER, 12);
  counter->r1_gen_counter[7] = 3;
  auto* pz = r1.add<tlv_puzzle>(PARAM_PUZZLE, 12);
  // Eight bits of the hash must match, so the solver needs about 2^8 = 256 tries on average, which
  // keeps the test quick.
  pz->k = 8;
  // The lifetime is an exponent: 2^(39 - 32) = 128 seconds.
  pz->lifetime = 39;
  pz->opaque = htons(0x0102);
  for (int k = 0; k < 8; ++k) pz->i[k] = static_cast<uint8_t>(0x10 + k);
  // One group byte and two length bytes precede the 192-byte public value. pub_len is a big-endian
  // pair of bytes, 0 * 256 + 192.
  auto* dh = r1.add<tlv_diffie_hellman>(PARAM_DIFFIE_HELLMAN, 3 + 192);
  dh->group_id = 3;
  dh->pub_len[0] = 0;
  dh->pub_len[1] = 192;
  std::memset(dh->pub, 0x77, 192);
  // The structure declares a single transform_id, so further suites are reached by indexing from
  // it. Two ids of 2 bytes make the length 4; the I2 picks one and has length 2.
  auto* ht = r1.add<tlv_hip_transform>(PARAM_HIP_TRANSFORM, 4);
  (&ht->transform_id)[0] = htons(1);
  (&ht->transform_id)[1] = htons(3);
  // The 8 fixed bytes are two 16-bit lengths and the 4-byte key header of flags, protocol and
  // algorithm. hi_length counts that key header and the key, hence 4 + key_len.
  auto* hi = r1.add<tlv_host_id>(PARAM_HOST_ID, static_cast<uint16_t>(8 + key_len));
  hi->hi_length = htons(static_cast<uint16_t>(4 + key_len));
  hi->di_type_length = 0;
  hi->flags = htons(HOST_ID_FLAGS);
  hi->protocol = HOST_ID_PROTOCOL;
  hi->algorithm = HI_ALG_RSA;
  ASSERT_EQ(khi_hi_input(key, reinterpret_cast<unsigned char*>(hi + 1)), key_len);
  auto* et = r1.add<tlv_esp_transform>(PARAM_ESP_TRANSFORM, 6);
  (&et->suite_id)[0] = htons(1);
  (&et->suite_id)[1] = htons(2);
  r1.signature(PARAM_HIP_SIGNATURE_2);
  expected.push_back({HIP_R1,
                      {PARAM_R1_COUNTER, PARAM_PUZZLE, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                       PARAM_HOST_ID, PARAM_ESP_TRANSFORM, PARAM_HIP_SIGNATURE_2}});

  // The I2 answers the R1's puzzle with a J the solver found.
  hip_puzzle puzzle{};
  // Copies the parameter's value without its type and length, starting at k, to give the solver
  // the puzzle exactly as the packet carries it.
  std::memcpy(&puzzle, &pz->k, sizeof puzzle);
  uint64_t j = 0;
  // The initiator's HIT goes before the responder's, here and in validate_solution; both calls
  // need the same order to hash the same input.
  ASSERT_EQ(solve_puzzle(&puzzle, &j, &a, &b), 0);
  Builder i2(HIP_I2, a, b);
  i2.esp_info(0x1000);
  auto* sol = i2.add<tlv_solution>(PARAM_SOLUTION, 20);
  sol->k = pz->k;
  sol->reserved = pz->lifetime;
  sol->opaque = pz->opaque;
  std::memcpy(sol->i, pz->i, 8);
  std::memcpy(sol->j, &j, 8);
  auto* dh2 = i2.add<tlv_diffie_hellman>(PARAM_DIFFIE_HELLMAN, 3 + 192);
  dh2->group_id = 3;
  dh2->pub_len[1] = 192;
  std::memset(dh2->pub, 0x66, 192);
  auto* ht2 = i2.add<tlv_hip_transform>(PARAM_HIP_TRANSFORM, 2);
  ht2->transform_id = htons(1);
  // Four reserved bytes, a 16-byte IV and 32 bytes of data; the fill covers the last two, 48
  // bytes.
  auto* enc = i2.add<tlv_encrypted>(PARAM_ENCRYPTED, 4 + 16 + 32);
  std::memset(enc->iv_and_data, 0x55, 48);
  auto* et2 = i2.add<tlv_esp_transform>(PARAM_ESP_TRANSFORM, 4);
  et2->suite_id = htons(1);
  i2.hmac(PARAM_HMAC);
  i2.signature(PARAM_HIP_SIGNATURE);
  expected.push_back({HIP_I2,
                      {PARAM_ESP_INFO, PARAM_SOLUTION, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                       PARAM_ENCRYPTED, PARAM_ESP_TRANSFORM, PARAM_HMAC, PARAM_HIP_SIGNATURE}});
  // Reads the solution back out of the finished packet, so the check covers the fields as laid out
  // and not just the solver's result.
  const hip_solution answer = *reinterpret_cast<const hip_solution*>(&sol->k);
  EXPECT_EQ(validate_solution(&puzzle, &answer, &a, &b, j), 0);

  Builder r2(HIP_R2, b, a);
  r2.esp_info(0x2000);
  r2.hmac(PARAM_HMAC_2);
  r2.signature(PARAM_HIP_SIGNATURE);
  expected.push_back({HIP_R2, {PARAM_ESP_INFO, PARAM_HMAC_2, PARAM_HIP_SIGNATURE}});

  Builder update(HIP_UPDATE, a, b);
  update.esp_info(0x3000);
  // 28 bytes are 4 of type, length and flag fields, 4 of lifetime and a 20-byte body.
  // locator_length counts 4-byte words, so 5 stands for the body's SPI and 16-byte address.
  auto* loc = update.add<tlv_locator>(PARAM_LOCATOR, 28);
  loc->locator1[0].traffic_type = 0;
  loc->locator1[0].locator_type = 1;
  loc->locator1[0].locator_length = 5;
  loc->locator1[0].flags = LOCATOR_PREFERRED;
  loc->locator1[0].locator_lifetime = htonl(600);
  const uint32_t spi = htonl(0x3000);
  std::memcpy(loc->locator1[0].locator_body, &spi, 4);
  in6_addr mapped{};
  // The locator has room for an IPv6 address only, so IPv4 goes in mapped form: ten zero bytes, ff
  // ff, then c0 00 02 01.
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &mapped);
  std::memcpy(loc->locator1[0].locator_body + 4, &mapped, 16);
  update.add<tlv_seq>(PARAM_SEQ, 4)->update_id = htonl(7);
  update.add<tlv_ack>(PARAM_ACK, 4)->peer_update_id = htonl(6);
  update.hmac(PARAM_HMAC);
  update.signature(PARAM_HIP_SIGNATURE);
  // This type sorts after the signature, which does not cover it, so it has to be added last.
  update.filled(PARAM_ECHO_REQUEST_NOSIG, 4, 0x21);
  expected.push_back({HIP_UPDATE,
                      {PARAM_ESP_INFO, PARAM_LOCATOR, PARAM_SEQ, PARAM_ACK, PARAM_HMAC, PARAM_HIP_SIGNATURE,
                       PARAM_ECHO_REQUEST_NOSIG}});

  Builder notify(HIP_NOTIFY, a, b);
  notify.add<tlv_notify>(PARAM_NOTIFY, 4)->notify_type = htons(NOTIFY_KEEPALIVE);
  notify.signature(PARAM_HIP_SIGNATURE);
  expected.push_back({HIP_NOTIFY, {PARAM_NOTIFY, PARAM_HIP_SIGNATURE}});

  Builder close(HIP_CLOSE, a, b);
  close.filled(PARAM_ECHO_REQUEST, 4, 0x42);
  close.hmac(PARAM_HMAC);
  close.signature(PARAM_HIP_SIGNATURE);
  expected.push_back({HIP_CLOSE, {PARAM_ECHO_REQUEST, PARAM_HMAC, PARAM_HIP_SIGNATURE}});

  Builder close_ack(HIP_CLOSE_ACK, b, a);
  // The same fill as the CLOSE's request, because an echo response returns the request's bytes
  // unchanged.
  close_ack.filled(PARAM_ECHO_RESPONSE, 4, 0x42);
  close_ack.hmac(PARAM_HMAC);
  close_ack.signature(PARAM_HIP_SIGNATURE);
  expected.push_back({HIP_CLOSE_ACK, {PARAM_ECHO_RESPONSE, PARAM_HMAC, PARAM_HIP_SIGNATURE}});

  // Copied only now that they are complete, in the order of the expected entries; the I1 is
  // already at index 0.
  packets.push_back(r1);
  packets.push_back(i2);
  packets.push_back(r2);
  packets.push_back(update);
  packets.push_back(notify);
  packets.push_back(close);
  packets.push_back(close_ack);
  EVP_PKEY_free(key);

  // Our own receiver takes every packet whole first.
  std::vector<std::string> frames;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  for (size_t n = 0; n < packets.size(); ++n) {
    const hiphdr* h = nullptr;
    ASSERT_EQ(hip_parse_hdr(packets[n].data(), packets[n].length(), reinterpret_cast<sockaddr*>(&src),
                            reinterpret_cast<sockaddr*>(&src), &h),
              0)
        << n;
    // A null t starts the walk. The loop ends both at the last parameter and at a bad one, so the
    // malformed flag is checked apart from the list.
    std::vector<uint16_t> seen;
    const tlv_head* t = nullptr;
    bool malformed = false;
    while (hip_next_tlv(h, &t, "test", &malformed)) seen.push_back(tlv_type(t));
    EXPECT_FALSE(malformed) << n;
    EXPECT_EQ(seen, expected[n].params) << n;
    frames.push_back(datagramHipPacketTshark(packets[n]));
  }

  TempDir dir("hipcap");
  const std::string file = dir.write("hip.pcap", pcap(frames));
  // tshark is a test dependency (tools/install-deps.sh): missing, this fails.
  const auto result = run({"tshark", "-n",
                           "-r",     file,
                           "-T",     "fields",
                           "-E",     "separator=|",
                           "-E",     "occurrence=a",
                           "-E",     "aggregator=,",
                           "-e",     "hip.packet_type",
                           "-e",     "hip.type",
                           "-e",     "_ws.malformed",
                           "-e",     "_ws.expert.severity"});
  ASSERT_TRUE(result.ok()) << result.exitCode << " " << result.err;
  std::istringstream lines(result.out);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    // Stops before expected is read past its end; too few lines are caught by the count after the
    // loop.
    ASSERT_LT(n, expected.size()) << line;
    std::vector<std::string> fields;
    std::istringstream split(line);
    std::string field;
    while (std::getline(split, field, '|')) fields.push_back(field);
    // Splitting with getline drops an empty last field: a clean I1 line "1|||" yields three
    // strings. Padding to four makes the severity field an empty string.
    fields.resize(4);
    EXPECT_EQ(fields[0], std::to_string(expected[n].type)) << line;
    std::string types;
    for (uint16_t t : expected[n].params) types += (types.empty() ? "" : ",") + std::to_string(t);
    EXPECT_EQ(fields[1], types) << line;
    EXPECT_EQ(fields[2], "") << "malformed: " << line;
    // Expert info of any severity fills this field, so even a mild remark by the dissector fails
    // the test.
    EXPECT_EQ(fields[3], "") << "expert info: " << line;
    ++n;
  }
  EXPECT_EQ(n, expected.size());
  set_g_state(HIP_STATE_NONE);
}

}  // namespace
