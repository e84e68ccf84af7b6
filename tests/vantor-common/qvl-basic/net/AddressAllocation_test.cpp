// The address operations used per packet must not touch the heap. The
// sanitizer runtime reports every allocation to an installed hook, which
// counts them while a check runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "vantor-common/qvl-basic/net/IPTrie.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The two
// definitions are identical, so a compiler that matches both sees a legal redefinition.
#define VELOMAR_ALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELOMAR_ALLOC_HOOKS 1
#endif

#ifdef VELOMAR_ALLOC_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Atomic because the hook runs in whichever thread allocates.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

#ifdef VELOMAR_ALLOC_HOOKS
// Must not allocate, or it would call itself again.
void onMalloc(const volatile void*, size_t) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
// Frees are not counted; the install call takes a pair of hooks.
void onFree(const volatile void*) {}
#endif

// Runs `fn` and returns how many allocations it made.
template <class F>
long allocationsIn(F fn) {
  // The counter is cleared before counting starts, and `fn` has already been copied into the
  // parameter, so neither adds to the result.
  allocations = 0;
  counting = true;
  fn();
  counting = false;
  return allocations.load();
}

TEST(AddressAllocation, PerPacketOperationsAllocateNothing) {
#ifdef VELOMAR_ALLOC_HOOKS
  // Static, so repeating the test in one process installs the hooks once. Zero means that
  // installation failed.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  ASSERT_NE(installed, 0);
#else
  GTEST_SKIP() << "needs the sanitizer allocation hooks";
#endif
  IPTrie<int> trie;
  int v = 0;
  // The trie is filled before counting starts, since inserting may allocate; the values run from 1
  // to 9 in list order.
  for (const char* k : {"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.3.0/24", "::/0",
                        "2001:db8::/32", "2001:db8:1::/48", "2001:10::/28"})
    trie.insert(IPCidr(std::string(k)), ++v);
  const IPAddress a4("10.1.2.3"), b4("10.1.3.1"), a6("2001:db8:1::5"), hit("2001:10::1");
  const IPCidr p4("10.1.0.0/16"), p6("2001:db8::/32");
  const SockAddr s4(a4, 500), s6(a6, 500);
  const MACAddress m1("00:11:22:33:44:55"), m2("00:11:22:33:44:56");

  // Sanity: the hook sees an allocation.
  EXPECT_GT(allocationsIn([] { delete new std::string(100, 'x'); }), 0);

  // Collecting the results and checking the sum at the end keeps the optimizer from dropping the
  // measured calls.
  long sum = 0;
  long n = allocationsIn([&] {
    for (int i = 0; i < 1000; ++i) {
      sum += a4 < b4;
      sum += a6 == a4;
      sum += p4 < p6;
      sum += p4.includes(a4) + p6.includes(a6) + p4.includes(IPCidr(b4, 24));
      sum += hit.isHIT() + a6.isMulticast() + a4.bits(8, 8);
      sum += s4 < s6;
      sum += m1 < m2;
      sum += m1 == m2;
      sum += trie.find(a4)->second + trie.find(a6)->second + trie.find(b4)->second;
      sum += trie.find(IPCidr(a4, 20))->second;
      sum += trie.find_exact(p6) != trie.end();
      auto it = trie.find(a4);
      for (; it != trie.end(); --it) sum += it->second;
      sum += (a4 + 1).isValid();
      sum += (p4 + 1).isValid();
      IPAddress c = a4;
      ++c;
      sum += c.isValid();
      sum += IPCidr::superSet(p4, IPCidr(a4)).prefix_length();
    }
  });
  EXPECT_EQ(n, 0);
  EXPECT_GT(sum, 0);
}

}  // namespace
