// Super-frames from a TAP device with offloads cut into frames, checksums
// the kernel left to us filled, and runs of TCP segments joined back.
#include "io/sockets-select/tap_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting single bytes gives network order on a host of either byte order and works at odd
// addresses, which the 14-byte Ethernet header can produce.
uint16_t rd16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// The cast comes before the shift so that a high half of 0x8000 or more, such as the 0xFFFF of the
// default sequence number, does not move into the sign bit of an int.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(rd16(p)) << 16 | rd16(p + 2);
}
// Takes 32 bits but stores only the low 16, so callers can pass a sum or length without a cast;
// 0x11234 would be stored as 12 34.
void wr16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A plain RFC 1071 sum, byte pair by byte pair, to check the fast one against.
uint32_t naiveSum(const uint8_t* p, size_t n) {
  // Carries gather in the upper half and are folded in at the end. The largest frame here, about
  // 64 KiB, adds some 32,800 words of at most 0xFFFF, which fits in 32 bits.
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte is the high half of a word padded with zero, so a final 0xAB adds 0xAB00.
  if (n % 2 != 0) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  // The sum is returned without the final complement: callers apply ~ to store a checksum and
  // compare with 0xFFFF to verify one.
  return s;
}

// The transport checksum over pseudo-header and segment verifies.
bool l4ChecksumOk(const uint8_t* frame, size_t len, size_t l3, size_t l4, bool v6, uint8_t proto) {
  // The addresses are followed by the same six bytes for both IP versions. That works because the
  // sum does not depend on the order of the words, and the extra zero words of the IPv6 form add
  // nothing.
  Bytes pseudo;
  const uint8_t* ip = frame + l3;
  if (v6)
    pseudo.assign(ip + 8, ip + 40);
  else
    pseudo.assign(ip + 12, ip + 20);
  // Everything from l4 to the end counts as the segment, so the frame must carry no padding after
  // its data.
  const uint32_t l4len = static_cast<uint32_t>(len - l4);
  pseudo.insert(pseudo.end(),
                {0, 0, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len), 0, proto});
  // Each part is already folded, but together they can reach 0x1FFFE, so the total is folded once
  // more. Joining them is valid because the pseudo-header has an even length.
  uint32_t s = naiveSum(pseudo.data(), pseudo.size()) + naiveSum(frame + l4, l4len);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  // The stored checksum is part of the sum, and a value plus its complement is 0xFFFF in this
  // arithmetic.
  return s == 0xFFFF;
}

struct Tcp {
  bool v6 = false;
  size_t options = 0;  // bytes of TCP options (a multiple of 4)
  size_t payload = 0;
  uint8_t flags = 0x18;       // ACK | PSH
  // The wrap comes after 4096 payload bytes: with 1348-byte segments the fourth starts at
  // 0xFFFFFFCC and runs across zero.
  uint32_t seq = 0xFFFFF000;  // wraps inside a large frame
  // The third segment cut from such a frame needs ID 0 (0xFFFE, 0xFFFF, 0x0000), so the 16-bit
  // wrap is exercised too.
  uint16_t ip_id = 0xFFFE;
};

// An Ethernet frame with a TCP segment, checksums correct.
Bytes tcpFrame(const Tcp& t) {
  // TCP starts at byte 34 for IPv4 and 54 for IPv6. The tests below edit frames at fixed offsets
  // such as 14 + 9 and 34 + 13, so they depend on this layout without IP options.
  const size_t l3 = 14, ipl = t.v6 ? 40 : 20, l4 = l3 + ipl, th = 20 + t.options;
  // The vector starts out zeroed, and both checksum fields must still be zero when their sums are
  // taken further down.
  Bytes f(l4 + th + t.payload);
  for (size_t i = 0; i < 6; ++i) {
    f[i] = static_cast<uint8_t>(0x02 + i);
    f[6 + i] = static_cast<uint8_t>(0x12 + i);
  }
  wr16(&f[12], t.v6 ? 0x86DD : 0x0800);
  uint8_t* ip = &f[l3];
  if (t.v6) {
    ip[0] = 0x60;
    // The IPv6 length leaves out its own 40-byte header, while the IPv4 total below includes its
    // 20 bytes. This is why the largest payloads in the split cases differ.
    wr16(ip + 4, static_cast<uint32_t>(th + t.payload));
    ip[6] = 6;
    ip[7] = 64;
    ip[8] = 0xfd;
    ip[23] = 1;
    ip[24] = 0xfd;
    ip[39] = 2;
  } else {
    ip[0] = 0x45;
    wr16(ip + 2, static_cast<uint32_t>(ipl + th + t.payload));
    wr16(ip + 4, t.ip_id);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    // Computed after the other header fields are set, since the sum covers them all.
    wr16(ip + 10, static_cast<uint16_t>(~naiveSum(ip, 20)));
  }
  uint8_t* tcp = &f[l4];
  wr16(tcp, 40000);
  wr16(tcp + 2, 5201);
  tcp[4] = static_cast<uint8_t>(t.seq >> 24), tcp[5] = static_cast<uint8_t>(t.seq >> 16);
  tcp[6] = static_cast<uint8_t>(t.seq >> 8), tcp[7] = static_cast<uint8_t>(t.seq);
  tcp[11] = 7;
  // The header length is stored in 4-byte words in the upper nibble: 32 bytes with
  // timestamps-sized options become 0x80, and the limit of 15 words allows 40 bytes of options.
  tcp[12] = static_cast<uint8_t>((th / 4) << 4);
  tcp[13] = t.flags;
  wr16(tcp + 14, 500);
  for (size_t i = 0; i < t.options; ++i) tcp[20 + i] = i % 4 == 0 ? 1 : static_cast<uint8_t>(0x30 + i);
  // The pattern repeats only every 256 bytes, so payload that is shifted, dropped or swapped by a
  // segment shows up in a comparison.
  for (size_t i = 0; i < t.payload; ++i) f[l4 + th + i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes pseudo = t.v6 ? Bytes(ip + 8, ip + 40) : Bytes(ip + 12, ip + 20);
  const uint32_t l4len = static_cast<uint32_t>(th + t.payload);
  pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len), 0, 6});
  uint32_t s = naiveSum(pseudo.data(), pseudo.size()) + naiveSum(tcp, l4len);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  wr16(tcp + 16, static_cast<uint16_t>(~s));
  return f;
}

// Members without a parameter stay zero, and the header goes through vnet_hdr_write, so the tests
// do not lay out its bytes themselves.
Bytes vnet(uint8_t flags, uint8_t gso, uint16_t gso_size, uint16_t start = 0, uint16_t off = 0) {
  vnet_hdr h{};
  h.flags = flags;
  h.gso_type = gso;
  h.gso_size = gso_size;
  h.csum_start = start;
  h.csum_offset = off;
  Bytes b(VNET_HDR_LEN);
  vnet_hdr_write(h, b.data());
  return b;
}

// Parses the frame and then cuts it segment by segment. max_out is both the limit given to the
// parser and the size of each output buffer. A refusal gives an empty vector and *ok false, so
// callers must check ok before indexing.
std::vector<Bytes> split(const Bytes& hdr, const Bytes& frame, uint32_t max_out, bool* ok) {
  offload_frame f;
  *ok = offload_frame_parse(hdr.data(), frame.data(), static_cast<uint32_t>(frame.size()), max_out, &f);
  std::vector<Bytes> out;
  if (!*ok) return out;
  for (uint32_t i = 0; i < f.segments; ++i) {
    Bytes seg(max_out);
    // The buffer has the full room while the segment is written and is then trimmed to the
    // returned length.
    seg.resize(offload_frame_segment(f, i, seg.data()));
    out.push_back(seg);
  }
  return out;
}

TEST(TapOffload, FastSumMatchesThePlainSumAtEveryLengthAndAlignment) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  // Starting at 0, 1 and 2 covers odd addresses as well as odd lengths, down to zero bytes. Both
  // sides are compared after folding, since unfolded sums may differ and still mean the same.
  for (size_t start = 0; start < 3; ++start)
    for (size_t n = 0; n + start <= data.size(); ++n)
      ASSERT_EQ(csum_fold(csum_add(0, data.data() + start, n)), naiveSum(data.data() + start, n))
          << start << "+" << n;
}

struct SplitCase {
  std::string name;
  bool v6;
  size_t options;
  size_t payload;
  uint16_t gso_size;
};

class SuperFrameSplit : public ::testing::TestWithParam<SplitCase> {};

// Builds one correct large frame, cuts it and checks each segment's headers against values worked
// out from its index. The large frame's checksum covers the whole payload, so each segment needs
// one of its own.
TEST_P(SuperFrameSplit, SegmentsAreWhatTheKernelWouldHaveSent) {
  const SplitCase& c = GetParam();
  Tcp t;
  t.v6 = c.v6;
  t.options = c.options;
  t.payload = c.payload;
  t.flags = 0x80 | 0x18 | 0x01;  // CWR, ACK, PSH, FIN: CWR on the first only, PSH and FIN on the last
  const Bytes super = tcpFrame(t);
  const size_t l3 = 14, l4 = l3 + (c.v6 ? 40 : 20), headers = l4 + 20 + c.options;
  // Room for exactly one full segment. Every case adds up to 1414 bytes, for example 54 + 1360 for
  // plain IPv4 and 114 + 1300 for IPv6 with 40 bytes of options.
  const uint32_t tunnel_frame = static_cast<uint32_t>(headers + c.gso_size);
  bool ok = false;
  const auto segs = split(vnet(VNET_F_NEEDS_CSUM, c.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4, c.gso_size,
                               static_cast<uint16_t>(l4), 16),
                          super, tunnel_frame, &ok);
  ASSERT_TRUE(ok);
  // Rounds up: 1348 * 3 + 1 bytes make four segments, the last with a single byte.
  ASSERT_EQ(segs.size(), (c.payload + c.gso_size - 1) / c.gso_size);
  Bytes data;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Bytes& s = segs[i];
    const bool last = i + 1 == segs.size();
    SCOPED_TRACE(i);
    ASSERT_EQ(s.size(), last ? headers + (c.payload - i * c.gso_size) : tunnel_frame);
    EXPECT_EQ(0, std::memcmp(s.data(), super.data(), 14));
    if (c.v6) {
      EXPECT_EQ(rd16(&s[l3 + 4]), s.size() - l3 - 40);
    } else {
      EXPECT_EQ(rd16(&s[l3 + 2]), s.size() - l3);
      EXPECT_EQ(rd16(&s[l3 + 4]), static_cast<uint16_t>(t.ip_id + i));
      EXPECT_EQ(naiveSum(&s[l3], 20), 0xFFFF);
    }
    // The sum is cut to 32 bits, so it wraps as sequence numbers do: a segment at offset 5440 has
    // 0x540.
    EXPECT_EQ(rd32(&s[l4 + 4]), static_cast<uint32_t>(t.seq + i * c.gso_size));
    // A frame that yields just one segment is first and last at once and keeps all its flags,
    // 0x99.
    EXPECT_EQ(s[l4 + 13], (i == 0 ? 0x80 : 0) | 0x10 | (last ? 0x09 : 0));
    EXPECT_EQ(0, std::memcmp(&s[l4 + 20], &super[l4 + 20], c.options));
    EXPECT_TRUE(l4ChecksumOk(s.data(), s.size(), l3, l4, c.v6, 6));
    data.insert(data.end(), s.begin() + static_cast<long>(headers), s.end());
  }
  EXPECT_EQ(data, Bytes(super.begin() + static_cast<long>(headers), super.end()));
  // One byte less room than a full segment needs: refused, not cut.
  if (segs.size() > 1) {
    // The single-segment case is skipped because its 166-byte frame still fits. The checksum start
    // is left at 0 here, which segmentsOf also does and expects to succeed, so the refusal comes
    // from the room.
    split(vnet(VNET_F_NEEDS_CSUM, c.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4, c.gso_size), super,
          tunnel_frame - 1, &ok);
    EXPECT_FALSE(ok);
  }
}

// The largest payloads bring the 16-bit IP length to exactly 65535: IPv4 subtracts 40 for both
// headers, IPv6 subtracts 60 for TCP and its options.
INSTANTIATE_TEST_SUITE_P(Cases, SuperFrameSplit,
                         ::testing::Values(SplitCase{"v4_plain_exact", false, 0, 1360 * 4, 1360},
                                           SplitCase{"v4_timestamps_one_over", false, 12, 1348 * 3 + 1, 1348},
                                           SplitCase{"v4_one_short_segment", false, 12, 100, 1348},
                                           SplitCase{"v4_largest", false, 0, 65535 - 40, 1360},
                                           SplitCase{"v6_plain_one_under", true, 0, 1340 * 5 - 1, 1340},
                                           SplitCase{"v6_timestamps", true, 12, 1328 * 7, 1328},
                                           SplitCase{"v6_largest_with_options", true, 40, 65535 - 60, 1300}),
                         [](const auto& info) { return info.param.name; });

TEST(TapOffload, ChecksumLeftToUsIsFilledForAFrameThatIsNotTcp) {
  // A UDP datagram in IPv4 with the kernel's partial sum in its checksum field.
  Tcp t;
  t.payload = 333;
  Bytes f = tcpFrame(t);
  f[14 + 9] = 17;
  const size_t l4 = 34;
  // The former TCP header now counts as UDP header and data, so the length is 20 + 333 = 353, an
  // odd number that also exercises the padded last byte.
  wr16(&f[l4 + 4], static_cast<uint32_t>(f.size() - l4));
  const uint32_t l4len = static_cast<uint32_t>(f.size() - l4);
  // Only the pseudo-header is summed, without a complement. Whoever finishes it sums from l4 to
  // the end with this value in the field and stores the complement.
  uint32_t partial = naiveSum(&f[14 + 12], 8) + 17 + l4len;
  while (partial >> 16) partial = (partial & 0xFFFF) + (partial >> 16);
  wr16(&f[l4 + 6], partial);
  bool ok = false;
  const auto out = split(vnet(VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, l4, 6), f, 1500, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), f.size());
  EXPECT_TRUE(l4ChecksumOk(out[0].data(), out[0].size(), 14, l4, false, 17));
  // The comparison stops at byte 40, where the checksum field begins; the bytes behind it are
  // covered by the checksum test above.
  EXPECT_EQ(0, std::memcmp(out[0].data(), f.data(), l4 + 6));

  // A frame without the flag is passed as it is.
  const auto plain = split(vnet(0, VNET_GSO_NONE, 0), f, 1500, &ok);
  ASSERT_TRUE(ok);
  // f still holds the partial sum, so equality shows that the field is left alone when the flag is
  // not set.
  EXPECT_EQ(plain[0], f);
}

TEST(TapOffload, FramesThatCannotBeTakenAsDescribedAreRefused) {
  Tcp t;
  t.payload = 4000;
  const Bytes v4 = tcpFrame(t);
  Bytes frag = v4;
  frag[14 + 6] = 0x20;  // more fragments
  Bytes cut = v4;
  cut.resize(cut.size() - 1);  // the IP length reaches past the frame
  Bytes udp = v4;
  udp[14 + 9] = 17;
  // One byte keeps data() usable as a pointer; the loop recognises this vector by its address and
  // passes length 0.
  const Bytes empty(1);  // a read that brought the header alone
  t.v6 = true;
  const Bytes v6 = tcpFrame(t);
  struct Case {
    const char* name;
    Bytes hdr;
    const Bytes* frame;
  } cases[] = {
      {"udp segmentation", vnet(1, 3, 1000), &v4},
      {"v4 type over v6", vnet(1, VNET_GSO_TCPV4, 1000), &v6},
      {"v6 type over v4", vnet(1, VNET_GSO_TCPV6, 1000), &v4},
      {"fragment", vnet(1, VNET_GSO_TCPV4, 1000), &frag},
      {"not tcp", vnet(1, VNET_GSO_TCPV4, 1000), &udp},
      {"ip length past the frame", vnet(1, VNET_GSO_TCPV4, 1000), &cut},
      {"segment size 0", vnet(1, VNET_GSO_TCPV4, 0), &v4},
      {"no frame", vnet(0, VNET_GSO_NONE, 0), &empty},
      {"checksum place past the end", vnet(1, VNET_GSO_NONE, 0, static_cast<uint16_t>(v4.size() - 10), 9),
       &v4},
      {"checksum start past the end", vnet(1, VNET_GSO_NONE, 0, static_cast<uint16_t>(v4.size()), 0), &v4},
  };
  // The room of 9000 exceeds every frame here (4054 and 4074 bytes), so it is never the reason for
  // a refusal. The checksum place case is off by one byte: 4044 + 9 = 4053 is the last byte, and
  // the two-byte field would need 4054 as well.
  for (const Case& c : cases) {
    bool ok = true;
    offload_frame f;
    const uint32_t len = c.frame == &empty ? 0 : static_cast<uint32_t>(c.frame->size());
    ok = offload_frame_parse(c.hdr.data(), c.frame->data(), len, 9000, &f);
    EXPECT_FALSE(ok) << c.name;
  }
  bool ok = true;
  split(vnet(0, VNET_GSO_NONE, 0), v4, static_cast<uint32_t>(v4.size() - 1), &ok);
  EXPECT_FALSE(ok) << "plain frame longer than the room";
}

// Segments as the peer's kernel sent them, parsed for joining.
struct Segments {
  std::vector<Bytes> frames;
  std::vector<tcp_segment> segs;
  // segs takes its size from frames, which works because members are initialised in declaration
  // order; swapping the two would read frames before it exists. A failed parse is reported with
  // its index but does not stop the construction.
  explicit Segments(std::vector<Bytes> f) : frames(std::move(f)), segs(frames.size()) {
    for (size_t i = 0; i < frames.size(); ++i)
      EXPECT_TRUE(tcp_segment_parse(frames[i].data(), static_cast<uint32_t>(frames[i].size()), &segs[i]))
          << i;
  }
  // Passes the first segment and the one just before, so i must be at least 1.
  bool follows(size_t i) const {
    return tcp_segment_follows(frames[0].data(), segs[0], segs[i - 1], frames[i].data(), segs[i]);
  }
};

std::vector<Bytes> segmentsOf(bool v6, size_t options, size_t payload, uint16_t gso) {
  Tcp t;
  t.v6 = v6;
  t.options = options;
  t.payload = payload;
  const Bytes super = tcpFrame(t);
  bool ok = false;
  auto segs = split(vnet(1, v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4, gso), super, 9000, &ok);
  EXPECT_TRUE(ok);
  return segs;
}

// Joins the pieces of a cut frame and cuts the result again. Byte equality at the end means that
// sequence numbers, IP IDs, flags and checksums all survive the round trip.
TEST(TapOffload, JoinedRunSplitsBackIntoTheSameSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    // Five full segments and one of 17 bytes, so the run ends with a short one.
    const Segments run(segmentsOf(v6, 12, 1348 * 5 + 17, 1348));
    ASSERT_EQ(run.frames.size(), 6u);
    uint32_t total = 0;
    for (size_t i = 0; i < run.frames.size(); ++i) {
      if (i > 0) EXPECT_TRUE(run.follows(i)) << i;
      total += run.segs[i].payload;
    }
    const tcp_segment& fs = run.segs[0];
    Bytes super(fs.headers);
    Bytes hdr(VNET_HDR_LEN);
    // Writes fs.headers bytes, so super must already have that size, and the payloads are appended
    // only afterwards. PSH is taken from the last segment because cutting had left it on that one
    // alone.
    tcp_super_frame_headers(run.frames[0].data(), fs, total, run.segs.back().psh, hdr.data(), super.data());
    for (const Bytes& f : run.frames) super.insert(super.end(), f.begin() + fs.headers, f.end());
    const vnet_hdr h = vnet_hdr_read(hdr.data());
    EXPECT_EQ(h.gso_size, 1348);
    EXPECT_EQ(h.csum_start, fs.l4);
    // What the kernel does with it: completes the checksum, then cuts it.
    uint32_t sum = csum_add(0, super.data() + fs.l4, super.size() - fs.l4);
    // The field holds the pseudo-header's sum at this point, so summing from l4 over it and
    // complementing gives the full checksum.
    wr16(&super[fs.l4 + 16], static_cast<uint16_t>(~csum_fold(sum)));
    EXPECT_TRUE(l4ChecksumOk(super.data(), super.size(), 14, fs.l4, v6, 6));
    bool ok = false;
    const auto again = split(hdr, super, 9000, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(again, run.frames);
  }
}

TEST(TapOffload, SegmentsThatDoNotContinueTheRunAreNotJoined) {
  const Segments base(segmentsOf(false, 12, 1348 * 3, 1348));
  ASSERT_TRUE(base.follows(1));
  // Works on a copy of the base frames, so each edit is judged by itself and none carries over to
  // the next.
  auto changed = [&](auto edit) {
    std::vector<Bytes> f = base.frames;
    edit(f[1]);
    // Checksums made right again, so only the edit itself is judged.
    const size_t l4 = 34;
    // The field must be zero before summing, or the old checksum would be counted in the new one.
    f[1][l4 + 16] = f[1][l4 + 17] = 0;
    Bytes pseudo(&f[1][14 + 12], &f[1][14 + 20]);
    const uint32_t l4len = static_cast<uint32_t>(f[1].size() - l4);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len), 0, 6});
    uint32_t s = naiveSum(pseudo.data(), pseudo.size()) + naiveSum(&f[1][l4], l4len);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    wr16(&f[1][l4 + 16], static_cast<uint16_t>(~s));
    // The constructor expects the edited segment to parse, so a false from follows() comes from
    // the joining rule and not from a broken segment.
    return Segments(f);
  };
  // Offsets count from byte 34, the start of TCP: 1 is in the source port, 7 in the sequence
  // number, 11 in the acknowledgement, 15 in the window and 25 is the sixth option byte.
  EXPECT_FALSE(changed([](Bytes& f) { f[34 + 1] ^= 1; }).follows(1)) << "other port";
  EXPECT_FALSE(changed([](Bytes& f) { f[34 + 7] ^= 1; }).follows(1)) << "sequence gap";
  EXPECT_FALSE(changed([](Bytes& f) { f[34 + 11] ^= 1; }).follows(1)) << "other ack";
  EXPECT_FALSE(changed([](Bytes& f) { f[34 + 15] ^= 1; }).follows(1)) << "other window";
  EXPECT_FALSE(changed([](Bytes& f) { f[34 + 25] ^= 1; }).follows(1)) << "other option";
  EXPECT_FALSE(changed([](Bytes& f) { f[14 + 1] = 4; }).follows(1)) << "other TOS";
  EXPECT_FALSE(changed([](Bytes& f) { f[5] ^= 1; }).follows(1)) << "other MAC";

  // PSH ends a run; a short segment may only be last.
  Segments psh = changed([](Bytes& b) { b[34 + 13] |= 0x08; });
  EXPECT_FALSE(Segments({psh.frames[0], psh.frames[1], psh.frames[2]}).follows(2));
  const Segments shortMiddle(segmentsOf(false, 12, 1348 + 700, 1348));
  std::vector<Bytes> tail = segmentsOf(false, 12, 1348 * 3, 1348);
  EXPECT_FALSE(Segments({base.frames[0], shortMiddle.frames[1], tail[2]}).follows(2));
  // A segment longer than the first never joins: the run is cut at the first's size.
  for (const size_t payload : {size_t{1348}, size_t{1349}}) {
    Tcp next;
    next.options = 12;
    next.payload = payload;
    next.flags = 0x10;
    // Continues directly after the first segment, at 0xFFFFF544, and PSH is absent, so only the
    // length differs between the two passes.
    next.seq = 0xFFFFF000u + 1348;
    EXPECT_EQ(Segments({base.frames[0], tcpFrame(next)}).follows(1), payload == 1348) << payload;
  }

  // A damaged segment, a SYN, an IPv4 header with options: not joinable.
  tcp_segment s;
  Bytes bad = base.frames[1];
  // Unlike in changed(), the checksum is not redone, so this one flipped bit must be caught by it.
  bad.back() ^= 0x40;
  EXPECT_FALSE(tcp_segment_parse(bad.data(), static_cast<uint32_t>(bad.size()), &s));
  Tcp syn;
  syn.flags = 0x12;
  // The data is there so that the SYN flag is the reason for the refusal, and not an empty
  // payload.
  syn.payload = 10;
  Bytes synf = tcpFrame(syn);
  EXPECT_FALSE(tcp_segment_parse(synf.data(), static_cast<uint32_t>(synf.size()), &s));
  Tcp pure_ack;
  pure_ack.flags = 0x10;
  Bytes ack = tcpFrame(pure_ack);
  EXPECT_FALSE(tcp_segment_parse(ack.data(), static_cast<uint32_t>(ack.size()), &s)) << "no data";
}

}  // namespace
