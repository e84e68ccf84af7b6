// A burst of base exchanges from many initiators at one responder that also
// serves an established association: the R1s come from the cache, the
// established peer's UPDATEs are answered while the I2s are being
// verified, and its SAs carry traffic throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "HipEngines.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "usermode/hip_sadb.h"

namespace velomar::test {
namespace {

constexpr int kInitiators = 1000;
// Exchanges started together: the responder's input queue holds 255
// packets, so a wave's I1s (and later its I2s) all fit in it at once.
constexpr int kWave = 200;
// The established peer sends a keep-alive UPDATE after every so many I2s.
constexpr int kUpdateEvery = 40;

bool same_host(const sockaddr_in6& x, const sockaddr_in6& y) {
  return reinterpret_cast<const sockaddr_in&>(x).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(y).sin_addr.s_addr;
}

class ExchangeBurst : public TwoEngines {
 protected:
  void SetUp() override {
    TwoEngines::SetUp();
    // Each engine keeps its own SAs: the responder's outbound SAs to a
    // thousand HITs must not hide the established peer's.
    separate_sadbs() = true;
    make();  // a(): the established peer, b(): the responder
    ASSERT_NE(a().begin(b()), nullptr);
    pump();
    start_keepalive(a(), b());  // completes the responder's side
    pump();
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
    ASSERT_EQ(b().association(a())->state, ESTABLISHED);
    results.clear();
  }

  // The established pair's SAs carry ESP both ways, on the SPIs they began with.
  void expect_established_traffic(uint32_t a_in, uint32_t b_in) {
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
    ASSERT_EQ(b().association(a())->state, ESTABLISHED);
    EXPECT_EQ(a().association(b())->spi_in, a_in);
    EXPECT_EQ(b().association(a())->spi_in, b_in);
    const side_sas x = sas_of(a(), b());
    const side_sas y = sas_of(b(), a());
    EXPECT_TRUE(esp_crosses(x.out, y.in));
    EXPECT_TRUE(esp_crosses(y.out, x.in));
  }
};

TEST_F(ExchangeBurst, ThousandInitiatorsCompleteWhileAnEstablishedPeerIsServed) {
  const uint32_t a_in = a().association(b())->spi_in, b_in = b().association(a())->spi_in;
  HipEngine many("many", "10.1.0.3", 3);
  many.knows(b());
  // The initiators: local identities of one engine, each its own HIT.
  std::vector<_hi_node*> initiators;
  many.use();
  for (int i = 0; i < kInitiators; ++i) {
    _hi_node* id = create_new_hi_node();
    id->key = testRsaKey(512);
    ASSERT_NE(id->key, nullptr);
    hi_to_hit(id->key, &id->hit);
    id->algorithm = HI_ALG_RSA;
    append_hi_node(&my_hi_head, id);
    initiators.push_back(id);
  }
  // The responder's R1 cache as it stands: the burst is to be served from it.
  struct Slot {
    const uint8_t* packet;
    uint64_t created;
  };
  std::vector<Slot> cache;
  for (const hip_r1_cache_slot& s : b().identity()->r1_cache) cache.push_back({s.packet, s.creation_time});

  // Hands every packet `from` queued to the engine it is addressed to.
  std::vector<int> failures;
  int r1s = 0, i2s = 0, updates_answered = 0;
  auto carry = [&](HipEngine& from) {
    std::vector<EnginePacket> out = from.outbound();
    for (const EnginePacket& p : out) {
      HipEngine& to = same_host(p.arrival.dst, a().address())    ? a()
                      : same_host(p.arrival.dst, many.address()) ? many
                                                                 : b();
      if (&from == &b() && p.type == HIP_R1) ++r1s;
      if (&from == &b() && &to == &a() && p.type == HIP_UPDATE) ++updates_answered;
      if (to.receive(p) != 0) failures.push_back(p.type);
    }
    return out.size();
  };

  int updates_sent = 0;
  for (int first = 0; first < kInitiators; first += kWave) {
    const int last = std::min(first + kWave, kInitiators);
    for (int i = first; i < last; ++i)
      ASSERT_NE(many.begin(b(), initiators[static_cast<size_t>(i)]), nullptr);
    carry(many);  // I1s
    carry(b());   // R1s
    // The wave's I2s reach the responder as the established peer's
    // keep-alives come in between them: each is answered as it arrives.
    std::vector<EnginePacket> i2 = many.outbound();
    ASSERT_EQ(i2.size(), static_cast<size_t>(last - first));
    for (size_t k = 0; k < i2.size(); ++k) {
      if (b().receive(i2[k]) != 0) failures.push_back(i2[k].type);
      ++i2s;
      if (i2s % kUpdateEvery == 0) {
        SCOPED_TRACE("keep-alive after I2 " + std::to_string(i2s));
        start_keepalive(a(), b());
        ++updates_sent;
        const int answered = updates_answered;
        carry(a());  // the UPDATE
        carry(b());  // its answer, with the R2s queued so far
        EXPECT_EQ(updates_answered, answered + 1);
        EXPECT_EQ(a().association(b())->rekey, nullptr);
        expect_established_traffic(a_in, b_in);
      }
    }
    carry(b());  // the rest of the R2s
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " packets were refused, the first of type "
                                << (failures.empty() ? 0 : failures[0]);
  EXPECT_EQ(r1s, kInitiators);
  EXPECT_EQ(updates_answered, updates_sent);
  EXPECT_EQ(updates_sent, kInitiators / kUpdateEvery);
  for (size_t i = 0; i < cache.size(); ++i) {
    EXPECT_EQ(b().identity()->r1_cache[i].packet, cache[i].packet);
    EXPECT_EQ(b().identity()->r1_cache[i].creation_time, cache[i].created);
  }
  int established = 0, answered = 0;
  for (_hi_node* id : initiators) {
    many.use();
    _hip_assoc* x = find_hip_association_by_hit(many.pt(), &id->hit, &b().hit());
    if (x && x->state == ESTABLISHED) ++established;
    b().use();
    _hip_assoc* y = find_hip_association_by_hit(b().pt(), &b().hit(), &id->hit);
    if (y && y->state == R2_SENT) ++answered;
  }
  EXPECT_EQ(established, kInitiators);
  EXPECT_EQ(answered, kInitiators);
  expect_established_traffic(a_in, b_in);
}

}  // namespace
}  // namespace velomar::test
