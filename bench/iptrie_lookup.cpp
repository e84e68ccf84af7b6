// Longest-prefix look-up in IPTrie against a simple baseline: one hash map
// per prefix length, probed from the longest length present to the shortest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "vantor-common/qvl-basic/net/IPTrie.h"

namespace {

// Times longest-prefix matching in two structures that hold the same random prefixes. A Fixture,
// built once for each address family and size, fills an IPTrie and a HashPerLength with equal
// entries and draws one list of queries. Both benchmarks walk that list in the same order, so
// their times and hit ratios can be set side by side. The hash side turns addresses, networks and
// netmasks into Keys through one conversion, which is what lets a mask be applied with two ANDs.
struct Key {
  uint64_t hi, lo;
  bool operator==(const Key& o) const { return hi == o.hi && lo == o.lo; }
};

struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
};

Key keyOf(const IPAddress& a) {
  Key k;
  // Sixteen bytes are read whatever the family, so bytes() has to point at that many even for
  // IPv4. The halves stay in memory order, which is enough because they are only compared, hashed
  // and ANDed.
  const uint8_t* b = a.bytes();
  std::memcpy(&k.hi, b, 8);
  std::memcpy(&k.lo, b + 8, 8);
  return k;
}

Key maskKey(Key k, const Key& mask) {
  return Key{k.hi & mask.hi, k.lo & mask.lo};
}

class HashPerLength {
 public:
  explicit HashPerLength(unsigned family) : family_(family) {}

  void insert(const IPCidr& c, int value) {
    unsigned len = c.prefix_length();
    // The index is the prefix length itself, so lengths not in use leave empty maps between the
    // others.
    if (maps_.size() <= len) maps_.resize(len + 1);
    maps_[len][keyOf(c.networkAddress())] = value;
    if (std::find(lengths_.begin(), lengths_.end(), len) == lengths_.end()) {
      lengths_.push_back(len);
      // Sorting through reverse iterators gives descending order: 24 and 16 joined by 20 become
      // 24, 20, 16. Positions shift, so masks_ is rebuilt to keep masks_[i] the netmask of
      // lengths_[i].
      std::sort(lengths_.rbegin(), lengths_.rend());
      masks_.clear();
      for (unsigned l : lengths_) masks_.push_back(keyOf(IPAddress::makeNetmask(family_, l)));
    }
  }

  const int* find(const IPAddress& a) const {
    Key k = keyOf(a);
    // Lengths run from longest to shortest, so the first hit is the longest match. A miss costs
    // one probe for each distinct length.
    for (size_t i = 0; i < lengths_.size(); ++i) {
      const auto& m = maps_[lengths_[i]];
      auto it = m.find(maskKey(k, masks_[i]));
      if (it != m.end()) return &it->second;
    }
    return nullptr;
  }

 private:
  unsigned family_;
  std::vector<std::unordered_map<Key, int, KeyHash>> maps_;
  std::vector<unsigned> lengths_;
  std::vector<Key> masks_;
};

IPAddress randomAddress(std::mt19937_64& rng, bool v6) {
  uint8_t b[16];
  uint64_t hi = rng(), lo = rng();
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
  if (v6) b[0] = 0x20 | (b[0] & 0x0f);  // global unicast space, as routes would be
  return IPAddress(v6 ? AF_INET6 : AF_INET, b);
}

// Route-table-like lengths: mostly /16 to /24 (IPv4) or /32 to /64 (IPv6).
unsigned randomLength(std::mt19937_64& rng, bool v6) {
  if (v6) return rng() % 10 == 0 ? 128 : 32 + static_cast<unsigned>(rng() % 33);
  return rng() % 10 == 0 ? 8 + static_cast<unsigned>(rng() % 25) : 16 + static_cast<unsigned>(rng() % 9);
}

struct Fixture {
  IPTrie<int> trie;
  HashPerLength hashes;
  std::vector<IPAddress> queries;

  Fixture(bool v6, size_t n) : hashes(v6 ? AF_INET6 : AF_INET) {
    // The seed differs for each pair, such as 2000 for IPv4 and 2001 for IPv6 at n = 1000, and
    // makes the data repeatable.
    std::mt19937_64 rng(n * 2 + v6);
    std::vector<IPCidr> stored;
    while (trie.size() < n) {
      IPCidr c = IPCidr(randomAddress(rng, v6), randomLength(rng, v6)).normalized();
      // The value is the size before insertion and the next line takes the size after it less one,
      // so both structures store the same number. Duplicates are skipped and do not count towards
      // n.
      if (trie.insert(std::make_pair(c, static_cast<int>(trie.size()))).second) {
        hashes.insert(c, static_cast<int>(trie.size()) - 1);
        stored.push_back(c);
      }
    }
    // Half the queries fall inside stored prefixes, half anywhere.
    for (int i = 0; i < 8192; ++i) {
      IPAddress a = randomAddress(rng, v6);
      if (i % 2) {
        const IPCidr& c = stored[rng() % stored.size()];
        a = (c.networkAddress() & c.netmask()) | (a & ~c.netmask());
      }
      queries.push_back(a);
    }
  }
};

Fixture& fixture(bool v6, size_t n) {
  static std::map<std::pair<bool, size_t>, std::unique_ptr<Fixture>> cache;
  auto& f = cache[{v6, n}];
  if (!f) f = std::make_unique<Fixture>(v6, n);
  return *f;
}

void BM_IPTrieFind(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index and works only while the query count is 8192, a power of two.
    auto it = f.trie.find(f.queries[i++ & 8191]);
    hits += it != f.trie.end();
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(std::max<size_t>(i, 1));
}

void BM_HashPerLengthFind(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const int* v = f.hashes.find(f.queries[i++ & 8191]);
    hits += v != nullptr;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(std::max<size_t>(i, 1));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"v6", "prefixes"});
  for (int v6 : {0, 1})
    for (int n : {1000, 100000, 500000}) b->Args({v6, n});
}

BENCHMARK(BM_IPTrieFind)->Apply(Sizes);
BENCHMARK(BM_HashPerLengthFind)->Apply(Sizes);

}  // namespace
