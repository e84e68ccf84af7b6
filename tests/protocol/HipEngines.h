// Two HIP protocol engines in one test process, joined by in-memory queues.
//
// The engine keeps its identities, peer list, local addresses, settings and
// R1 cache secrets in process globals. Each test engine holds its own set
// and `use()` swaps it in before that engine runs, so both sides run the
// daemon's own code on their own state; the SA database is shared, which
// suits it: the two sides' SAs differ by HIT and direction.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "HipExchange.h"
#include "SavedDaemonCalls.h"
#include "dp/bex_requests.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_conf.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace velomar::test {

// The globals the engine keeps its state in.
struct EngineGlobals {
  _hi_node* my_hi = nullptr;
  _hi_node* peer_hi = nullptr;
  hip_addr_entry* my_addr = nullptr;
  hip_conf conf{};
  hip_opt opt{};
  uint32_t secret_current = 0;
  uint32_t secret_previous = 0;
  int next_slot = 0;

  void take() {
    my_hi = my_hi_head;
    peer_hi = peer_hi_head;
    {
      qvl::ScopedLock lock(my_addr_head_mutex);
      my_addr = my_addr_head;
    }
    conf = HCNF;
    opt = OPT;
    secret_current = r1_cache_secret(true);
    secret_previous = r1_cache_secret(false);
    next_slot = r1_cache_next_slot();
  }
  void put() const {
    my_hi_head = my_hi;
    peer_hi_head = peer_hi;
    {
      qvl::ScopedLock lock(my_addr_head_mutex);
      my_addr_head = my_addr;
    }
    HCNF = conf;
    OPT = opt;
    r1_cache_set_secrets(secret_current, secret_previous);
    r1_cache_set_next_slot(next_slot);
  }
};

// A packet on its way, as the writer handed it on.
struct EnginePacket {
  HipArrival arrival;
  uint8_t type = 0;
};

class HipEngine;

// Each engine keeps its own SA database when asked: a host's outbound SPI
// is its peer's inbound one, and the database finds SAs by SPI alone.
inline bool& separate_sadbs() {
  static bool on = false;
  return on;
}

// The swap: whichever engine ran last has its globals saved before the
// next one's are put in place.
inline HipEngine*& active_engine() {
  static HipEngine* e = nullptr;
  return e;
}

class HipEngine {
 public:
  HipEngine(const char* name, const char* address, uint8_t dh_group) : address_(sockaddr_of(address, 10500)) {
    globals_.take();
    globals_.my_hi = nullptr;
    globals_.peer_hi = nullptr;
    globals_.my_addr = nullptr;
    globals_.conf.master_interface = nullptr;
    globals_.conf.dh_group = dh_group;
    globals_.conf.cookie_difficulty = 4;
    use();
    identity_ = create_new_hi_node();
    identity_->key = testRsaKey(1024);
    hi_to_hit(identity_->key, &identity_->hit);
    identity_->algorithm = HI_ALG_RSA;
    identity_->name_len = static_cast<int32_t>(strlen(name));
    memcpy(identity_->name, name, static_cast<size_t>(identity_->name_len));
    append_hi_node(&my_hi_head, identity_);
    {
      qvl::ScopedLock lock(my_addr_head_mutex);
      add_address_to_list(&my_addr_head, sa(address_), 1);
    }
    init_all_R1_caches();
  }
  ~HipEngine() {
    use();
    wire_.pt()->thread->free_hip_associations();
    free_hi_list(&peer_hi_head);
    free_hi_list(&my_hi_head);
    clear_my_addr_head();
    if (separate_sadbs()) {
      hip_sadb_deinit();
      hip_sadb_init();
    }
    active_engine() = nullptr;
  }
  HipEngine(const HipEngine&) = delete;
  HipEngine& operator=(const HipEngine&) = delete;

  void use() {
    if (active_engine() == this) return;
    if (active_engine()) active_engine()->globals_.take();
    globals_.put();
    if (separate_sadbs()) {
      if (active_engine()) hip_sadb_swap_tables(&active_engine()->sadb_);
      hip_sadb_swap_tables(&sadb_);
    }
    active_engine() = this;
  }

  // The other engine as a configured peer, reachable at its address.
  void knows(const HipEngine& peer) {
    use();
    _hi_node* node = create_new_hi_node();
    node->hit = peer.hit();
    node->addrs.addr = peer.address_;
    append_hi_node(&peer_hi_head, node);
  }

  // Starts an exchange as initiator: the association sends its I1, from
  // `as` (another of this engine's local identities) when given.
  _hip_assoc* begin(const HipEngine& peer, const _hi_node* as = nullptr) {
    use();
    _hip_assoc* a = init_hip_assoc(pt(), as ? as : identity_, &peer.hit());
    if (!a) return nullptr;
    a->peer_hi->addrs.addr = peer.address_;
    a->bex_reason = 4;
    if (hip_send_I1(pt(), a, false) <= 0) return nullptr;
    set_state(a, I1_SENT);
    return a;
  }

  // What this engine's writer has queued since the last call.
  std::vector<EnginePacket> outbound() {
    std::vector<EnginePacket> out;
    for (HipArrival& a : wire_.carry()) {
      EnginePacket p;
      p.type = a.payload.size() > HIP_UDP_ZERO_BYTES + 2 ? a.payload[HIP_UDP_ZERO_BYTES + 2] : 0;
      p.arrival = std::move(a);
      out.push_back(std::move(p));
    }
    return out;
  }

  // The dispatcher's part for the packets the tests exchange: the handler's
  // result.
  int receive(const EnginePacket& p) {
    use();
    HipParsed parsed;
    if (!hip_parse(p.arrival.payload, parsed)) return -100;
    const hiphdr* hdr = parsed.hdr;
    received_.push_back(hdr->packet_type);
    const sockaddr* src = sa(p.arrival.src);
    const sockaddr* dst = sa(p.arrival.dst);
    _hip_assoc* a = find_hip_association_by_hit(pt(), &hdr->hit_rcvr, &hdr->hit_sndr);
    switch (hdr->packet_type) {
      case HIP_I1: {
        char reason[HIP_REASON_MAX] = {};
        int reason_len = 0;
        const int rc = hip_handle_I1(pt(), hdr, a, src, dst, 1, reason, &reason_len);
        last_reason = std::string(reason, static_cast<size_t>(reason_len));
        return rc;
      }
      case HIP_R1:
        if (ntohs(hdr->control) & HIP_CONTROL_PROBE) return hip_handle_probe_response(pt(), hdr, src, dst);
        return a ? hip_handle_R1(pt(), hdr, a, src, dst, 1) : -1;
      case HIP_I2:
        return hip_handle_I2(pt(), hdr, &a, src, dst, 1);
      case HIP_R2:
        return a ? hip_handle_R2(pt(), hdr, a) : -1;
      case HIP_UPDATE: {
        char reason[HIP_REASON_MAX] = {};
        int reason_len = 0;
        const int rc = hip_handle_update(pt(), hdr, a, src, dst, reason, &reason_len);
        last_reason = std::string(reason, static_cast<size_t>(reason_len));
        return rc;
      }
      case HIP_CLOSE:
      case HIP_CLOSE_ACK:
        return a ? hip_handle_close(pt(), hdr, a) : -1;
      case HIP_NOTIFY:
        // Taken whatever the handler makes of it; its result is kept aside.
        if (const auto* n = parsed.get<tlv_notify>(PARAM_NOTIFY)) notifies.push_back(ntohs(n->notify_type));
        notify_result = hip_handle_notify(pt(), hdr, a, src);
        return 0;
      default:
        return 0;
    }
  }

  _hip_assoc* association(const HipEngine& peer) {
    use();
    return find_hip_association_by_hit(pt(), &identity_->hit, &peer.hit());
  }

  hip_proto_threadinfo* pt() { return wire_.pt(); }
  const in6_addr& hit() const { return identity_->hit; }
  _hi_node* identity() { return identity_; }
  const sockaddr_in6& address() const { return address_; }
  hip_conf& conf() {
    use();
    return HCNF;
  }
  const std::vector<uint8_t>& received() const { return received_; }

  std::vector<uint16_t> notifies;
  int notify_result = 0;
  std::string last_reason;

 private:
  sockaddr_in6 address_;
  EngineGlobals globals_;
  hip_sadb_tables sadb_{};
  HipWire wire_;
  _hi_node* identity_ = nullptr;
  std::vector<uint8_t> received_;
};

// A parameter as it travels: head, value, padding.
inline std::vector<uint8_t> tlv(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  p.insert(p.end(), value.begin(), value.end());
  p.resize(static_cast<size_t>(tlv_length_to_parameter_length(static_cast<int>(value.size()))), 0);
  return p;
}

// How a composed packet is finished.
enum class Seal { kFull, kBadHmac, kBadSignature, kNoSignature, kHmacOnly, kSignatureOnly };

// A packet as the peer's stack composes it, from `from`'s association with
// `to`: the encoded parameters, HMAC and HIP_SIGNATURE as `seal` says, then
// `trailing`.
inline EnginePacket compose_signed(HipEngine& from, HipEngine& to, uint8_t type,
                                   const std::vector<uint8_t>& params, Seal seal = Seal::kFull,
                                   const std::vector<uint8_t>& trailing = {}) {
  _hip_assoc* a = from.association(to);
  EnginePacket out;
  EXPECT_NE(a, nullptr);
  if (!a) return out;
  alignas(8) uint8_t buf[2048] = {};
  auto* h = reinterpret_cast<hiphdr*>(buf);
  h->nxt_hdr = HIP_NXT_HDR_NONE;
  h->packet_type = type;
  h->ver_res = HIP_VER_RES;
  h->hit_sndr = from.hit();
  h->hit_rcvr = to.hit();
  int len = HIP_HDR_SIZE;
  auto fit = [&] { h->hdr_len = static_cast<uint8_t>(len / 8 - 1); };
  auto append = [&](const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    memcpy(buf + len, bytes.data(), bytes.size());
    len += static_cast<int>(bytes.size());
    fit();
  };
  fit();
  append(params);
  if (seal == Seal::kFull || seal == Seal::kBadHmac || seal == Seal::kBadSignature ||
      seal == Seal::kHmacOnly) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned n = sizeof mac;
    EXPECT_TRUE(build_hmac(a->hip_transform, nullptr, buf, buf + len, get_key(a, HIP_KEY_INTEGRITY, false),
                           auth_key_len(a->hip_transform), mac, &n));
    if (seal == Seal::kBadHmac) mac[0] ^= 1;
    append(tlv(PARAM_HMAC, std::vector<uint8_t>(mac, mac + n)));
  }
  if (seal != Seal::kNoSignature && seal != Seal::kHmacOnly) {
    const int n = build_tlv_signature(buf + len, a->hi, a->hip_transform, buf);
    EXPECT_GT(n, 0);
    if (seal == Seal::kBadSignature) buf[len + 10] ^= 1;
    len += n;
    fit();
  }
  append(trailing);
  out.type = type;
  out.arrival.payload.assign(HIP_UDP_ZERO_BYTES, 0);
  out.arrival.payload.insert(out.arrival.payload.end(), buf, buf + len);
  out.arrival.src = from.address();
  out.arrival.dst = to.address();
  return out;
}

// One side's SAs towards the other, as its data plane finds them.
struct side_sas {
  sadb_entry* in = nullptr;
  sadb_entry* out = nullptr;
};

inline side_sas sas_of(HipEngine& x, HipEngine& y) {
  _hip_assoc* a = x.association(y);
  side_sas s;
  for (sadb_entry* e = hip_sadb_next_decrypt(0); e; e = hip_sadb_next_decrypt(e->spi))
    if (e->spi == a->spi_in) s.in = e;
  s.out = hip_sadb_lookup_addr(&y.hit());
  return s;
}

// What the keep-alive timer does: a record waiting for its ACK whose new
// SPI is the current inbound one, and its UPDATE.
inline void start_keepalive(HipEngine& x, HipEngine& y) {
  _hip_assoc* a = x.association(y);
  auto* r = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  ASSERT_NE(r, nullptr);
  r->update_id = a->hi->update_id++;
  r->need_ack = 1;
  r->new_spi = a->spi_in;
  r->time = static_cast<uint64_t>(get_monotonic_time());
  a->rekey = r;
  ASSERT_GT(hip_send_update(x.pt(), a, nullptr, nullptr, nullptr, false, "(keepalive)", HCNF.max_retries), 0);
}

// One frame sealed with an outbound SA and opened with an inbound SA.
inline bool esp_crosses(sadb_entry* out, sadb_entry* in) {
  if (!out || !in) return false;
  std::vector<uint8_t> frame(200);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> esp(PKTBUF_DATA_SIZE);
  int len = static_cast<int>(esp.size());
  {
    qvl::ScopedLock lock(out->lock);
    if (hip_esp_encrypt(frame.data(), static_cast<int>(frame.size()), esp.data(), &len, out) != 0)
      return false;
  }
  std::vector<uint8_t> clear(PKTBUF_DATA_SIZE);
  int offset = 0;
  int clear_len = static_cast<int>(clear.size());
  {
    qvl::ScopedLock lock(in->lock);
    if (hip_esp_decrypt(esp.data(), len, clear.data(), &offset, &clear_len, in) != 0) return false;
  }
  return clear_len == static_cast<int>(frame.size()) &&
         memcmp(clear.data() + offset, frame.data(), frame.size()) == 0;
}

// The two engines with the globals of the test process kept aside, the
// plug-in's answers set to yes and an empty SA database.
class TwoEngines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!encrypt_sadb_decl.ctx) {
      ASSERT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
    }
  }
  void SetUp() override {
    saved_.take();
    saved_calls_.take();
    hip_conf_set_defaults();
    set_transforms({7, 9}, {7, 11});
    hip_sadb_init();
    bex_requests_clear();
    hip_plugin_for_tests().allowed_peers = [](const in6_addr*, const in6_addr*) { return 1; };
    hip_plugin_for_tests().verify_public_key = [](const in6_addr*, EVP_PKEY*) { return 1; };
    // The puzzle search runs only while the daemon does.
    set_g_state(HIP_STATE_STARTED);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    separate_sadbs() = false;
    hip_sadb_deinit();
    bex_requests_clear();
    saved_calls_.restore();
    saved_.put();
    set_g_state(HIP_STATE_NONE);
  }

  // Initiator `a` at 10.1.0.1 and responder `b` at 10.1.0.2, each knowing
  // the other; their dh_group settings as given.
  void make(uint8_t group_a = 3, uint8_t group_b = 3) {
    a_ = std::make_unique<HipEngine>("alpha", "10.1.0.1", group_a);
    b_ = std::make_unique<HipEngine>("beta", "10.1.0.2", group_b);
    a_->knows(*b_);
    b_->knows(*a_);
  }
  HipEngine& a() { return *a_; }
  HipEngine& b() { return *b_; }

  // Carries packets both ways until none are left (or `limit` rounds);
  // `drop` may keep a packet from arriving. The types carried, in order.
  std::vector<uint8_t> pump(int limit = 10, const std::function<bool(const EnginePacket&)>& drop = nullptr) {
    std::vector<uint8_t> carried;
    for (int round = 0; round < limit; ++round) {
      bool any = false;
      for (auto [from, to] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
        for (const EnginePacket& p : from->outbound()) {
          any = true;
          carried.push_back(p.type);
          if (drop && drop(p)) continue;
          results.push_back(to->receive(p));
        }
      }
      if (!any) break;
    }
    return carried;
  }
  // Pumps with the packets of `type` kept from arriving: those packets.
  std::vector<EnginePacket> pump_holding(uint8_t type) {
    std::vector<EnginePacket> held;
    pump(10, [&](const EnginePacket& p) {
      if (p.type != type) return false;
      held.push_back(p);
      return true;
    });
    return held;
  }
  // Pumps everything through: copies of the packets of `type` carried.
  std::vector<EnginePacket> pump_copying(uint8_t type) {
    std::vector<EnginePacket> copies;
    pump(10, [&](const EnginePacket& p) {
      if (p.type == type) copies.push_back(p);
      return false;
    });
    return copies;
  }

  std::vector<int> results;

 private:
  EngineGlobals saved_;
  SavedDaemonCalls saved_calls_;
  std::unique_ptr<HipEngine> a_, b_;
};

}  // namespace velomar::test
