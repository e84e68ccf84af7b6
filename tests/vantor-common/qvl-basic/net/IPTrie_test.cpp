/*
 * Drives a prefix trie keyed by IPCidr through its public interface: lookups, insertion, erasure,
 * walks in both directions, copying and comparison. Most tests build a small tree from text keys
 * and check entries, or node counts through size(true), which also counts the valueless glue nodes
 * where paths branch. Two randomised tests run the same operations on the trie and on a std::map,
 * then compare them. Forward iteration visits entries in key order, while decrementing an iterator
 * moves outward to the enclosing entry, so the two are not inverses.
 */
#include "vantor-common/qvl-basic/net/IPTrie.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Trie = IPTrie<int>;

IPCidr PIPTrie(const char* text) {
  return IPCidr(std::string(text));
}
IPAddress A(const char* text) {
  return IPAddress(std::string(text));
}

// Keeps the trie's iteration order, so comparing the result checks order as well as content.
std::vector<std::string> keys(const Trie& t) {
  std::vector<std::string> out;
  for (const auto& e : t) out.push_back(e.first.toString());
  return out;
}

// Checks the tree's shape through its public walk: every entry's nearest
// enclosing entry includes it and is shorter or equal, and the number of
// entries walked matches size().
void expectConsistent(const Trie& t) {
  uint64_t n = 0;
  for (auto it = t.begin(); it != t.end(); ++it) {
    ++n;
    // The step outward is made on a copy because decrementing leads to the enclosing entry, not to
    // the previously visited one, and the loop still needs its own position. An outermost entry
    // yields end(), which has no key to test.
    auto up = it;
    --up;
    if (up != t.end()) {
      EXPECT_TRUE(up->first.includes(it->first)) << up->first << " above " << it->first;
    }
  }
  EXPECT_EQ(n, t.size());
}

TEST(IPTrie, EmptyTree) {
  Trie t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
  EXPECT_EQ(t.size(true), 0u);
  EXPECT_EQ(t.find(A("10.0.0.1")), t.end());
  EXPECT_EQ(t.find(PIPTrie("::/0")), t.end());
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.0/8")), t.end());
  t.erase(PIPTrie("10.0.0.0/8"));
  EXPECT_EQ(t.erase(t.end()), t.end());
}

struct LookupCase {
  const char* query;  // an address, or a prefix when it holds '/'
  const char* match;  // "" for end()
};

// A small tree of both families.
class IPTrieLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  // Runs before each case, so every query gets a fresh tree. There is an IPv6 default route but no
  // IPv4 one, which lets IPv4 queries miss while valid IPv6 ones fall back to ::/0.
  void SetUp() override {
    int v = 0;
    for (const char* k : {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "192.168.0.0/16", "0.0.0.0/1",
                          "2001:db8::/32", "2001:db8:1::/48", "2001:10::/28", "::/0"})
      t.insert(PIPTrie(k), ++v);
  }
  Trie t;
};

TEST_P(IPTrieLookup, LongestPrefixMatch) {
  const LookupCase& c = GetParam();
  std::string q = c.query;
  // The slash picks the overload: a bare address matches at full width, whereas a prefix can only
  // match entries no longer than itself.
  Trie::iterator it = q.find('/') == std::string::npos ? t.find(IPAddress(q)) : t.find(IPCidr(q));
  if (*c.match == '\0') {
    EXPECT_EQ(it, t.end()) << q;
  } else {
    ASSERT_NE(it, t.end()) << q;
    EXPECT_EQ(it->first.toString(), c.match) << q;
  }
  // The const overload must land on the same entry; the mutable iterator is converted so that the
  // two can be compared.
  const Trie& ct = t;
  Trie::const_iterator cit = q.find('/') == std::string::npos ? ct.find(IPAddress(q)) : ct.find(IPCidr(q));
  EXPECT_TRUE(cit == Trie::const_iterator(it));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPTrieLookup,
    ::testing::Values(LookupCase{"10.1.2.3", "10.1.2.0/24"}, LookupCase{"10.1.3.1", "10.1.0.0/16"},
                      LookupCase{"10.2.0.1", "10.0.0.0/8"}, LookupCase{"11.0.0.1", "0.0.0.0/1"},
                      LookupCase{"192.168.4.4", "192.168.0.0/16"}, LookupCase{"192.169.0.1", ""},
                      LookupCase{"10.1.0.0/16", "10.1.0.0/16"}, LookupCase{"10.1.0.0/15", "10.0.0.0/8"},
                      LookupCase{"10.0.0.0/7", "0.0.0.0/1"}, LookupCase{"0.0.0.0/0", ""},
                      LookupCase{"2001:db8:1::5", "2001:db8:1::/48"},
                      LookupCase{"2001:db8:2::5", "2001:db8::/32"}, LookupCase{"2001:10::1", "2001:10::/28"},
                      LookupCase{"fe80::1", "::/0"}, LookupCase{"::/0", "::/0"},
                      LookupCase{"10.0.0.0/33", ""}, LookupCase{"invalid", ""}));

TEST(IPTrie, ExactFind) {
  Trie t;
  t.insert(PIPTrie("10.0.0.0/8"), 1);
  t.insert(PIPTrie("10.1.0.0/16"), 2);
  // The stored /16 covers this /24, but an exact search does not fall back to a covering entry.
  EXPECT_EQ(t.find_exact(PIPTrie("10.1.0.0/24")), t.end());
  EXPECT_EQ(t.find_exact(PIPTrie("10.1.0.0/16"))->second, 2);
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.0/8"))->second, 1);
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.1/8")), t.end());
  t.insert(PIPTrie("10.0.0.1/32"), 3);
  const Trie& ct = t;
  // An address searched exactly stands for its full-length prefix, here /32.
  EXPECT_EQ(ct.find_exact(A("10.0.0.1"))->second, 3);
  EXPECT_EQ(ct.find_exact(A("10.0.0.2")), ct.end());
}

TEST(IPTrie, GlueNodes) {
  Trie t;
  t.insert(PIPTrie("10.0.0.0/24"), 1);
  t.insert(PIPTrie("10.0.1.0/24"), 2);
  EXPECT_EQ(t.size(false), 2u);
  EXPECT_EQ(t.size(true), 3u);
  // A glue node holds no value and must never come back from a lookup, even when the query equals
  // its prefix.
  EXPECT_EQ(t.find(PIPTrie("10.0.0.0/23")), t.end());
  EXPECT_EQ(t.find(A("10.0.2.1")), t.end());
  // Inserting the glue node's own prefix gives that node a value instead of adding one: the entry
  // count rises to three and the node count stays at three.
  auto r = t.insert(std::make_pair(PIPTrie("10.0.0.0/23"), 3));
  EXPECT_TRUE(r.second);
  EXPECT_EQ(r.first->second, 3);
  EXPECT_EQ(t.size(true), 3u);
  EXPECT_EQ(t.size(false), 3u);
  EXPECT_EQ(t.find(A("10.0.0.200"))->first, PIPTrie("10.0.0.0/24"));

  // Erasing one of two siblings takes the glue node with it.
  Trie u;
  u.insert(PIPTrie("10.0.0.0/24"), 1);
  u.insert(PIPTrie("10.0.1.0/24"), 2);
  u.erase(PIPTrie("10.0.0.0/24"));
  EXPECT_EQ(u.size(true), 1u);
  EXPECT_EQ(keys(u), std::vector<std::string>{"10.0.1.0/24"});
  EXPECT_EQ(u.find(A("10.0.1.1"))->second, 2);
  EXPECT_EQ(u.find(A("10.0.0.1")), u.end());
}

TEST(IPTrie, InsertKeepsOrAssigns) {
  Trie t;
  EXPECT_TRUE(t.insert(std::make_pair(PIPTrie("10.0.0.0/8"), 1)).second);
  // The two insert forms differ on a duplicate: the pair form keeps the stored value and reports
  // false, while the key and value form overwrites.
  auto r = t.insert(std::make_pair(PIPTrie("10.0.0.0/8"), 2));
  EXPECT_FALSE(r.second);
  EXPECT_EQ(r.first->second, 1);
  t.insert(PIPTrie("10.0.0.0/8"), 3);
  EXPECT_EQ(t.find(A("10.0.0.1"))->second, 3);
  EXPECT_EQ(t.size(), 1u);

  // A shorter prefix goes above a stored one.
  t.insert(PIPTrie("10.0.0.0/24"), 4);
  // The /16 has to be linked between the existing /8 and /24. All three nest, so no glue node is
  // needed and size(true) is 3.
  t.insert(PIPTrie("10.0.0.0/16"), 5);
  EXPECT_EQ(t.find(A("10.0.0.1"))->second, 4);
  EXPECT_EQ(t.find(A("10.0.1.1"))->second, 5);
  EXPECT_EQ(t.size(true), 3u);
}

TEST(IPTrie, InvalidKeysThrowAndChangeNothing) {
  Trie t;
  t.insert(PIPTrie("10.0.0.0/8"), 1);
  for (const IPCidr& bad : {IPCidr(), PIPTrie("10.0.0.0/33"), PIPTrie("::/129"), PIPTrie("10.0.0.0/264")}) {
    try {
      t.insert(bad, 2);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "IPTrie::insert requires a valid prefix");
    }
  }
  EXPECT_THROW(t.insert(std::make_pair(IPCidr(), 1)), std::invalid_argument);
  // Counting glue nodes too shows that the failed inserts left no partial path behind.
  EXPECT_EQ(t.size(true), 1u);
}

TEST(IPTrie, DereferencingEndThrows) {
  Trie t;
  try {
    (void)*t.end();
    ADD_FAILURE() << "no exception";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "attempt to dereference IPTrie::end");
  }
  const Trie& ct = t;
  EXPECT_THROW((void)ct.end()->first, std::range_error);
  // A failed lookup returns end(), so using its result unchecked raises the same exception instead
  // of reading a missing entry.
  EXPECT_THROW((void)t.find(A("1.1.1.1"))->second, std::range_error);
}

TEST(IPTrie, WalkOrder) {
  Trie t;
  int v = 0;
  for (const char* k :
       {"10.0.1.0/24", "192.168.0.0/16", "::/0", "10.0.0.0/8", "10.0.0.0/24", "2001:db8::/32"})
    t.insert(PIPTrie(k), ++v);
  // The order does not depend on insertion: IPv4 comes before IPv6, an enclosing prefix before
  // those inside it, and siblings by ascending address.
  EXPECT_EQ(keys(t), (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/24", "10.0.1.0/24", "192.168.0.0/16",
                                               "::/0", "2001:db8::/32"}));
  auto it = t.begin();
  auto old = it++;
  EXPECT_EQ(old->first, PIPTrie("10.0.0.0/8"));
  EXPECT_EQ(it->first, PIPTrie("10.0.0.0/24"));

  // With no IPv4 entries, begin() has to go straight to the IPv6 ones.
  Trie v6only;
  v6only.insert(PIPTrie("2001:db8::/32"), 1);
  v6only.insert(PIPTrie("2001:db8::/48"), 2);
  EXPECT_EQ(keys(v6only), (std::vector<std::string>{"2001:db8::/32", "2001:db8::/48"}));
}

TEST(IPTrie, DefaultRoutesStayInTheirFamily) {
  Trie t;
  t.insert(PIPTrie("0.0.0.0/0"), 4);
  EXPECT_EQ(t.find(A("::1")), t.end());
  EXPECT_EQ(t.find(A("200.1.1.1"))->second, 4);
  t.insert(PIPTrie("::/0"), 6);
  EXPECT_EQ(t.find(A("::1"))->second, 6);
  // An IPv4-mapped address is still an IPv6 key, so it matches ::/0 with value 6 and not the IPv4
  // default with value 4.
  EXPECT_EQ(t.find(A("::ffff:1.2.3.4"))->second, 6);
}

TEST(IPTrie, OutwardWalk) {
  Trie t;
  t.insert(PIPTrie("0.0.0.0/0"), 0);
  t.insert(PIPTrie("10.0.0.0/8"), 8);
  t.insert(PIPTrie("10.1.0.0/16"), 16);
  t.insert(PIPTrie("10.2.0.0/16"), 99);
  t.insert(PIPTrie("10.1.128.0/17"), 17);
  t.insert(PIPTrie("10.1.64.0/18"), 18);
  auto it = t.find(A("10.1.2.3"));
  std::vector<int> seen;
  for (; it != t.end(); --it) seen.push_back(it->second);
  EXPECT_EQ(seen, (std::vector<int>{16, 8, 0}));

  Trie g;
  g.insert(PIPTrie("10.0.0.0/8"), 8);
  g.insert(PIPTrie("10.1.0.0/24"), 24);
  g.insert(PIPTrie("10.1.1.0/24"), 25);  // a glue node 10.1.0.0/23 between
  auto gi = g.find(A("10.1.1.9"));
  EXPECT_EQ(gi->second, 25);
  // Moving outward skips the glue node and stops at the /8, the next node with a value. The
  // postfix form returns the position held before the move.
  auto post = gi--;
  EXPECT_EQ(post->second, 25);
  EXPECT_EQ(gi->second, 8);
  --gi;
  EXPECT_EQ(gi, g.end());
  // Decrementing end() leaves it at end(), so an outward loop cannot wrap round to some entry.
  --gi;
  EXPECT_EQ(gi, g.end());
}

TEST(IPTrie, EraseByKeyRemovesOnlyThatKey) {
  Trie t;
  t.insert(PIPTrie("10.0.0.0/8"), 1);
  t.erase(PIPTrie("10.1.2.0/24"));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find(A("10.1.2.3"))->second, 1);
  t.erase(PIPTrie("10.0.0.1/8"));
  EXPECT_EQ(t.size(), 1u);
  t.erase(PIPTrie("10.0.0.0/8"));
  EXPECT_TRUE(t.empty());
}

TEST(IPTrie, EraseWithTwoChildrenLeavesGlue) {
  Trie t;
  t.insert(PIPTrie("10.0.0.0/8"), 1);
  t.insert(PIPTrie("10.0.0.0/16"), 2);
  t.insert(PIPTrie("10.0.0.0/24"), 3);
  t.insert(PIPTrie("10.0.128.0/24"), 4);
  // The two /24 keys differ in the first bit of the third octet (0 against 128), so they branch
  // exactly at /16. The stored /16 is that branch point, and four entries need just four nodes.
  ASSERT_EQ(t.size(true), 4u);
  t.erase(PIPTrie("10.0.0.0/16"));
  EXPECT_EQ(t.size(false), 3u);
  EXPECT_EQ(t.size(true), 4u);
  EXPECT_EQ(t.find(A("10.0.64.1"))->second, 1);
  EXPECT_EQ(t.find(A("10.0.128.1"))->second, 4);
  // Re-inserting the key turns the glue node back into an entry.
  EXPECT_TRUE(t.insert(std::make_pair(PIPTrie("10.0.0.0/16"), 5)).second);
  EXPECT_EQ(t.size(true), 4u);
  EXPECT_EQ(t.find(A("10.0.64.1"))->second, 5);
  // Erasing one child then splices the glue node out again.
  t.erase(PIPTrie("10.0.0.0/16"));
  t.erase(PIPTrie("10.0.0.0/24"));
  EXPECT_EQ(t.size(true), 2u);
  EXPECT_EQ(keys(t), (std::vector<std::string>{"10.0.0.0/8", "10.0.128.0/24"}));
  expectConsistent(t);
}

TEST(IPTrie, EraseReturnsTheFollowingEntry) {
  Trie t;
  int v = 0;
  for (const char* k : {"10.0.1.0/24", "192.168.0.0/16", "::/0", "10.0.0.0/8", "10.0.0.0/24", "2001:db8::/32",
                        "10.0.0.0/25", "10.0.0.128/25"})
    t.insert(PIPTrie(k), ++v);
  std::vector<std::string> expected = keys(t);
  // Taken before the erase, so the comparison below also proves that removing the first entry does
  // not invalidate an iterator to the second.
  auto second = ++t.begin();
  auto after = t.erase(t.begin());
  EXPECT_EQ(after, second) << "iterators to other entries stay valid";
  // Starts at 1 because the first expected key is already erased.
  size_t i = 1;
  for (auto it = after; it != t.end(); ++i) {
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(it->first.toString(), expected[i]);
    // Continue from the returned iterator; the one passed in refers to an entry that no longer
    // exists.
    it = t.erase(it);
  }
  EXPECT_EQ(i, expected.size());
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.size(true), 0u);
  EXPECT_EQ(t.begin(), t.end());
}

TEST(IPTrie, CopiesAreIndependent) {
  Trie t;
  for (const char* k : {"10.0.0.0/24", "10.0.1.0/24", "10.0.0.0/8", "2001:db8::/32"}) t.insert(PIPTrie(k), 1);
  Trie c(t);
  EXPECT_TRUE(c.sentinel() == t.sentinel());
  c.erase(PIPTrie("10.0.0.0/24"));
  c.insert(PIPTrie("10.0.1.0/24"), 7);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.size(true), 5u);
  EXPECT_EQ(t.find(A("10.0.1.1"))->second, 1);
  EXPECT_EQ(t.find(A("10.0.0.1"))->first, PIPTrie("10.0.0.0/24"));
  EXPECT_EQ(c.size(true), 3u);
  EXPECT_FALSE(c.sentinel() == t.sentinel());
  Trie d;
  d.insert(PIPTrie("1.0.0.0/8"), 1);
  d = t;
  EXPECT_EQ(keys(d), keys(t));
  EXPECT_TRUE(d.sentinel() == t.sentinel());
  Trie& same = d;
  // Self-assignment must keep the entries; clearing the target before copying would destroy the
  // source too.
  d = same;
  EXPECT_EQ(d.size(), 4u);
  d.clear();
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.size(true), 0u);
  EXPECT_EQ(t.size(), 4u);
}

TEST(IPTrie, ShapeComparison) {
  Trie a, b;
  for (const char* k : {"10.0.0.0/24", "10.0.1.0/24"}) {
    a.insert(PIPTrie(k), 1);
    b.insert(PIPTrie(k), 1);
  }
  EXPECT_TRUE(a.sentinel() == b.sentinel());
  b.insert(PIPTrie("10.0.1.0/24"), 2);
  EXPECT_FALSE(a.sentinel() == b.sentinel()) << "values differ";
  // Restores the equal value first, so that the extra IPv6 entry is the only difference left for
  // the next comparison.
  b.insert(PIPTrie("10.0.1.0/24"), 1);
  b.insert(PIPTrie("2001:db8::/32"), 1);
  EXPECT_FALSE(a.sentinel() == b.sentinel()) << "shapes differ";
}

TEST(IPTrie, ValueTypesInUse) {
  IPTrie<std::set<int>> sets;
  sets.insert(PIPTrie("10.0.0.0/8"), {1, 2});
  // The value is changed in place through the iterator, and a later lookup sees the third element.
  sets.find(A("10.1.1.1"))->second.insert(3);
  EXPECT_EQ(sets.find(A("10.9.9.9"))->second, (std::set<int>{1, 2, 3}));
  IPTrie<std::shared_ptr<std::string>> owners;
  auto owner = std::make_shared<std::string>("dev");
  owners.insert(PIPTrie("10.0.0.0/24"), owner);
  owners.insert(PIPTrie("10.0.1.0/24"), owner);
  owners.erase(PIPTrie("10.0.0.0/24"));
  // Three references existed: the local one and one per entry. Erasing an entry must release its
  // value at once, leaving two, and clear() releases the other.
  EXPECT_EQ(owner.use_count(), 2);
  owners.clear();
  EXPECT_EQ(owner.use_count(), 1);
}

// Keys with host bits are entries of their own, found exactly, next to
// their normalized form.
TEST(IPTrie, KeysWithHostBits) {
  Trie t;
  t.insert(PIPTrie("10.0.0.0/24"), 1);
  t.insert(PIPTrie("10.0.0.5/24"), 2);
  // All three keys name the same /24 network yet count as separate entries; only a repeat with
  // identical host bits is refused as a duplicate.
  EXPECT_TRUE(t.insert(std::make_pair(PIPTrie("10.0.0.7/24"), 3)).second);
  EXPECT_FALSE(t.insert(std::make_pair(PIPTrie("10.0.0.0/24"), 9)).second);
  EXPECT_FALSE(t.insert(std::make_pair(PIPTrie("10.0.0.5/24"), 9)).second);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.0/24"))->second, 1);
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.5/24"))->second, 2);
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.7/24"))->second, 3);
  // Entries of equal length on the same network lie on one path, so removing one must not cut off
  // the others.
  t.erase(PIPTrie("10.0.0.5/24"));
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.7/24"))->second, 3);
  EXPECT_EQ(t.find_exact(PIPTrie("10.0.0.0/24"))->second, 1);
  expectConsistent(t);
}

IPAddress randomAddress(std::mt19937_64& rng, bool v6) {
  // Sized for IPv6; an IPv4 address takes just the first four bytes.
  uint8_t b[16];
  uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  // Few distinct leading bytes, so prefixes nest and share paths.
  b[0] = static_cast<uint8_t>(v6 ? 0x20 : 10);
  b[1] &= 0x03;
  return IPAddress(v6 ? AF_INET6 : AF_INET, b);
}

// A naive model: the longest stored prefix that includes the query.
const std::pair<const IPCidr, int>* naiveFind(const std::map<IPCidr, int>& model, const IPCidr& q) {
  // The result points into the model and stays valid until that entry is erased. It is null when
  // nothing matches.
  const std::pair<const IPCidr, int>* best = nullptr;
  for (const auto& e : model)
    if (e.first.includes(q) && (!best || e.first.prefix_length() > best->first.prefix_length())) best = &e;
  return best;
}

TEST(IPTrie, RandomisedAgainstLinearScan) {
  std::mt19937_64 rng(20261213);
  Trie t;
  std::map<IPCidr, int> model;
  for (int i = 0; i < 4000; ++i) {
    bool v6 = rng() & 1;
    unsigned width = v6 ? 128 : 32;
    // Normalising leaves one key per network and length, so the longest match is unique and both
    // sides must agree on it. The modulus is width + 1 so that lengths from 0 to the full width
    // can occur.
    IPCidr key = IPCidr(randomAddress(rng, v6), static_cast<unsigned>(rng() % (width + 1))).normalized();
    int value = static_cast<int>(rng() % 1000000);
    t.insert(key, value);
    model[key] = value;
    if (i % 5 == 4) {
      // Erase a stored key now and then.
      auto victim = model.begin();
      // The model cannot be empty here, because this round has just stored a key, so the modulus
      // is never zero.
      std::advance(victim, static_cast<long>(rng() % model.size()));
      // The trie goes first: the key passed in belongs to the map entry that the next line
      // destroys.
      t.erase(victim->first);
      model.erase(victim);
    }
  }
  ASSERT_EQ(t.size(), model.size());
  std::vector<std::string> walked = keys(t);
  // A set drops repeats, so a key visited twice in place of another would make the sizes differ.
  std::set<std::string> walkedSet(walked.begin(), walked.end());
  EXPECT_EQ(walkedSet.size(), model.size());
  for (const auto& e : model) {
    ASSERT_NE(t.find_exact(e.first), t.end()) << e.first;
    EXPECT_EQ(t.find_exact(e.first)->second, e.second);
  }
  for (int i = 0; i < 20000; ++i) {
    bool v6 = rng() & 1;
    unsigned width = v6 ? 128 : 32;
    // Odd rounds ask for a full-width address, even ones for a prefix of random length. The query
    // is not normalised, so it may carry host bits.
    IPCidr q(randomAddress(rng, v6), i % 2 ? width : static_cast<unsigned>(rng() % (width + 1)));
    const auto* want = naiveFind(model, q);
    auto got = t.find(q);
    if (!want) {
      EXPECT_EQ(got, t.end()) << q;
    } else {
      ASSERT_NE(got, t.end()) << q;
      EXPECT_EQ(got->first, want->first) << q;
      EXPECT_EQ(got->second, want->second) << q;
    }
  }
  expectConsistent(t);
  // Walk order within a family: a prefix before the prefixes inside it, and
  // IPv4 before IPv6.
  IPCidr prev;
  for (const auto& e : t) {
    // A default-constructed prefix is not valid, so the first entry has no predecessor and is
    // skipped by both branches.
    if (prev.isValid() && prev.addressFamily() == e.first.addressFamily()) {
      EXPECT_TRUE(prev.networkAddress() < e.first.networkAddress() ||
                  (prev.networkAddress() == e.first.networkAddress() &&
                   prev.prefix_length() < e.first.prefix_length()))
          << prev << " then " << e.first;
    } else if (prev.isValid()) {
      // Relies on AF_INET being numerically smaller than AF_INET6.
      EXPECT_LT(prev.addressFamily(), e.first.addressFamily());
    }
    prev = e.first;
  }
}

// Random keys with host bits, inserted and erased: every stored key stays
// unique and exactly findable, and erasing never disturbs other entries.
TEST(IPTrie, RandomisedKeysWithHostBits) {
  std::mt19937_64 rng(7);
  Trie t;
  std::map<IPCidr, int> model;
  for (int i = 0; i < 6000; ++i) {
    bool v6 = rng() & 1;
    // The key space is kept small so that repeats and successful erasures are frequent. IPv4 has 8
    // addresses times 9 lengths, or 72 keys; IPv6 has 8 * 8 * 9, or 576.
    uint8_t b[16] = {static_cast<uint8_t>(v6 ? 0x20 : 10), 0, 0, static_cast<uint8_t>(rng() % 8)};
    if (v6) b[15] = static_cast<uint8_t>(rng() % 8);
    IPCidr key(IPAddress(v6 ? AF_INET6 : AF_INET, b),
               static_cast<unsigned>(v6 ? 120 + rng() % 9 : 24 + rng() % 9));
    // About a third of the rounds erase. The key is often absent, and then neither container may
    // change.
    if (rng() % 3 == 0) {
      t.erase(key);
      model.erase(key);
    } else {
      bool fresh = model.emplace(key, i).second;
      // Like emplace, the pair form keeps the first value for a duplicate, so the stored values
      // agree as well as the reported result.
      EXPECT_EQ(t.insert(std::make_pair(key, i)).second, fresh) << key;
    }
  }
  ASSERT_EQ(t.size(), model.size());
  for (const auto& e : model) {
    ASSERT_NE(t.find_exact(e.first), t.end()) << e.first;
    EXPECT_EQ(t.find_exact(e.first)->second, e.second) << e.first;
  }
  std::vector<std::string> walked = keys(t);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), model.size());
  expectConsistent(t);
}

TEST(IPTrie, DeepPathsCopyAndCompare) {
  // Every /L prefix of one address nests in the one before: a path of 129 nodes.
  IPTrie<int> t;
  for (unsigned len = 0; len <= 128; ++len)
    t.insert(IPCidr(A("2001:db8::1"), len).normalized(), static_cast<int>(len));
  IPTrie<int> c = t;
  EXPECT_TRUE(c.sentinel() == t.sentinel());
  EXPECT_EQ(c.find(A("2001:db8::1"))->second, 128);
  // ::1 and ::2 end in the bits 01 and 10, so they share 126 bits and the /126 is the longest
  // match.
  EXPECT_EQ(c.find(A("2001:db8::2"))->second, 126);
  int depth = 0;
  for (auto it = c.find(A("2001:db8::1")); it != c.end(); --it) ++depth;
  EXPECT_EQ(depth, 129);
}

}  // namespace
