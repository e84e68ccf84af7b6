// ESP in UDP: round trips for every cipher and HMAC code, packet sizes and
// padding, known answers built independently with EVP, sequence numbers
// and their wrap, the anti-replay window, refusals that read nothing outside
// the packet, and the packet-buffer wrappers with their counters.
#include "usermode/hip_esp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EspReference.h"
#include "SadbFixture.h"
#include "pktbuf.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

struct Pairing {
  uint32_t e_type;
  uint32_t a_type;
  const char* name;
};

constexpr Pairing kPairings[] = {
    {11, 3, "null + HMAC-SHA1"},
    {11, 5, "null + HMAC-SHA256"},
    {12, 3, "AES-CBC + HMAC-SHA1"},
    {12, 5, "AES-CBC + HMAC-SHA256"},
    {13, 3, "AES-CBC deflate + SHA1"},
    {13, 5, "AES-CBC deflate + SHA256"},
    {20, 251, "AES-GCM"},
    {21, 251, "AES-GCM deflate"},
};

// A frame whose bytes differ from position to position; `random` ones do
// not compress.
Bytes makeFrameHipEsp(size_t n, bool random = false, uint32_t seed = 1) {
  Bytes f(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    f[i] = random ? static_cast<uint8_t>(x >> 16) : static_cast<uint8_t>(i % 61);
  }
  return f;
}

// hip_esp_encrypt into a buffer of `room` bytes; the packet, or empty with
// *rc set on failure.
Bytes sealLocked(EspSa& sa, const Bytes& frame, int* rc = nullptr, int room = PKTBUF_DATA_SIZE)
    REQUIRES(sa.e.lock) {
  std::vector<uint8_t> out(static_cast<size_t>(room));
  int len = room;
  const int r = hip_esp_encrypt(frame.data(), static_cast<int>(frame.size()), out.data(), &len, &sa.e);
  if (rc) *rc = r;
  if (r != 0) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

Bytes seal(EspSa& sa, const Bytes& frame, int* rc = nullptr, int room = PKTBUF_DATA_SIZE) {
  qvl::ScopedLock lock(sa.e.lock);
  return sealLocked(sa, frame, rc, room);
}

// The packet with a given sequence number (high word `hi`, low word `lo`).
Bytes sealAt(EspSa& sa, uint32_t hi, uint32_t lo, const Bytes& frame) {
  qvl::ScopedLock lock(sa.e.lock);
  sa.e.seq_hi = hi;
  sa.e.sequence = lo - 1;
  return sealLocked(sa, frame);
}

struct Opened {
  int rc = -1;
  int offset = -1;
  Bytes frame;
};

// hip_esp_decrypt on a copy of the packet in an allocation of exactly its
// size, into `room` bytes: any read outside either is an ASan report.
Opened open(EspSa& sa, const Bytes& pkt, int room = PKTBUF_DATA_SIZE) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[pkt.size() ? pkt.size() : 1]);
  if (!pkt.empty()) std::memcpy(exact.get(), pkt.data(), pkt.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(room)]);
  Opened o;
  int len = room;
  qvl::ScopedLock lock(sa.e.lock);
  o.rc = hip_esp_decrypt(exact.get(), static_cast<int>(pkt.size()), out.get(), &o.offset, &len, &sa.e);
  if (o.rc == 0) o.frame.assign(out.get() + o.offset, out.get() + o.offset + len);
  return o;
}

bool loggedHipEsp(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const CapturedLine& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// A null SA has no lock to hold, which the wrappers' REQUIRES(sa->lock)
// cannot say; this says it for the calls that check their null answer.
void noLockWithoutSa(const sadb_entry* sa) ASSERT_CAPABILITY(sa->lock) {
  ASSERT_EQ(sa, nullptr);
}

// The sender's and the receiver's copy of one SA.
struct SaPair {
  EspSa tx;
  EspSa rx;
  explicit SaPair(const Pairing& p) : tx(p.e_type, p.a_type), rx(p.e_type, p.a_type) {
    rx.e.direction = SADB_DIRECTION_IN;
  }
};

// ---- classification ---------------------------------------------------------

TEST(EspFormat, FirstWordTellsThePayloadKind) {
  struct Case {
    Bytes payload;
    esp_udp_kind kind;
  } cases[] = {
      {{0, 0, 0, 0, 1, 2, 3, 4}, ESP_UDP_HIP},
      {{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}, ESP_UDP_ICMP_ERR},
      {{0x10, 0, 0xab, 0xcd, 0, 0, 0, 1}, ESP_UDP_ESP},
      {{0, 0, 0, 1, 0, 0, 0, 0}, ESP_UDP_ESP},
      {{0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0}, ESP_UDP_ESP},
      {{0, 0, 0, 0, 1, 2, 3}, ESP_UDP_TOO_SHORT},
      {{}, ESP_UDP_TOO_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    Bytes exact = c.payload;
    EXPECT_EQ(esp_udp_payload_kind(exact.data(), static_cast<int>(exact.size())), c.kind);
  }
}

TEST(EspFormat, CipherOfEachCode) {
  struct Case {
    uint32_t e_type;
    int nid;
  } cases[] = {{11, NID_undef},       {12, NID_aes_256_cbc}, {13, NID_aes_256_cbc},
               {20, NID_aes_256_gcm}, {21, NID_aes_256_gcm}, {99, NID_aes_256_cbc}};
  GlobalCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e_type);
    EXPECT_EQ(EVP_CIPHER_get_nid(get_esp_cipher(c.e_type)), c.nid);
  }
  EXPECT_TRUE(loggedHipEsp(capture.lines, "Invalid e_type 99"));
}

// ---- round trips, sizes, padding ---------------------------------------------

TEST(EspRoundTrip, EveryCodeAndFrameSize) {
  const size_t sizes[] = {0, 1, 13, 14, 60, 100, 1400, 1514, 9000};
  for (const Pairing& p : kPairings) {
    SaPair sa(p);
    for (size_t n : sizes) {
      for (bool random : {false, true}) {
        SCOPED_TRACE(std::string(p.name) + " frame " + std::to_string(n) + (random ? " random" : ""));
        const Bytes frame = makeFrameHipEsp(n, random, static_cast<uint32_t>(n));
        int rc = -1;
        const Bytes pkt = seal(sa.tx, frame, &rc);
        ASSERT_EQ(rc, 0);
        if (!isDeflate(p.e_type)) {
          // Header, IV, padded plaintext, tag or ICV.
          const size_t padded = pkt.size() - 8 - ivLen(p.e_type) - (isGcm(p.e_type) ? 16 : 12);
          EXPECT_EQ(padded % blockOf(p.e_type), 0u);
          EXPECT_GE(padded, n + 3);
          EXPECT_LE(padded, n + 2 + blockOf(p.e_type));
          EXPECT_EQ(static_cast<int>(pkt.size()), esp_packet_length(&sa.tx.e, static_cast<int>(n)));
        }
        const Opened o = open(sa.rx, pkt);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.offset, ESP_DECRYPT_OFFSET);
        EXPECT_EQ(o.frame, frame);
      }
    }
    // Compression pays on a repetitive frame.
    if (isDeflate(p.e_type)) {
      EXPECT_LT(seal(sa.tx, makeFrameHipEsp(1400)).size(), 400u);
    }
  }
}

// A worker that answers checks each packet under the inbound SA's key and
// seals the answer under the outbound SA's, one after the other: each
// packet is checked and sealed under its own SA's key, whichever came
// before it.
TEST(EspRoundTrip, AnswersAlternateTheTwoDirectionsKeys) {
  for (const Pairing& p : {kPairings[2], kPairings[3]}) {
    SCOPED_TRACE(p.name);
    SaPair in(p), out(p);
    for (EspSa* sa : {&out.tx, &out.rx}) sa->akey[0] ^= 0xff;
    // Numbers the inbound SA has not seen: only the key can refuse them.
    sadbWrite(&sadb_entry::sequence, &out.tx.e, 100);
    for (uint32_t i = 0; i < 4; ++i) {
      const Bytes frame = makeFrameHipEsp(98, true, i + 1);
      const Opened request = open(in.rx, seal(in.tx, frame));
      ASSERT_EQ(request.rc, 0);
      EXPECT_EQ(request.frame, frame);
      const Bytes answer = seal(out.tx, frame);
      EXPECT_EQ(open(out.rx, answer).frame, frame);
      GlobalCapture capture;
      EXPECT_EQ(open(in.rx, answer).rc, -1) << "an answer checked under the inbound SA's key";
      EXPECT_TRUE(loggedHipEsp(capture.lines, "auth err: auth failure"));
    }
  }
}

TEST(EspRoundTrip, PacketSizesAndPadding) {
  struct Case {
    uint32_t e_type, a_type;
    size_t frame;
    size_t packet;
    int pad;
  } cases[] = {
      {12, 3, 100, 148, 10},                     // 100 + 10 + 2 = 112; 8 + 16 + 112 + 12
      {12, 5, 100, 148, 10},                     // HMAC-SHA256 is cut to 12 bytes too
      {20, 251, 10, 60, 12},                     // GCM pads to 12: 8 + 12 + 24 + 16
      {12, 3, 14, 68, 16},                       // 14 + 2 fills a block: a whole block of padding
      {20, 251, 0, 48, 10},  {11, 3, 2, 28, 4},  // null cipher pads to 4
      {11, 5, 3, 28, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.e_type) + "/" + std::to_string(c.a_type) + " frame " +
                 std::to_string(c.frame));
    EspSa sa(c.e_type, c.a_type);
    const Bytes frame = makeFrameHipEsp(c.frame);
    const Bytes pkt = seal(sa, frame);
    ASSERT_EQ(pkt.size(), c.packet);
    const Bytes plain = referenceOpen(c.e_type, sa.eKey(), sa.aKey(), pkt);
    ASSERT_EQ(plain.size(), c.frame + c.pad + 2);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.frame), frame);
    for (int i = 0; i < c.pad; ++i) EXPECT_EQ(plain[c.frame + i], i + 1);
    EXPECT_EQ(plain[c.frame + c.pad], c.pad);
    EXPECT_EQ(plain[c.frame + c.pad + 1], 0);  // next header
  }
}

// ---- known answers --------------------------------------------------------------

// The daemon's packets equal those EVP builds from the same key, IV and
// frame; CBC draws its IV at random, so the expected packet takes the one
// the daemon sent. Two SAs with different keys take turns, two packets
// each, so state kept between packets shows.
TEST(EspKnownAnswer, EncryptMatchesEvp) {
  const Pairing cases[] = {{12, 3, "AES-256-CBC + HMAC-SHA1-96"},
                           {12, 5, "AES-256-CBC + HMAC-SHA256-96"},
                           {13, 5, "AES-256-CBC deflate + HMAC-SHA256-96"},
                           {20, 251, "AES-256-GCM"},
                           {21, 251, "AES-256-GCM deflate"},
                           {11, 3, "null + HMAC-SHA1-96"}};
  for (const Pairing& p : cases) {
    SCOPED_TRACE(p.name);
    EspSa a(p.e_type, p.a_type, 0x2a2b2c2d), b(p.e_type, p.a_type, 0x3a3b3c3d);
    b.ekey[31] ^= 0x55;
    b.akey[0] ^= 0x55;
    for (EspSa* sa : {&a, &b}) {
      if (isGcm(p.e_type)) {
        // The counter's value before the first packet.
        BIGNUM* start = nullptr;
        ASSERT_GT(BN_hex2bn(&start, "0102030405060708090a0b0c"), 0);
        sadbWrite(&sadb_entry::gcm_iv_counter, &sa->e, start);
      }
    }
    for (uint32_t seq = 1; seq <= 2; ++seq) {
      for (EspSa* sa : {&a, &b}) {
        const Bytes frame = makeFrameHipEsp(60 + seq, false, seq);
        const Bytes pkt = seal(*sa, frame);
        ASSERT_GT(pkt.size(), 24u);
        Bytes iv;
        if (isGcm(p.e_type)) {
          iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, static_cast<uint8_t>(12 + seq)};
        } else {
          iv.assign(pkt.begin() + 8, pkt.begin() + 8 + ivLen(p.e_type));
        }
        const Bytes payload = isDeflate(p.e_type) ? deflate9(frame) : frame;
        const Bytes expected = referenceSeal(p.e_type, p.a_type, sa->e.spi, seq, iv, sa->eKey(), sa->aKey(),
                                             withTrailer(payload, blockOf(p.e_type)));
        EXPECT_EQ(pkt, expected) << "packet " << seq << (sa == &b ? " of the second SA" : "");
      }
    }
  }
}

TEST(EspKnownAnswer, DecryptAcceptsEvpPackets) {
  const Pairing cases[] = {{12, 3, "AES-256-CBC + HMAC-SHA1-96"},
                           {12, 5, "AES-256-CBC + HMAC-SHA256-96"},
                           {13, 3, "AES-256-CBC deflate + HMAC-SHA1-96"},
                           {20, 251, "AES-256-GCM"},
                           {21, 251, "AES-256-GCM deflate"},
                           {11, 5, "null + HMAC-SHA256-96"}};
  for (const Pairing& p : cases) {
    SCOPED_TRACE(p.name);
    EspSa a(p.e_type, p.a_type, 0x51525354), b(p.e_type, p.a_type, 0x61626364);
    b.ekey[0] ^= 0x33;
    b.akey[3] ^= 0x33;
    for (uint32_t seq : {7u, 9u, 8u}) {
      for (EspSa* rx : {&a, &b}) {
        const Bytes frame = makeFrameHipEsp(1400, false, seq);
        Bytes iv(static_cast<size_t>(ivLen(p.e_type)));
        for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xc0 + i + seq);
        const Bytes payload = isDeflate(p.e_type) ? deflate9(frame) : frame;
        const Bytes pkt = referenceSeal(p.e_type, p.a_type, rx->e.spi, seq, iv, rx->eKey(), rx->aKey(),
                                        withTrailer(payload, blockOf(p.e_type)));
        const Opened o = open(*rx, pkt);
        ASSERT_EQ(o.rc, 0) << "seq " << seq;
        EXPECT_EQ(o.frame, frame);
      }
    }
    EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &a.e), 9u);
    EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &b.e), 9u);
  }
}

// ---- counters: sequence numbers and the GCM IV ----------------------------------

TEST(EspSequence, NumbersStartAtOneAndSkipZeroOnWrap) {
  EspSa sa(12, 5);
  const Bytes frame = makeFrameHipEsp(20);
  auto wireSeq = [](const Bytes& pkt) {
    return (uint32_t{pkt[4]} << 24) | (pkt[5] << 16) | (pkt[6] << 8) | pkt[7];
  };
  EXPECT_EQ(wireSeq(seal(sa, frame)), 1u);
  EXPECT_EQ(wireSeq(seal(sa, frame)), 2u);
  sadbWrite(&sadb_entry::sequence, &sa.e, 0xFFFFFFFE);
  EXPECT_EQ(wireSeq(seal(sa, frame)), 0xFFFFFFFFu);
  EXPECT_EQ(sadbRead(&sadb_entry::seq_hi, &sa.e), 0u);
  EXPECT_EQ(wireSeq(seal(sa, frame)), 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::seq_hi, &sa.e), 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::sequence, &sa.e), 1u);
}

TEST(EspSequence, GcmIvCountsOnFromARandomStartAndWrapsAt96Bits) {
  EspSa a(20, 251), b(20, 251);
  const Bytes frame = makeFrameHipEsp(40);
  const Bytes a1 = seal(a, frame), a2 = seal(a, frame), b1 = seal(b, frame);
  const Bytes iv_a1(a1.begin() + 8, a1.begin() + 20), iv_a2(a2.begin() + 8, a2.begin() + 20),
      iv_b1(b1.begin() + 8, b1.begin() + 20);
  EXPECT_NE(iv_a1, iv_b1);  // each SA starts at its own random number
  BIGNUM* x = BN_bin2bn(iv_a1.data(), 12, nullptr);
  BIGNUM* y = BN_bin2bn(iv_a2.data(), 12, nullptr);
  ASSERT_TRUE(BN_add_word(x, 1));
  BN_mask_bits(x, 96);
  EXPECT_EQ(BN_cmp(x, y), 0);
  BN_free(x);
  BN_free(y);

  BIGNUM* top = nullptr;
  ASSERT_GT(BN_hex2bn(&top, "ffffffffffffffffffffffff"), 0);
  {
    qvl::ScopedLock lock(a.e.lock);
    BN_free(a.e.gcm_iv_counter);
    a.e.gcm_iv_counter = top;
  }
  const Bytes w1 = seal(a, frame), w2 = seal(a, frame);
  EXPECT_EQ(Bytes(w1.begin() + 8, w1.begin() + 20), Bytes(12, 0));
  Bytes one(12, 0);
  one[11] = 1;
  EXPECT_EQ(Bytes(w2.begin() + 8, w2.begin() + 20), one);
  // The receiver follows across the wrap.
  EspSa rx(20, 251);
  EXPECT_EQ(open(rx, w1).frame, frame);
  EXPECT_EQ(open(rx, w2).frame, frame);
}

// ---- the anti-replay window --------------------------------------------------------

struct ReplayStep {
  uint32_t hi, lo;  // the packet's 64-bit number
  bool corrupt;     // one ICV (or tag) byte flipped
  bool accepted;
  uint64_t highest;  // the window's top afterwards
  uint64_t lost;
  const char* log = nullptr;  // a line the refusal logs
};

struct ReplayCase {
  const char* name;
  uint64_t start;  // highest number accepted before the first step (0: none)
  std::vector<ReplayStep> steps;
};

constexpr uint64_t k32 = uint64_t{1} << 32;

TEST(EspReplay, WindowOfNineHundredSixty) {
  const std::vector<ReplayCase> cases = {
      {"in order", 0, {{0, 1, false, true, 1, 0}, {0, 2, false, true, 2, 0}, {0, 3, false, true, 3, 0}}},
      {"duplicate",
       0,
       {{0, 1, false, true, 1, 0},
        {0, 2, false, true, 2, 0},
        {0, 2, false, false, 2, 0, "duplicate sequence number detected: 2 SPI=0x1000abcd"},
        {0, 1, false, false, 2, 0, "duplicate sequence number detected: 1"}}},
      {"duplicate refused before its ICV is checked",
       0,
       {{0, 1, false, true, 1, 0}, {0, 1, true, false, 1, 0, "duplicate sequence number detected: 1"}}},
      {"late inside the window",
       0,
       {{0, 1, false, true, 1, 0},
        {0, 5, false, true, 5, 3},
        {0, 3, false, true, 5, 2},
        {0, 3, false, false, 5, 2, "duplicate"},
        {0, 4, false, true, 5, 1}}},
      {"far ahead, then the window's oldest number and one behind it",
       0,
       {{0, 1, false, true, 1, 0},
        {0, 1001, false, true, 1001, 999},
        {0, 42, false, true, 1001, 998},
        {0, 41, false, false, 1001, 998, "far outside the anti-replay window"},
        {0, 1, false, false, 1001, 998, "far outside the anti-replay window"}}},
      {"a jump of sixteen words clears the slot it reuses",
       0,
       {{0, 4, false, true, 4, 3},
        {0, 5, false, true, 5, 3},
        {0, 1029, false, true, 1029, 1026},
        {0, 1028, false, true, 1029, 1025}}},
      {"bad ICV leaves the window unchanged",
       0,
       {{0, 1, false, true, 1, 0},
        {0, 3, true, false, 1, 0},
        {0, 3, false, true, 3, 1},
        {0, 2, true, false, 3, 1},
        {0, 2, false, true, 3, 0}}},
      {"low word wraps",
       0xFFFFFFF0,
       {{0, 0xFFFFFFFF, false, true, 0xFFFFFFFF, 14},
        {1, 1, false, true, k32 + 1, 15},
        {0, 0xFFFFFFFE, false, true, k32 + 1, 14},
        {0, 0xFFFFFFFF, false, false, k32 + 1, 14, "duplicate"},
        {1, 2, false, true, k32 + 2, 14}}},
      {"an old high word's number is no new one",
       k32 + 100,
       {{0, 0xF0000000, false, false, k32 + 100, 0, "far outside the anti-replay window"},
        {0, 0xFFFFFD00, false, true, k32 + 100, 0}}},
      {"a fresh SA takes no number half the space ahead",
       0,
       {{0, 0xFFFFFFF0, false, false, 0, 0, "far outside the anti-replay window"},
        {0, 1, false, true, 1, 0}}},
      {"past the last high word there is no next one",
       0xFFFFFFFFFFFFFF00,
       {{0, 0x10, false, false, 0xFFFFFFFFFFFFFF00, 0, "far outside the anti-replay window"},
        {0xFFFFFFFF, 0xFFFFFF01, false, true, 0xFFFFFFFFFFFFFF01, 0}}},
  };
  for (const Pairing& p : {kPairings[3], kPairings[6]}) {
    for (const ReplayCase& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      SaPair sa(p);
      {
        qvl::ScopedLock lock(sa.rx.e.lock);
        sa.rx.e.highest_seq = c.start;
        sa.rx.e.seq_hi = static_cast<uint32_t>(c.start >> 32);
        if (c.start) sa.rx.e.replay_bitmap[(c.start / 64) % 16] |= uint64_t{1} << (c.start % 64);
      }
      int n = 0;
      for (const ReplayStep& s : c.steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        Bytes pkt = sealAt(sa.tx, s.hi, s.lo, makeFrameHipEsp(80, false, s.lo));
        ASSERT_FALSE(pkt.empty());
        if (s.corrupt) pkt.back() ^= 0x01;
        GlobalCapture capture;
        const Opened o = open(sa.rx, pkt);
        EXPECT_EQ(o.rc == 0, s.accepted);
        {
          qvl::SharedLock lock(sa.rx.e.lock);
          EXPECT_EQ(sa.rx.e.highest_seq, s.highest);
          EXPECT_EQ(sa.rx.e.seq_hi, static_cast<uint32_t>(s.highest >> 32));
          EXPECT_EQ(sa.rx.e.pkts_lost, s.lost);
        }
        if (s.log) {
          EXPECT_TRUE(loggedHipEsp(capture.lines, s.log));
        }
      }
    }
  }
}

// Opening in three steps, with other packets of the SA taken in between:
// the acceptance judges the number against the window as it is then, and a
// packet refused at any step leaves the window as it was.
TEST(EspReplay, AcceptanceChecksTheNumberAgain) {
  struct Between {
    uint32_t lo;  // accepted between the packet's check and its acceptance
    bool corrupt;
  };
  struct Case {
    const char* name;
    uint32_t lo;
    std::vector<Between> between;
    bool accepted;
    uint64_t highest;
    const char* log;
  } cases[] = {
      {"nothing in between", 7, {}, true, 7, nullptr},
      {"its copy accepted first", 7, {{7, false}}, false, 7, "duplicate sequence number detected: 7"},
      {"later ones first, itself still inside the window", 7, {{8, false}, {500, false}}, true, 500, nullptr},
      {"the window moved past it", 7, {{2000, false}}, false, 2000, "far outside the anti-replay window"},
      {"a forged copy in between takes nothing", 7, {{7, true}}, true, 7, nullptr},
  };
  for (const Pairing& p : {kPairings[3], kPairings[6]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      SaPair sa(p);
      const Bytes frame = makeFrameHipEsp(90, false, c.lo);
      const Bytes pkt = sealAt(sa.tx, 0, c.lo, frame);
      esp_open_ticket ticket{};
      {
        qvl::SharedLock lock(sa.rx.e.lock);
        ASSERT_EQ(esp_check_packet(pkt.data(), static_cast<int>(pkt.size()), &sa.rx.e, &ticket), 0);
      }
      Bytes out(PKTBUF_DATA_SIZE);
      int offset = 0;
      int len = static_cast<int>(out.size());
      ASSERT_EQ(esp_open_packet(pkt.data(), static_cast<int>(pkt.size()), out.data(), &offset, &len, &sa.rx.e,
                                ticket),
                0);
      EXPECT_EQ(Bytes(out.begin() + offset, out.begin() + offset + len), frame);
      EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &sa.rx.e), 0u) << "opening moves no window";
      for (const Between& b : c.between) {
        Bytes other = sealAt(sa.tx, 0, b.lo, makeFrameHipEsp(60));
        if (b.corrupt) other.back() ^= 0x01;
        EXPECT_EQ(open(sa.rx, other).rc == 0, !b.corrupt);
      }
      GlobalCapture capture;
      {
        qvl::ScopedLock lock(sa.rx.e.lock);
        EXPECT_EQ(esp_accept_packet(&sa.rx.e, ticket) == 0, c.accepted);
        EXPECT_EQ(sa.rx.e.highest_seq, c.highest);
      }
      if (c.log) {
        EXPECT_TRUE(loggedHipEsp(capture.lines, c.log));
      }
      // Whatever the verdict, the number is taken now: nothing opens it again.
      EXPECT_NE(open(sa.rx, pkt).rc, 0);
    }
  }
}

// ---- refusals ---------------------------------------------------------------------

// Every prefix of a packet shorter than its SA's overhead, and every cut of
// a valid one, is refused without a read outside it.
TEST(EspRefuse, ShortAndCutPackets) {
  GlobalCapture capture;
  for (const Pairing& p : kPairings) {
    SCOPED_TRACE(p.name);
    SaPair sa(p);
    const Bytes pkt = seal(sa.tx, makeFrameHipEsp(30));
    for (size_t n = 0; n < pkt.size(); ++n) {
      const Opened o = open(sa.rx, Bytes(pkt.begin(), pkt.begin() + n));
      EXPECT_EQ(o.rc, -1) << n << " bytes";
    }
    EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &sa.rx.e), 0u);
    EXPECT_EQ(open(sa.rx, pkt).rc, 0);
  }
  EXPECT_TRUE(loggedHipEsp(capture.lines, "too short or misaligned"));
}

// Packets that pass their ICV but carry what the daemon never sends.
TEST(EspRefuse, AuthenticPacketsWithBadContents) {
  struct Case {
    const char* name;
    uint32_t e_type, a_type;
    Bytes plain;  // trailer included
    const char* log;
  };
  Bytes bigPad(32, 0);
  bigPad[30] = 31;  // one more than the 30 bytes in front of it
  Bytes hugePad(16, 0);
  hugePad[14] = 255;
  Bytes gcmPad(12, 0);
  gcmPad[10] = 11;
  const Bytes garbage = withTrailer(makeFrameHipEsp(40, true), 16);
  // Inflates to 20,000 bytes: more than a packet buffer holds.
  const Bytes bomb = withTrailer(deflate9(Bytes(20000, 0)), 16);
  const Bytes gcmBomb = withTrailer(deflate9(Bytes(20000, 0)), 12);
  const Bytes emptyDeflate = withTrailer({}, 16);
  Bytes misaligned = withTrailer(makeFrameHipEsp(20), 4);  // 24 bytes under CBC: not whole blocks
  const std::vector<Case> cases = {
      {"padding length past the data, CBC", 12, 5, bigPad, "padding length 31 beyond 32 decrypted bytes"},
      {"padding length 255 in one block", 12, 3, hugePad, "padding length 255"},
      {"padding length past the data, null", 11, 3, bigPad, "padding length 31"},
      {"padding length past the data, GCM", 20, 251, gcmPad, "padding length 11"},
      {"padding length past the data, GCM deflate", 21, 251, gcmPad, "padding length 11"},
      {"not a DEFLATE stream", 13, 5, garbage, "decompression error (-3)"},
      {"inflates past the buffer", 13, 3, bomb, "decompression error (-5)"},
      {"inflates past the buffer, GCM", 21, 251, gcmBomb, "decompression error (-5)"},
      {"empty DEFLATE payload", 13, 5, emptyDeflate, "decompression error"},
      {"CBC ciphertext not whole blocks", 12, 5, misaligned, "too short or misaligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EspSa rx(c.e_type, c.a_type);
    {
      qvl::ScopedLock lock(rx.e.lock);
      rx.e.highest_seq = 3;
      rx.e.replay_bitmap[0] = 0x8;
    }
    Bytes iv(static_cast<size_t>(ivLen(c.e_type)), 0x5a);
    Bytes pkt;
    if (std::string(c.name) == "CBC ciphertext not whole blocks") {
      // EVP refuses partial blocks: build it under the null cipher's
      // framing and relabel; only the ICV has to hold.
      pkt = referenceSeal(11, c.a_type, rx.e.spi, 5, {}, rx.eKey(), rx.aKey(), c.plain);
      pkt.insert(pkt.begin() + 8, iv.begin(), iv.end());
      pkt.resize(pkt.size() - 12);
      uint8_t mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      HMAC(EVP_sha256(), rx.akey.get(), static_cast<int>(rx.e.a_len), pkt.data(), pkt.size(), mac, &len);
      pkt.insert(pkt.end(), mac, mac + 12);
    } else {
      pkt = referenceSeal(c.e_type, c.a_type, rx.e.spi, 5, iv, rx.eKey(), rx.aKey(), c.plain);
    }
    GlobalCapture capture;
    EXPECT_EQ(open(rx, pkt).rc, -1);
    EXPECT_TRUE(loggedHipEsp(capture.lines, c.log));
    qvl::SharedLock lock(rx.e.lock);
    EXPECT_EQ(rx.e.highest_seq, 3u);
    EXPECT_EQ(rx.e.replay_bitmap[0], 0x8u);
  }
  // Padding that takes all but the trailer leaves an empty frame.
  EspSa rx(12, 5);
  Bytes allPad(16, 0);
  allPad[14] = 14;
  const Bytes pkt = referenceSeal(12, 5, rx.e.spi, 1, Bytes(16, 1), rx.eKey(), rx.aKey(), allPad);
  const Opened o = open(rx, pkt);
  EXPECT_EQ(o.rc, 0);
  EXPECT_TRUE(o.frame.empty());
}

TEST(EspRefuse, PacketsForAnotherSaOrAnUnusableOne) {
  struct Case {
    const char* name;
    void (*spoil)(EspSa& rx, Bytes& pkt, int& room);
    const char* log;
  } cases[] = {
      {"another SPI", [](EspSa&, Bytes& pkt, int&) { pkt[3] ^= 1; },
       "packet SPI 0x1000abcc doesn't match SADB SPI 0x1000abcd"},
      {"flipped ciphertext", [](EspSa&, Bytes& pkt, int&) { pkt[30] ^= 0x80; },
       "auth err: auth failure SPI=0x1000abcd"},
      {"unknown cipher code", [](EspSa& rx, Bytes&, int&) { rx.e.e_type = 99; },
       "unsupported decryption algorithm (99) SPI=0x1000abcd"},
      {"CBC without HMAC", [](EspSa& rx, Bytes&, int&) { rx.e.a_type = 251; }, "cannot go with a_type 251"},
      {"no HMAC key", [](EspSa& rx, Bytes&, int&) { rx.setKeys(32, 0); },
       "auth err: missing keys SPI=0x1000abcd"},
      {"AES key shorter than 32 bytes", [](EspSa& rx, Bytes&, int&) { rx.setKeys(16, 32); },
       "AES e_key missing"},
      {"output too small", [](EspSa&, Bytes&, int& room) { room = 100; }, "do not fit the output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaPair sa(kPairings[3]);
    Bytes pkt = seal(sa.tx, makeFrameHipEsp(200));
    int room = PKTBUF_DATA_SIZE;
    c.spoil(sa.rx, pkt, room);
    GlobalCapture capture;
    EXPECT_EQ(open(sa.rx, pkt, room).rc, -1);
    EXPECT_TRUE(loggedHipEsp(capture.lines, c.log));
    EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &sa.rx.e), 0u);
  }
  // A GCM packet with a flipped tag fails in the cipher's last step.
  SaPair gcm(kPairings[6]);
  Bytes pkt = seal(gcm.tx, makeFrameHipEsp(200));
  pkt.back() ^= 1;
  GlobalCapture capture;
  EXPECT_EQ(open(gcm.rx, pkt).rc, -1);
  EXPECT_TRUE(loggedHipEsp(capture.lines, "EVP decrypt error SPI=0x1000abcd e_type=20"));
  EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &gcm.rx.e), 0u);
  int offset = 0, len = 100;
  uint8_t out[100];
  sadb_entry* const none = nullptr;
  noLockWithoutSa(none);
  EXPECT_EQ(hip_esp_decrypt(pkt.data(), static_cast<int>(pkt.size()), out, &offset, &len, none), -1);
}

TEST(EspRefuse, EncryptUnderAnUnusableSa) {
  struct Case {
    const char* name;
    uint32_t e_type, a_type, e_len, a_len;
    int room;
    const char* log;
  } cases[] = {
      {"unknown cipher code", 14, 3, 32, 20, PKTBUF_DATA_SIZE, "Unsupported encryption transform (14)."},
      {"CBC without HMAC", 12, 251, 32, 4, PKTBUF_DATA_SIZE, "hip_esp_encrypt: No HMAC specified"},
      {"unknown HMAC code", 12, 7, 32, 20, PKTBUF_DATA_SIZE, "hip_esp_encrypt: No HMAC specified"},
      {"GCM with an HMAC code", 20, 5, 32, 32, PKTBUF_DATA_SIZE, "cannot go with a_type 5"},
      {"no AES key", 12, 3, 0, 20, PKTBUF_DATA_SIZE, "hip_esp_encrypt: AES e_key missing."},
      {"16-byte AES key", 20, 251, 16, 4, PKTBUF_DATA_SIZE, "hip_esp_encrypt: AES e_key missing."},
      {"no HMAC key", 12, 5, 32, 0, PKTBUF_DATA_SIZE, "auth err: missing keys"},
      {"no GCM salt", 20, 251, 32, 0, PKTBUF_DATA_SIZE, "auth err: missing keys"},
      {"short GCM salt", 21, 251, 32, 3, PKTBUF_DATA_SIZE, "auth err: missing keys"},
      {"no room for the packet", 12, 5, 32, 32, 147, "does not fit its 147-byte buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EspSa sa(c.e_type, c.a_type, 0x1000abcd, c.e_len, 1);
    sa.setKeys(c.e_len, c.a_len);
    GlobalCapture capture;
    int rc = 0;
    EXPECT_TRUE(seal(sa, makeFrameHipEsp(100), &rc, c.room).empty());
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(loggedHipEsp(capture.lines, c.log));
    EXPECT_EQ(sadbRead(&sadb_entry::sequence, &sa.e), 0u);  // refused before a number was used
  }
}

// ---- the packet-buffer wrappers -----------------------------------------------------

struct PktDeleterHipEsp {
  void operator()(pkt_buf* p) const { std::free(p); }
};
using PktPtr = std::unique_ptr<pkt_buf, PktDeleterHipEsp>;

PktPtr framePktHipEsp(const Bytes& frame, uint32_t flags = 0) {
  PktPtr p(pkt_alloc());
  std::memcpy(p->data + p->offset, frame.data(), frame.size());
  p->len = static_cast<int>(frame.size());
  p->flags = flags;
  p->in = {3, 2};
  p->out = {0, -1};
  return p;
}

class EspPackets : public SadbTest {
 protected:
  // An outbound SA and the inbound one the peer would hold, with equal keys
  // and SPI (the receiving end's database is another host's).
  sadb_entry* addSa(uint32_t direction, uint32_t mode = SADB_MODE_HIP) {
    auto& b = direction == SADB_DIRECTION_OUT ? out_ : in_;
    b.args.mode = mode;
    b.args.e_type = 12;
    b.args.a_type = 5;
    b.args.a_len = 20;
    b.args.ifindex = direction == SADB_DIRECTION_OUT ? 7 : 9;
    if (b.add() != SADB_ADD_OK) return nullptr;
    return hip_sadb_lookup_spi(spi_);
  }
  // The wrappers as the engines call them: under the SA's write lock.
  static int encrypt(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now, bool* rekey_needed) {
    qvl::ScopedLock lock(sa->lock);
    return encrypt_cleartext_packet(in, out, sa, now, rekey_needed);
  }
  static int number(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now, bool* rekey_needed,
                    esp_seal_ticket* ticket) {
    qvl::ScopedLock lock(sa->lock);
    return encrypt_number_cleartext_packet(in, out, sa, now, rekey_needed, ticket);
  }
  static int decrypt(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now) {
    qvl::ScopedLock lock(sa->lock);
    return decrypt_ciphertext_esp_udp_packet(in, out, sa, now);
  }
  uint32_t spi_ = sadbSpi(8);
  SaBuilder out_{SADB_DIRECTION_OUT, sadbSpi(8)};
  SaBuilder in_{SADB_DIRECTION_IN, sadbSpi(8)};
};

TEST_F(EspPackets, EncryptAddressesThePacketAndCounts) {
  sadb_entry* sa = addSa(SADB_DIRECTION_OUT);
  ASSERT_NE(sa, nullptr);
  const Bytes frame = makeFrameHipEsp(100);
  PktPtr in = framePktHipEsp(frame, PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE_SEQ);
  PktPtr out(pkt_alloc());
  out->offset = 112;
  bool rekey = false;
  ASSERT_EQ(encrypt(in.get(), out.get(), sa, 5 * kSec, &rekey), 0);
  EXPECT_FALSE(rekey);
  EXPECT_EQ(out->offset, 112);
  EXPECT_EQ(out->len, 148);
  EXPECT_EQ(std::memcmp(out->data + 112, &spi_, 4), 0);
  EXPECT_EQ(out->in.ifindex, 3);
  EXPECT_EQ(out->out.port_group_id, -1);
  EXPECT_EQ(out->out.ifindex, 7);  // the SA's interface
  const auto* dst = reinterpret_cast<const sockaddr_in*>(&out->dst_addr);
  const auto* src = reinterpret_cast<const sockaddr_in*>(&out->src_addr);
  EXPECT_EQ(dst->sin_addr.s_addr, inet_addr("192.0.2.2"));
  EXPECT_EQ(src->sin_addr.s_addr, inet_addr("192.0.2.1"));
  EXPECT_EQ(ntohs(dst->sin_port), 10500);
  EXPECT_EQ(out->flags, PKT_FLAG_KEEPALIVE_SEQ);
  EXPECT_EQ(sa->packets, 1u);
  EXPECT_EQ(sa->bytes, 100u);
  EXPECT_EQ(sa->last_data, 5 * kSec);

  // A keep-alive counts, but not as data.
  PktPtr ka = framePktHipEsp(frame, PKT_FLAG_KEEPALIVE);
  ASSERT_EQ(encrypt(ka.get(), out.get(), sa, 6 * kSec, nullptr), 0);
  EXPECT_EQ(out->flags, PKT_FLAG_KEEPALIVE);
  EXPECT_EQ(sa->packets, 2u);
  EXPECT_EQ(sa->last_used, 6 * kSec);
  EXPECT_EQ(sa->last_data, 5 * kSec);
}

TEST_F(EspPackets, RekeyWantedNearTheEndOfTheCounter) {
  sadb_entry* sa = addSa(SADB_DIRECTION_OUT);
  ASSERT_NE(sa, nullptr);
  struct Case {
    uint32_t hi, lo;  // before the packet
    bool rekey;
  } cases[] = {{0xFFFFFFFE, 0xFFFFFFF0, false},
               {0xFFFFFFFF, 0xFFFFFFDD, false},
               {0xFFFFFFFF, 0xFFFFFFDE, true},
               {0xFFFFFFFF, 0xFFFFFFFE, true},
               {0, 0xFFFFFFFE, false}};
  PktPtr in = framePktHipEsp(makeFrameHipEsp(64));
  PktPtr out(pkt_alloc());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hi) + ":" + std::to_string(c.lo));
    bool rekey = false;
    {
      qvl::ScopedLock lock(sa->lock);
      sa->seq_hi = c.hi;
      sa->sequence = c.lo;
      ASSERT_EQ(encrypt_cleartext_packet(in.get(), out.get(), sa, kSec, &rekey), 0);
    }
    EXPECT_EQ(rekey, c.rekey);
  }
}

TEST_F(EspPackets, DecryptHandsTheFrameOnAndCounts) {
  sadb_entry* tx = addSa(SADB_DIRECTION_OUT);
  ASSERT_NE(tx, nullptr);
  const Bytes frame = makeFrameHipEsp(300);
  PktPtr plain = framePktHipEsp(frame);
  PktPtr wire(pkt_alloc());
  ASSERT_EQ(encrypt(plain.get(), wire.get(), tx, kSec, nullptr), 0);
  hip_sadb_deinit();
  hip_sadb_init();
  sadb_entry* rx = addSa(SADB_DIRECTION_IN);
  ASSERT_NE(rx, nullptr);
  wire->flags = PKT_FLAG_UDP_ERR;
  wire->in = pkt_ifinfo{7, -1};

  PktPtr out(pkt_alloc());
  pkt_reset(out.get());
  out->offset = 40;
  ASSERT_EQ(decrypt(wire.get(), out.get(), rx, 2 * kSec), 0);
  EXPECT_EQ(out->offset, 40 + ESP_DECRYPT_OFFSET);
  ASSERT_EQ(out->len, 300);
  EXPECT_EQ(Bytes(out->data + out->offset, out->data + out->offset + out->len), frame);
  EXPECT_TRUE(sameHit(out->peer_hit, sadbHit(2)));
  EXPECT_EQ(out->flags, PKT_FLAG_UDP_ERR | PKT_FLAG_DECRYPTED);
  EXPECT_EQ(out->in.ifindex, 7);
  EXPECT_EQ(out->in.port_group_id, -1) << "a decrypted frame is known as the tunnel's";
  EXPECT_EQ(rx->packets, 1u);
  EXPECT_EQ(rx->bytes, 300u);
  EXPECT_EQ(rx->last_data, 2 * kSec);
  EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, rx), 1u);

  // The same packet again is a duplicate: dropped and counted.
  PktPtr again(pkt_alloc());
  EXPECT_LT(decrypt(wire.get(), again.get(), rx, 3 * kSec), 0);
  EXPECT_EQ(rx->pkts_dropped, 1u);
  EXPECT_EQ(rx->packets, 1u);
}

TEST_F(EspPackets, RelayEntryForwardsThePacketUnchanged) {
  in_.args.a_key = nullptr;
  in_.dst = v4("198.51.100.7", 10600);
  sadb_entry* relay = addSa(SADB_DIRECTION_IN, SADB_MODE_RELAY);
  ASSERT_NE(relay, nullptr);
  const Bytes bytes = makeFrameHipEsp(77, true);
  PktPtr in = framePktHipEsp(bytes);
  PktPtr out(pkt_alloc());
  ASSERT_EQ(decrypt(in.get(), out.get(), relay, 4 * kSec), 2);
  EXPECT_EQ(Bytes(out->data + out->offset, out->data + out->offset + out->len), bytes);
  const auto* dst = reinterpret_cast<const sockaddr_in*>(&out->dst_addr);
  EXPECT_EQ(dst->sin_addr.s_addr, inet_addr("198.51.100.7"));
  EXPECT_EQ(ntohs(dst->sin_port), 10600);
  EXPECT_EQ(out->out.ifindex, 9);
  EXPECT_EQ(relay->bytes, 77u);
  EXPECT_EQ(relay->last_data, 4 * kSec);
}

TEST_F(EspPackets, MissingSaOrBufferIsRefusedAndCounted) {
  sadb_entry* sa = addSa(SADB_DIRECTION_OUT);
  ASSERT_NE(sa, nullptr);
  PktPtr in = framePktHipEsp(makeFrameHipEsp(64));
  PktPtr out(pkt_alloc());
  sadb_entry* const none = nullptr;
  noLockWithoutSa(none);
  EXPECT_EQ(encrypt_cleartext_packet(in.get(), out.get(), none, kSec, nullptr), ESP_ERR_NO_SA);
  EXPECT_EQ(encrypt(in.get(), nullptr, sa, kSec, nullptr), ESP_ERR_NO_OUTPUT);
  EXPECT_EQ(decrypt_ciphertext_esp_udp_packet(in.get(), out.get(), none, kSec), ESP_ERR_NO_SA);
  EXPECT_EQ(decrypt(in.get(), nullptr, sa, kSec), ESP_ERR_NO_OUTPUT);
  EXPECT_EQ(sa->pkts_dropped, 2u);
  // A frame whose packet does not fit behind the output's offset.
  out->offset = PKTBUF_DATA_SIZE - 100;
  EXPECT_EQ(encrypt(in.get(), out.get(), sa, kSec, nullptr), -1);
  EXPECT_EQ(sa->pkts_dropped, 3u);
  EXPECT_EQ(sa->packets, 0u);
}

// The two steps of the engine's path: the first addresses and counts the
// packet, the second fills it; a seal that fails leaves its number unused
// and counts a drop.
TEST_F(EspPackets, NumberThenSealMatchesTheWholeStep) {
  sadb_entry* sa = addSa(SADB_DIRECTION_OUT);
  ASSERT_NE(sa, nullptr);
  const Bytes frame = makeFrameHipEsp(100);
  PktPtr in = framePktHipEsp(frame, PKT_FLAG_DECRYPTED);
  PktPtr out(pkt_alloc());
  out->offset = 112;
  esp_seal_ticket ticket;
  bool rekey = false;
  ASSERT_EQ(number(in.get(), out.get(), sa, 5 * kSec, &rekey, &ticket), 0);
  EXPECT_EQ(out->out.ifindex, 7);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&out->dst_addr)->sin_addr.s_addr, inet_addr("192.0.2.2"));
  EXPECT_EQ(out->flags, 0u);
  EXPECT_EQ(sa->packets, 1u);
  EXPECT_EQ(sa->bytes, 100u);
  EXPECT_EQ(sadbRead(&sadb_entry::sequence, sa), 1u);
  ASSERT_EQ(encrypt_seal_cleartext_packet(in.get(), out.get(), sa, ticket), 0);
  EXPECT_EQ(out->offset, 112);
  EXPECT_EQ(out->len, 148);
  EXPECT_EQ(std::memcmp(out->data + 112, &spi_, 4), 0);
  EXPECT_EQ(out->data[112 + 7], 1);

  // No room behind the offset: the number is gone, the drop counted.
  PktPtr cramped(pkt_alloc());
  ASSERT_EQ(number(in.get(), cramped.get(), sa, 6 * kSec, nullptr, &ticket), 0);
  cramped->offset = PKTBUF_DATA_SIZE - 100;
  EXPECT_EQ(encrypt_seal_cleartext_packet(in.get(), cramped.get(), sa, ticket), -1);
  EXPECT_EQ(sa->pkts_dropped, 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::sequence, sa), 2u);

  // An SA that cannot send takes no number.
  sa->a_type = 251;
  EXPECT_EQ(number(in.get(), out.get(), sa, 7 * kSec, nullptr, &ticket), -1);
  EXPECT_EQ(sadbRead(&sadb_entry::sequence, sa), 2u);
  EXPECT_EQ(sa->pkts_dropped, 2u);
  sa->a_type = 5;
}

// ---- several workers ------------------------------------------------------------

// Workers share an outbound SA under its entry lock, as the engines do, each
// with its own thread's contexts: every packet gets its own number and the
// receiver takes them all.
TEST(EspConcurrency, WorkersShareAnSaUnderItsLock) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  for (const Pairing& p : {kPairings[3], kPairings[6]}) {
    SCOPED_TRACE(p.name);
    SaPair sa(p);
    std::vector<std::vector<Bytes>> made(kThreads);
    std::atomic<int> ownFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A second SA of this thread's own, with another key, in between.
        EspSa own(p.e_type, p.a_type, 0x77000000u + t);
        own.ekey[0] = static_cast<uint8_t>(t);
        for (int i = 0; i < kEach; ++i) {
          sa.tx.e.lock.lock();
          made[t].push_back(sealLocked(sa.tx, makeFrameHipEsp(100 + i, false, t)));
          sa.tx.e.lock.unlock();
          EspSa peer(p.e_type, p.a_type, 0x77000000u + t);
          peer.ekey[0] = static_cast<uint8_t>(t);
          if (open(peer, seal(own, makeFrameHipEsp(50))).rc != 0) ownFailures.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(ownFailures.load(), 0);
    std::vector<Bytes> all;
    for (auto& v : made) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    auto seqOf = [](const Bytes& pkt) {
      return (uint32_t{pkt[4]} << 24) | (pkt[5] << 16) | (pkt[6] << 8) | pkt[7];
    };
    std::sort(all.begin(), all.end(), [&](const Bytes& x, const Bytes& y) { return seqOf(x) < seqOf(y); });
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(seqOf(all[i]), i + 1);
      ASSERT_EQ(open(sa.rx, all[i]).rc, 0) << "packet " << i + 1;
    }
  }
}

// Workers number packets under the SA's lock and seal them after giving it
// back, as the encryption engine does: each sequence number is used once,
// none is skipped, each GCM IV once, the peer opens every packet in the
// order the threads' sends interleave, and a second copy of any is refused.
TEST(EspConcurrency, WorkersSealOneSaOutsideItsLock) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  for (const Pairing& p : {kPairings[3], kPairings[5], kPairings[6]}) {
    SCOPED_TRACE(p.name);
    SaPair sa(p);
    std::vector<std::vector<Bytes>> made(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const Bytes frame = makeFrameHipEsp(100 + i, false, t);
          esp_seal_ticket ticket;
          sa.tx.e.lock.lock();
          const int numbered = esp_number_packet(&sa.tx.e, &ticket);
          sa.tx.e.lock.unlock();
          Bytes out(PKTBUF_DATA_SIZE);
          int len = static_cast<int>(out.size());
          if (numbered != 0 || esp_seal_packet(frame.data(), static_cast<int>(frame.size()), out.data(), &len,
                                               &sa.tx.e, ticket) != 0) {
            failures.fetch_add(1);
            continue;
          }
          out.resize(static_cast<size_t>(len));
          made[t].push_back(std::move(out));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);

    auto seqOf = [](const Bytes& pkt) {
      return (uint32_t{pkt[4]} << 24) | (pkt[5] << 16) | (pkt[6] << 8) | pkt[7];
    };
    std::vector<uint32_t> seqs;
    std::vector<Bytes> ivs;
    for (const auto& v : made)
      for (const Bytes& pkt : v) {
        seqs.push_back(seqOf(pkt));
        if (p.e_type >= 20)
          ivs.emplace_back(pkt.begin() + ESP_HDR_LEN, pkt.begin() + ESP_HDR_LEN + ESP_GCM_IV_LEN);
      }
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "numbers used once each, no gap";
    std::sort(ivs.begin(), ivs.end());
    EXPECT_EQ(std::adjacent_find(ivs.begin(), ivs.end()), ivs.end()) << "a GCM IV used twice";

    // The sends interleave: one packet of each thread in turn, each
    // thread's in its own order. Every one opens, and its copy is refused.
    size_t opened = 0;
    for (int i = 0; i < kEach; ++i)
      for (int t = 0; t < kThreads; ++t) {
        const Bytes& pkt = made[t][static_cast<size_t>(i)];
        ASSERT_EQ(open(sa.rx, pkt).rc, 0) << "thread " << t << " packet " << i << " seq " << seqOf(pkt);
        opened++;
        if ((i + t) % 3 == 0) EXPECT_NE(open(sa.rx, pkt).rc, 0) << "replay at once";
      }
    EXPECT_EQ(opened, static_cast<size_t>(kThreads * kEach));
    size_t refused = 0;
    for (const auto& v : made)
      for (const Bytes& pkt : v) refused += open(sa.rx, pkt).rc != 0 ? 1 : 0;
    EXPECT_EQ(refused, opened) << "every replay refused";
  }
}

// Workers open the same packets of one SA side by side, as the decryption
// engine does: the window checked under the SA's lock, the cipher without
// it, the number checked again and the window moved under the lock. Every
// packet reaches every worker, in a different order each: each number is
// accepted exactly once, with its own frame.
TEST(EspConcurrency, WorkersOpenOneSaOutsideItsLock) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 300;
  for (const Pairing& p : {kPairings[3], kPairings[6]}) {
    SCOPED_TRACE(p.name);
    SaPair sa(p);
    std::vector<Bytes> pkts;
    for (int i = 0; i < kPackets; ++i) pkts.push_back(seal(sa.tx, makeFrameHipEsp(100 + i % 50, false, i)));
    std::vector<std::atomic<int>> accepted(kPackets);
    std::atomic<int> wrongFrames{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kPackets; ++k) {
          // Thread 0 goes forwards, 1 backwards, the others stride through.
          const int i = t == 0 ? k : t == 1 ? kPackets - 1 - k : (k * (t == 2 ? 7 : 11)) % kPackets;
          const Bytes& pkt = pkts[static_cast<size_t>(i)];
          esp_open_ticket ticket;
          sa.rx.e.lock.lock();
          const int checked = esp_check_packet(pkt.data(), static_cast<int>(pkt.size()), &sa.rx.e, &ticket);
          sa.rx.e.lock.unlock();
          if (checked != 0) continue;
          Bytes out(PKTBUF_DATA_SIZE);
          int offset = 0;
          int len = static_cast<int>(out.size());
          if (esp_open_packet(pkt.data(), static_cast<int>(pkt.size()), out.data(), &offset, &len, &sa.rx.e,
                              ticket) != 0)
            continue;
          sa.rx.e.lock.lock();
          const int taken = esp_accept_packet(&sa.rx.e, ticket);
          sa.rx.e.lock.unlock();
          if (taken != 0) continue;
          accepted[static_cast<size_t>(i)].fetch_add(1);
          if (Bytes(out.begin() + offset, out.begin() + offset + len) !=
              makeFrameHipEsp(100 + i % 50, false, i))
            wrongFrames.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrongFrames.load(), 0);
    for (int i = 0; i < kPackets; ++i)
      EXPECT_EQ(accepted[static_cast<size_t>(i)].load(), 1) << "packet " << i + 1;
    EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, &sa.rx.e), static_cast<uint64_t>(kPackets));
  }
}

}  // namespace
