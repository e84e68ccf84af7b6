/*
 * Builds DNS messages byte by byte and checks what DNSRR's wire readers return, where they leave
 * the cursor and which error text they throw. message() supplies the header and question, and
 * further helpers append names, pointers or an answer record. errorOf() runs a reader at an offset
 * and turns its exception into text, which lets tables of faulty input drive the tests. Names
 * usually start at offset 12, right behind the header, so the pointer 0xC00C recurs throughout.
 * The later tests move from names to record data, whole records and the search for sections.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "CaseName.h"
#include "support/DnsTestServer.h"
#include "vantor-common/qvl-basic/dns/DNSRR.h"

using velomar::test::DnsBytes;
using velomar::test::dnsPut16;
using velomar::test::dnsPut32;
using velomar::test::dnsPutName;
using velomar::test::dnsRecordTail;

using velomar::test::caseName;

namespace {

// A message with header counts, the question "www.example.com" A, and
// whatever the test appends.
DnsBytes message(uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0, uint16_t qd = 1) {
  DnsBytes m = {0x12, 0x34, 0x81, 0x80};
  // The wire order is question, answer, authority, additional, although qd is the last parameter.
  // The counts are only written here: the caller must append the records they promise.
  for (uint16_t c : {qd, an, ns, ar}) dnsPut16(m, c);
  // One question is written whatever qd says. Its name takes 17 bytes and type plus class 4, so
  // the first record starts at 12 + 17 + 4 = 33.
  if (qd > 0) {
    // The capital E lets later tests tell accessors that keep the case from those that lower it.
    dnsPutName(m, "www.Example.com");
    dnsPut16(m, 1);
    dnsPut16(m, 1);
  }
  return m;
}

// Returns the text of the exception that read throws, or "" if it finishes. The cursor is a local
// copy, so tests that care about its final position call the reader directly.
template <class T>
std::string errorOf(const DnsBytes& m, size_t at, T&& read) {
  const uint8_t* p = m.data() + at;
  try {
    read(m.data(), m.data() + m.size(), p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DNSRRWire, NumbersAreBigEndianAndBounded) {
  const DnsBytes m = {0x00, 0x01, 0x51, 0x80, 0xAB};
  const uint8_t* p = m.data();
  // 0x00015180 is 86400. The end is set right behind the four bytes, so a read that fits exactly
  // must pass.
  EXPECT_EQ(DNSRR::get32(m.data(), m.data() + 4, p), 86400u);
  EXPECT_EQ(p, m.data() + 4);
  // One byte is left for a 16-bit read here, and three for a 32-bit read in the next check; both
  // must throw instead of reading past the end.
  EXPECT_EQ(errorOf(m, 4, [](auto b, auto e, auto& q) { DNSRR::get16(b, e, q); }), "p is out of range");
  EXPECT_EQ(errorOf(m, 2, [](auto b, auto e, auto& q) { DNSRR::get32(b, e, q); }), "p is out of range");
  p = m.data() + 3;
  EXPECT_EQ(DNSRR::get16(m.data(), m.data() + m.size(), p), 0x80AB);
}

TEST(DNSRRWire, PointerToQuestionContinuesAfterPointer) {
  DnsBytes m = message(1);
  const size_t at = m.size();
  // The two top bits mark a pointer and the other 14 hold the offset, here 12, where the
  // question's name begins.
  dnsPut16(m, 0xC00C);
  // Filler behind the pointer: the cursor must stop in front of it, two bytes on, and not where
  // the target name ends.
  dnsPut16(m, 0x7777);
  const uint8_t* p = m.data() + at;
  EXPECT_EQ(DNSRR::getDname(m.data(), m.data() + m.size(), p), "www.Example.com");
  EXPECT_EQ(p, m.data() + at + 2);
  p = m.data() + at;
  DNSRR::Bytes wire;
  DNSRR::decompressDname(m.data(), m.data() + m.size(), p, wire);
  DnsBytes expected;
  dnsPutName(expected, "www.Example.com");
  // The expanded form equals the name written out in full, with its case kept.
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(p, m.data() + at + 2);
  p = m.data() + at;
  DNSRR::skipDname(m.data(), m.data() + m.size(), p);
  EXPECT_EQ(p, m.data() + at + 2);
}

// A chain of `hops` pointers, each to the one before, the first to a name.
DnsBytes pointerChain(int hops, size_t& start) {
  // Without a question the message is 12 bytes long, so "a.b" sits at 12 and takes 5 bytes, and
  // the first pointer lands at 17.
  DnsBytes m = message(0, 0, 0, 0);
  size_t target = m.size();
  dnsPutName(m, "a.b");
  for (int i = 0; i < hops; ++i) {
    size_t here = m.size();
    // The target must stay below 0x4000 to fit the 14 offset bits; with 129 hops the largest one
    // is 271.
    dnsPut16(m, static_cast<uint16_t>(0xC000 | target));
    target = here;
  }
  // Reading from the last pointer written walks the chain backwards through all hops.
  start = target;
  return m;
}

TEST(DNSRRWire, CompressionLoopLimit) {
  size_t start = 0;
  // 128 pointers are the most a name may pass through; one more is reported as a loop. The cursor
  // still moves by only the two bytes of the first pointer.
  DnsBytes ok = pointerChain(128, start);
  const uint8_t* p = ok.data() + start;
  EXPECT_EQ(DNSRR::getDname(ok.data(), ok.data() + ok.size(), p), "a.b");
  EXPECT_EQ(p, ok.data() + start + 2);

  DnsBytes over = pointerChain(129, start);
  EXPECT_EQ(errorOf(over, start, [](auto b, auto e, auto& q) { DNSRR::getDname(b, e, q); }),
            "RR dname compression loop detected");

  // A pointer at offset 12 to offset 12 adds no label, so only the pointer limit can end the walk.
  DnsBytes self = message(0, 0, 0, 0);
  dnsPut16(self, 0xC00C);
  // The unary plus turns each lambda into a plain function pointer, giving the three a common type
  // for the list.
  for (auto read : {+[](const uint8_t*b, const uint8_t*e, const uint8_t*&q) { DNSRR::getDname(b, e, q); },
                    +[](const uint8_t*b, const uint8_t*e, const uint8_t*&q) { DNSRR::skipDname(b, e, q); },
                    +[](const uint8_t*b, const uint8_t*e, const uint8_t*&q) {
                      DNSRR::Bytes out;
                      DNSRR::decompressDname(b, e, q, out);
                    }})
    EXPECT_EQ(errorOf(self, 12, read), "RR dname compression loop detected");
}

// Pointers may revisit labels, but never beyond 255 bytes of name in all.
TEST(DNSRRWire, NamesStopAt255Bytes) {
  // Labels of 63 bytes: four make 256 bytes with the final zero, one too many;
  // three and one of 61 make exactly 255.
  auto labels = [](std::initializer_list<size_t> sizes) {
    // Twelve zero bytes stand in for the header, so that the name starts at an offset that
    // pointers may refer to.
    DnsBytes m(12, 0);
    for (size_t n : sizes) {
      m.push_back(static_cast<uint8_t>(n));
      m.insert(m.end(), n, 'x');
    }
    m.push_back(0);
    return m;
  };
  const auto readers = {
      +[](const uint8_t* b, const uint8_t* e, const uint8_t*& q) { DNSRR::getDname(b, e, q); },
      +[](const uint8_t* b, const uint8_t* e, const uint8_t*& q) { DNSRR::skipDname(b, e, q); },
      +[](const uint8_t* b, const uint8_t* e, const uint8_t*& q) {
        DNSRR::Bytes out;
        DNSRR::decompressDname(b, e, q, out);
      }};
  for (auto read : readers) {
    // Each label costs its length byte too: 3 * 64 + 62 + 1 is 255 and passes, while a last label
    // of 62 makes 256.
    EXPECT_EQ(errorOf(labels({63, 63, 63, 61}), 12, read), "");
    EXPECT_EQ(errorOf(labels({63, 63, 63, 62}), 12, read), "dname longer than 255 bytes");
  }
  const DnsBytes exact = labels({63, 63, 63, 61});
  const uint8_t* p = exact.data() + 12;
  DNSRR::Bytes wire;
  DNSRR::decompressDname(exact.data(), exact.data() + exact.size(), p, wire);
  EXPECT_EQ(wire.size(), 255u);

  // A label followed by a pointer back to itself grows until the bound, not
  // until the pointer limit: "a" then a pointer to the label.
  DnsBytes loop(12, 0);
  // Each round adds two bytes. After 127 rounds the name has 254, or 255 with the final zero, so
  // the 128th label breaks the bound when only 127 pointers have been followed.
  loop.insert(loop.end(), {0x01, 'a', 0xC0, 0x0C});
  for (auto read : readers) EXPECT_EQ(errorOf(loop, 12, read), "dname longer than 255 bytes");

  // Labels reached through a pointer count as well: 63 bytes here and 193
  // there make 256.
  for (size_t n : {61u, 62u}) {
    DnsBytes far = labels({63, 63, 63});
    // The second name starts at 12 + 193 = 205; its pointer leads back to the three labels at 12.
    const size_t at = far.size();
    far.push_back(static_cast<uint8_t>(n));
    far.insert(far.end(), n, 'y');
    far.insert(far.end(), {0xC0, 0x0C});
    for (auto read : readers)
      EXPECT_EQ(errorOf(far, at, read), n == 61 ? "" : "dname longer than 255 bytes") << n;
  }
}

// One malformed or borderline name with the error expected from each reader: text for getDname,
// wire for decompressDname, skip for skipDname. An empty string means the reader must accept the
// bytes.
struct NameCase {
  const char* what;
  DnsBytes tail;  // bytes after a 12-byte header; the name starts at 12
  const char* text;
  const char* wire;
  const char* skip;
};

class DNSRRNames : public ::testing::TestWithParam<NameCase> {};

// Gives the same bytes to the three readers but keeps separate expectations, because they differ
// in two rows: skipDname accepts a pointer into the header, and getDname accepts a zero byte
// inside a label.
TEST_P(DNSRRNames, ReadersAgreeOnFaults) {
  const NameCase& c = GetParam();
  DnsBytes m(12, 0);
  m.insert(m.end(), c.tail.begin(), c.tail.end());
  EXPECT_EQ(errorOf(m, 12, [](auto b, auto e, auto& q) { DNSRR::getDname(b, e, q); }), c.text) << c.what;
  EXPECT_EQ(errorOf(m, 12,
                    [](auto b, auto e, auto& q) {
                      DNSRR::Bytes out;
                      DNSRR::decompressDname(b, e, q, out);
                    }),
            c.wire)
      << c.what;
  EXPECT_EQ(errorOf(m, 12, [](auto b, auto e, auto& q) { DNSRR::skipDname(b, e, q); }), c.skip) << c.what;
}

// Offsets count from the start of the message. 0xC005 points to 5, inside the header; 0xC00E
// points to 14, which is the size of that message and so one past its last byte. Length bytes 64
// and 191 have top bits 01 and 10, which mark neither a label nor a pointer. The last row promises
// three bytes and has two, and is accepted.
INSTANTIATE_TEST_SUITE_P(Faults, DNSRRNames,
                         ::testing::Values(NameCase{"pointer into header",
                                                    {0xC0, 0x05},
                                                    "dname offset is invalid",
                                                    "dname offset is invalid",
                                                    ""},
                                           NameCase{"pointer to exactly the end",
                                                    {0xC0, 0x0E},
                                                    "dname offset is invalid",
                                                    "dname offset is invalid",
                                                    "dname offset is invalid"},
                                           NameCase{"pointer past end",
                                                    {0xC0, 0x20},
                                                    "dname offset is invalid",
                                                    "dname offset is invalid",
                                                    "dname offset is invalid"},
                                           NameCase{"pointer second byte missing",
                                                    {0x01, 'a', 0xC0},
                                                    "dname offset extends past end of buffer",
                                                    "dname offset extends past end of buffer",
                                                    "dname offset extends past end of buffer"},
                                           NameCase{"length byte 64",
                                                    {0x40, 'a', 0x00},
                                                    "Invalid RR invalid byte found in dname",
                                                    "Invalid RR invalid byte found in dname",
                                                    "Invalid RR invalid byte found in dname"},
                                           NameCase{"length byte 191",
                                                    {0xBF, 'a', 0x00},
                                                    "Invalid RR invalid byte found in dname",
                                                    "Invalid RR invalid byte found in dname",
                                                    "Invalid RR invalid byte found in dname"},
                                           NameCase{"zero inside label",
                                                    {0x02, 'a', 0x00, 0x00},
                                                    "",
                                                    "DNAME contains null byte within label",
                                                    "DNAME contains null byte within label"},
                                           NameCase{"runs into end", {0x03, 'a', 'b'}, "", "", ""}),
                         caseName<NameCase>);

// A cursor already at the end is an error, unlike a name that starts inside the message and is cut
// off, as in the next test.
TEST(DNSRRWire, CursorOutsideMessage) {
  DnsBytes m = message();
  EXPECT_EQ(errorOf(m, m.size(), [](auto b, auto e, auto& q) { DNSRR::getDname(b, e, q); }),
            "p is out of range");
  EXPECT_EQ(errorOf(m, m.size(), [](auto b, auto e, auto& q) { DNSRR::skipDname(b, e, q); }),
            "p is out of range");
}

TEST(DNSRRWire, TruncatedNameEndsAtEnd) {
  DnsBytes m(12, 0);
  m.insert(m.end(), {0x03, 'a', 'b'});
  const uint8_t* p = m.data() + 12;
  // The label claims three bytes but two remain: the reader returns those and stops at the end
  // without throwing.
  EXPECT_EQ(DNSRR::getDname(m.data(), m.data() + m.size(), p), "ab");
  EXPECT_EQ(p, m.data() + m.size());
}

TEST(DNSRRWire, LargeOffsetsReachFarTargets) {
  DnsBytes m(0x1502, 0);
  dnsPutName(m, "far.away");
  const size_t at = m.size();
  // 0xD5 0x02 is 0xC000 | 0x1502, so the low six bits of the first byte must be used as the high
  // part of the offset. Dropping them would lead to offset 2.
  m.push_back(0xD5);
  m.push_back(0x02);
  const uint8_t* p = m.data() + at;
  EXPECT_EQ(DNSRR::getDname(m.data(), m.data() + m.size(), p), "far.away");
  p = m.data() + at;
  DNSRR::Bytes wire;
  DNSRR::decompressDname(m.data(), m.data() + m.size(), p, wire);
  // Two length bytes, 3 + 4 letters and the final zero make 10.
  EXPECT_EQ(wire.size(), 10u);
  p = m.data() + at;
  DNSRR::skipDname(m.data(), m.data() + m.size(), p);
  EXPECT_EQ(p, m.data() + at + 2);
}

// An answer record "owner pointer + tail" after the question.
DnsBytes withAnswer(const DnsBytes& tail) {
  DnsBytes m = message(1);
  // The owner name is a pointer to the question, which keeps the record's start independent of the
  // name's length.
  dnsPut16(m, 0xC00C);
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

DnsBytes name(const std::string& n) {
  DnsBytes b;
  dnsPutName(b, n);
  return b;
}

// SOA data made of two names and then fixed zero bytes. The format has five 32-bit numbers there,
// so 20 is the one valid size.
DnsBytes soaData(size_t fixed) {
  DnsBytes d = name("ns.x");
  DnsBytes r = name("root.x");
  d.insert(d.end(), r.begin(), r.end());
  d.resize(d.size() + fixed, 0);
  return d;
}

// Record data for one type with the expected error; an empty error means the data must be
// accepted.
struct RdataCase {
  const char* what;
  uint16_t type;
  DnsBytes rdata;
  const char* error;
};

class DNSRRRdata : public ::testing::TestWithParam<RdataCase> {};

TEST_P(DNSRRRdata, Faults) {
  const RdataCase& c = GetParam();
  DnsBytes m = withAnswer(dnsRecordTail(c.type, 60, c.rdata));
  // The data ends the message and its 16-bit length stands right before it, so this offset is that
  // of the length field, where decompressRdata expects the cursor.
  const size_t at = m.size() - c.rdata.size() - 2;
  EXPECT_EQ(errorOf(m, at, [&](auto b, auto e, auto& q) { DNSRR::decompressRdata(b, e, c.type, q); }),
            c.error)
      << c.what;
}

// The name takes 5 bytes but the data length will say 6, so a byte is left over after the name has
// been read.
DnsBytes shortCname() {
  DnsBytes d = name("a.b");
  d.push_back(0);
  return d;
}

// The data lies at the end of the message, so the short MX and SRV rows fail on a 16-bit read that
// runs out of bytes: SRV needs three such numbers, and five bytes hold two and a half. SOA and
// CNAME are checked against the stated length instead. The A row shows that three bytes pass here
// without a length check.
INSTANTIATE_TEST_SUITE_P(
    Records, DNSRRRdata,
    ::testing::Values(RdataCase{"MX with one byte", 15, {0x00}, "p is out of range"},
                      RdataCase{"SRV with five bytes", 33, {0, 1, 0, 1, 0}, "p is out of range"},
                      RdataCase{"SOA 19", 6, soaData(19), "invalid SOA record"},
                      RdataCase{"SOA 21", 6, soaData(21), "invalid SOA record"},
                      RdataCase{"SOA 20", 6, soaData(20), ""},
                      RdataCase{"CNAME one byte short of its data", 5, shortCname(), "invalid record"},
                      RdataCase{"A of any length", 1, {1, 2, 3}, ""}),
    caseName<RdataCase>);

TEST(DNSRRWire, RdlengthBeyondMessage) {
  DnsBytes m = withAnswer(dnsRecordTail(1, 60, {1, 2, 3, 4}));
  m.pop_back();
  // After the cut, three data bytes and the two length bytes remain, so five back from the end is
  // the length field, which still says 4.
  const uint8_t* p = m.data() + m.size() - 5;
  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the exception
  // type as well.
  EXPECT_THROW(
      {
        try {
          DNSRR::decompressRdata(m.data(), m.data() + m.size(), 1, p);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "invalid rdlength length");
          throw;
        }
      },
      std::out_of_range);
}

TEST(DNSRRWire, CnamePointerIsStoredUncompressed) {
  DnsBytes m = withAnswer(dnsRecordTail(5, 60, {0xC0, 0x0C}));
  // Skips the header, the 17-byte question name and its type and class, to reach the answer's
  // owner name.
  const uint8_t* p = m.data() + 12 + 17 + 4;
  DNSRR rr = DNSRR::parse_rr(m.data(), m.data() + m.size(), p, 0);
  EXPECT_EQ(p, m.data() + m.size());
  // The data holds the full name instead of the two pointer bytes. getCNAME() keeps the case,
  // while getName() and getNameReversed() give lower case.
  EXPECT_EQ(rr.getData(), name("www.Example.com"));
  EXPECT_EQ(rr.getCNAME(), "www.Example.com");
  EXPECT_EQ(rr.getName(), "www.example.com");
  EXPECT_EQ(rr.getNameReversed(), "moc.elpmaxe.www");
}

TEST(DNSRRWire, ParseRaisesTtlToMinimum) {
  DnsBytes m = withAnswer(dnsRecordTail(1, 5, {10, 0, 0, 1}));
  // The minimum only raises: a TTL of 5 becomes 30 under a minimum of 30 and stays 5 under 0.
  for (auto [minTtl, expected] : {std::pair{30u, 30u}, std::pair{0u, 5u}}) {
    // parse_rr moves the cursor past the record, so each round needs a new one.
    const uint8_t* p = m.data() + 12 + 17 + 4;
    DNSRR rr = DNSRR::parse_rr(m.data(), m.data() + m.size(), p, minTtl);
    EXPECT_EQ(rr.getTTL(), expected);
    EXPECT_EQ(rr.getA().toString(), "10.0.0.1");
  }
}

TEST(DNSRRWire, FindSections) {
  DnsBytes m = message(1, 1, 1);
  // Section starts are kept as offsets, because growing the vector may move its bytes and would
  // leave pointers dangling.
  const size_t answer = m.size();
  dnsPut16(m, 0xC00C);
  DnsBytes a = dnsRecordTail(1, 60, {1, 2, 3, 4});
  m.insert(m.end(), a.begin(), a.end());
  const size_t authority = m.size();
  dnsPut16(m, 0xC00C);
  m.insert(m.end(), a.begin(), a.end());
  const size_t additional = m.size();
  dnsPut16(m, 0xC00C);
  m.insert(m.end(), a.begin(), a.end());
  const uint8_t* end = m.data() + m.size();
  const size_t starts[] = {answer, authority, additional};
  // Sections are numbered 0 for answer, 1 for authority and 2 for additional. The count starts at
  // -1 to show that the call sets it.
  for (int s = 0; s < 3; ++s) {
    int count = -1;
    EXPECT_EQ(DNSRR::find_rr(m.data(), end, count, s), m.data() + starts[s]);
    EXPECT_EQ(count, 1);
  }
  // Section numbers outside 0 to 2 give null and leave the count as it was.
  int count = 7;
  EXPECT_EQ(DNSRR::find_rr(m.data(), end, count, 3), nullptr);
  EXPECT_EQ(DNSRR::find_rr(m.data(), end, count, -1), nullptr);
  EXPECT_EQ(count, 7);
}

TEST(DNSRRWire, FindNeedsThirteenBytes) {
  int count = 7;
  DnsBytes header = message(0, 0, 0, 0);
  EXPECT_EQ(DNSRR::find_rr(header.data(), header.data() + header.size(), count, 0), nullptr);
  // This message is long enough but announces no answers, which also gives null with the count
  // unchanged.
  DnsBytes bare = message();
  EXPECT_EQ(DNSRR::find_rr(bare.data(), bare.data() + bare.size(), count, 0), nullptr);
  EXPECT_EQ(DNSRR::find_rr(bare.data(), bare.data() + 11, count, 0), nullptr);
  EXPECT_EQ(count, 7);
  // Counts that promise more than the message holds.
  DnsBytes lying = message(5);
  // Thirteen zero bytes hold one empty record of 11 bytes (name 1, type 2, class 2, TTL 4, length
  // 2) and two spare bytes. Finding the answers needs no walk and succeeds; reaching the authority
  // section means skipping five records, and the second one runs out of bytes.
  lying.resize(lying.size() + 13, 0);
  EXPECT_NE(DNSRR::find_rr(lying.data(), lying.data() + lying.size(), count, 0), nullptr);
  EXPECT_THROW(DNSRR::find_rr(lying.data(), lying.data() + lying.size(), count, 1), std::exception);
}

}  // namespace
