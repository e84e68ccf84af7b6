// ESP in UDP: encryption and decryption of one packet under an SA, the
// sequence counter, the GCM IV counter and the anti-replay window.
#include "usermode/hip_esp.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

#include "pktbuf.h"
#include "usermode/hip_hmac.h"
#include "usermode/hip_icmp.h"
#include "usermode/hip_lsi.h"
#include "usermode/hip_sadb.h"
#include "util/hip_rx_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

constexpr const char* kEspFile = "usermode/hip_esp";

constexpr int kAesKeyLen = 32;
constexpr int kGcmSaltLen = 4;
constexpr int kGcmNonceLen = kGcmSaltLen + ESP_GCM_IV_LEN;
constexpr int kGcmAadLen = ESP_HDR_LEN + ESP_GCM_IV_LEN;
constexpr int kMaxBlock = 16;
// The most a decrypted frame may take of a packet buffer.
constexpr int kMaxFrame = static_cast<int>(PKTBUF_DATA_SIZE) - static_cast<int>(ESP_DECRYPT_OFFSET);
// DEFLATE works on whole frames of a packet buffer; its worst case output
// for the largest one still fits this scratch space.
constexpr int kScratchLen = PKTBUF_DATA_SIZE + 64;

enum cipher_kind : int { KIND_NULL = 0, KIND_CBC = 1, KIND_GCM = 2 };
enum mac_kind : int { MAC_NONE = -1, MAC_SHA1 = 0, MAC_SHA256 = 1 };

// What an SA's two codes mean for the wire form.
struct esp_codes {
  cipher_kind kind;
  bool deflate;
  int iv_len;
  int block;     // the padding's block
  int tail_len;  // GCM tag or truncated ICV
  mac_kind mac;
};

enum codes_result : int { CODES_OK = 0, CODES_BAD_CIPHER = -1, CODES_NO_HMAC = -2, CODES_BAD_PAIR = -3 };

// Codes 11 to 13 go with HMAC-SHA1 or HMAC-SHA256, 20 and 21 with no HMAC:
// a receiver derives the trailer's length from that, so an SA that breaks
// the pairing neither sends nor accepts (a CBC or null packet without an
// ICV would be unauthenticated).
codes_result resolve_codes(const sadb_entry* sa, esp_codes* c) {
  switch (sa->e_type) {
    case 11:
      *c = {KIND_NULL, false, 0, 4, ESP_ICV_LEN, MAC_NONE};
      break;
    case 12:
    case 13:
      *c = {KIND_CBC, sa->e_type == 13, ESP_CBC_IV_LEN, 16, ESP_ICV_LEN, MAC_NONE};
      break;
    case 20:
    case 21:
      *c = {KIND_GCM, sa->e_type == 21, ESP_GCM_IV_LEN, 12, ESP_GCM_TAG_LEN, MAC_NONE};
      return sa->a_type == 251 ? CODES_OK : CODES_BAD_PAIR;
    default:
      return CODES_BAD_CIPHER;
  }
  if (sa->a_type == 3) {
    c->mac = MAC_SHA1;
  } else if (sa->a_type == 5) {
    c->mac = MAC_SHA256;
  } else {
    return CODES_NO_HMAC;
  }
  return CODES_OK;
}

uint32_t host_spi_esp(const sadb_entry* sa) {
  return ntohl(sa->spi);
}

// The library's first queued error as text; the queue is emptied.
const char* ssl_error(char* buf, size_t size) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no library error";
  ERR_error_string_n(code, buf, size);
  return buf;
}

// The key a context was last given. The next packet under the same key
// sets only its IV: for a packet of a few hundred bytes the key schedule
// costs as much as the cipher itself.
struct key_memo {
  uint8_t bytes[64];
  uint32_t len = 0;  // 0: none

  bool holds(const uint8_t* key, uint32_t n) const {
    return len != 0 && len == n && std::memcmp(bytes, key, n) == 0;
  }
  void set(const uint8_t* key, uint32_t n) {
    if (n == 0 || n > sizeof bytes) {
      forget();
      return;
    }
    std::memcpy(bytes, key, n);
    len = n;
  }
  void forget() {
    OPENSSL_cleanse(bytes, sizeof bytes);
    len = 0;
  }
};

// Cipher contexts and keyed HMAC states of this thread, made on first use and kept (each
// packet sets its own IV, and its key unless the context already has it);
// nothing of one packet reaches the next but the key.
class esp_evp_cache {
 public:
  esp_evp_cache() = default;
  esp_evp_cache(const esp_evp_cache&) = delete;
  esp_evp_cache& operator=(const esp_evp_cache&) = delete;
  ~esp_evp_cache() {
    for (auto& pair : cipher_)
      for (cipher_slot& slot : pair) drop(slot);
    for (auto& pair : mac_)
      for (mac_slot& slot : pair) slot.key.forget();
  }

  // A context of the kind and direction (padding off, GCM's nonce of 16
  // bytes) ready for a message under `key` (32 bytes, null for the null
  // cipher) and `iv`; null on failure.
  EVP_CIPHER_CTX* start_cipher(cipher_kind kind, bool encrypt, const uint8_t* key, const uint8_t* iv) {
    cipher_slot& slot = cipher_[kind][encrypt ? 1 : 0];
    if (!slot.ctx && !make(slot, kind, encrypt)) return nullptr;
    const bool rekey = key && !slot.key.holds(key, kAesKeyLen);
    if (EVP_CipherInit_ex(slot.ctx, nullptr, nullptr, rekey ? key : nullptr, iv, encrypt ? 1 : 0) != 1) {
      drop(slot);
      return nullptr;
    }
    if (rekey) slot.key.set(key, kAesKeyLen);
    return slot.ctx;
  }
  // After a failure the context's state is unknown: the next packet gets a
  // new one.
  void drop_cipher(cipher_kind kind, bool encrypt) { drop(cipher_[kind][encrypt ? 1 : 0]); }

  // The full HMAC of data under `key` into out: its length, 0 on failure.
  // The keyed states are made again only when the key changes; sealing and
  // checking keep states of their own, as a worker that answers a packet
  // uses the other direction's key next.
  size_t sign(mac_kind kind, bool outbound, const uint8_t* key, uint32_t length, const uint8_t* data,
              size_t size, uint8_t* out) {
    mac_slot& slot = mac_[kind][outbound ? 1 : 0];
    if (!slot.hmac.keyed() || !slot.key.holds(key, length)) {
      slot.key.forget();
      if (!slot.hmac.set_key(kind == MAC_SHA1 ? hmac_keyed::kSha1 : hmac_keyed::kSha256, key, length))
        return 0;
      slot.key.set(key, length);
      // A key too long to remember is keyed again for every message.
      if (slot.key.len == 0) {
        const size_t n = slot.hmac.sign(data, size, out);
        slot.hmac.clear();
        return n;
      }
    }
    return slot.hmac.sign(data, size, out);
  }

 private:
  struct cipher_slot {
    EVP_CIPHER_CTX* ctx = nullptr;
    key_memo key;
  };
  struct mac_slot {
    hmac_keyed hmac;
    key_memo key;
  };

  static bool make(cipher_slot& slot, cipher_kind kind, bool encrypt) {
    slot.ctx = EVP_CIPHER_CTX_new();
    if (!slot.ctx) return false;
    const EVP_CIPHER* type = kind == KIND_NULL  ? EVP_enc_null()
                             : kind == KIND_CBC ? EVP_aes_256_cbc()
                                                : EVP_aes_256_gcm();
    bool ok = EVP_CipherInit_ex(slot.ctx, type, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1;
    if (ok && kind == KIND_GCM)
      ok = EVP_CIPHER_CTX_ctrl(slot.ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLen, nullptr) == 1;
    if (ok) ok = EVP_CIPHER_CTX_set_padding(slot.ctx, 0) == 1;
    if (!ok) drop(slot);
    return ok;
  }
  static void drop(cipher_slot& slot) {
    EVP_CIPHER_CTX_free(slot.ctx);
    slot.ctx = nullptr;
    slot.key.forget();
  }

  cipher_slot cipher_[3][2];
  mac_slot mac_[2][2];
};

thread_local esp_evp_cache tls_evp;

// Random CBC IVs drawn in bulk: each call into the library's generator
// costs microseconds whatever its size, more than encrypting the packet.
class iv_pool {
 public:
  bool take(uint8_t* iv, size_t n) {
    if (used_ + n > sizeof bytes_) {
      if (RAND_bytes(bytes_, sizeof bytes_) != 1) return false;
      used_ = 0;
    }
    std::memcpy(iv, bytes_ + used_, n);
    used_ += n;
    return true;
  }

 private:
  uint8_t bytes_[4096];
  size_t used_ = sizeof bytes_;
};

thread_local iv_pool tls_ivs;

// The truncated HMAC of `data` under the SA's key into icv (12 bytes).
// False when the library fails.
bool compute_icv(const esp_keys& k, mac_kind kind, bool outbound, const uint8_t* data, size_t length,
                 uint8_t* icv) {
  uint8_t full[hmac_keyed::kMaxLen];
  if (tls_evp.sign(kind, outbound, k.a_key, k.a_len, data, length, full) < ESP_ICV_LEN) return false;
  std::memcpy(icv, full, ESP_ICV_LEN);
  explicit_bzero(full, sizeof full);  // as hmac_keyed::sign, per message
  return true;
}

esp_keys esp_keys_of(const sadb_entry* sa) REQUIRES_SHARED(sa->lock) {
  return {sa->a_key, sa->a_len, sa->e_key, sa->e_len};
}

bool has_aes_key(const esp_keys& k) {
  return k.e_key && k.e_len >= static_cast<uint32_t>(kAesKeyLen);
}

bool has_gcm_salt(const esp_keys& k) {
  return k.a_key && k.a_len >= static_cast<uint32_t>(kGcmSaltLen);
}

bool has_hmac_key(const esp_keys& k) {
  return k.a_key && k.a_len > 0;
}

// The next explicit GCM IV: a random 96-bit number on the SA's first packet,
// then one more each packet, modulo 2^96.
bool next_gcm_iv(sadb_entry* sa, uint8_t* iv) REQUIRES(sa->lock) {
  if (!sa->gcm_iv_counter) {
    BIGNUM* counter = BN_new();
    if (!counter) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "hip_esp_encrypt: error creating AES_GCM IV counter.");
      return false;
    }
    if (BN_rand(counter, ESP_GCM_IV_LEN * 8, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      BN_free(counter);
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "hip_esp_encrypt: error randomizing AES_GCM IV counter.");
      return false;
    }
    sa->gcm_iv_counter = counter;
  } else {
    if (BN_add_word(sa->gcm_iv_counter, 1) != 1) return false;
    if (BN_num_bits(sa->gcm_iv_counter) > ESP_GCM_IV_LEN * 8)
      BN_mask_bits(sa->gcm_iv_counter, ESP_GCM_IV_LEN * 8);
  }
  return BN_bn2binpad(sa->gcm_iv_counter, iv, ESP_GCM_IV_LEN) == ESP_GCM_IV_LEN;
}

void gcm_nonce(const esp_keys& k, const uint8_t* iv, uint8_t* nonce) {
  std::memcpy(nonce, k.a_key, kGcmSaltLen);
  std::memcpy(nonce + kGcmSaltLen, iv, ESP_GCM_IV_LEN);
}

// Fields that statistics readers load while the lock holder writes them.
template <typename T, typename V>
void store_relaxed(T& field, V value) {
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

// The 64-bit counter's next value; 0 is never sent, also after a wrap of
// the low word.
uint32_t advance_sequence(sadb_entry* sa) REQUIRES(sa->lock) {
  if (sa->sequence == 0xFFFFFFFFu) {
    store_relaxed(sa->seq_hi, sa->seq_hi + 1);
    store_relaxed(sa->sequence, 1u);
  } else {
    store_relaxed(sa->sequence, sa->sequence + 1);
  }
  return sa->sequence;
}

// ---- anti-replay window ----------------------------------------------------

struct replay_guess {
  uint64_t seq;
  bool fresh;  // above the highest number accepted so far
};

// The 64-bit number a received low word stands for, judged against the
// highest accepted number T: within the window behind T it keeps T's high
// word (or the one before, just after T's low word wrapped), otherwise it
// is taken as the next high word.
replay_guess infer_sequence(const sadb_entry* sa, uint32_t s) REQUIRES_SHARED(sa->lock) {
  constexpr uint32_t kBack = ESP_REPLAY_WINDOW - 1;
  const uint64_t t = sa->highest_seq;
  const auto tl = static_cast<uint32_t>(t);
  const auto th = static_cast<uint32_t>(t >> 32);
  uint64_t hi;
  bool fresh;
  if (tl >= kBack) {
    if (s >= tl - kBack) {
      hi = th;
      fresh = s > tl;
    } else {
      hi = static_cast<uint64_t>(th) + 1;
      fresh = true;
    }
  } else if (s < tl - kBack) {  // modulo 2^32: the window reaches into th - 1
    hi = th;
    fresh = s > tl;
  } else if (th == 0) {
    hi = 0;
    fresh = true;
  } else {
    hi = th - 1;
    fresh = false;
  }
  return {(hi << 32) | s, fresh};
}

uint64_t replay_bit(uint64_t seq) {
  return uint64_t{1} << (seq % 64);
}

uint64_t& replay_word(sadb_entry* sa, uint64_t seq) REQUIRES(sa->lock) {
  return sa->replay_bitmap[(seq / 64) % SADB_REPLAY_WORDS];
}

uint64_t replay_word(const sadb_entry* sa, uint64_t seq) REQUIRES_SHARED(sa->lock) {
  return sa->replay_bitmap[(seq / 64) % SADB_REPLAY_WORDS];
}

bool seen_before(const sadb_entry* sa, const replay_guess& g) REQUIRES_SHARED(sa->lock) {
  return !g.fresh && (replay_word(sa, g.seq) & replay_bit(g.seq)) != 0;
}

// The ICV covers only the low word, so it cannot tell an old packet from
// behind the window, taken for the next high word, from a genuine one. A
// sender's counter never leaps half the 32-bit space ahead: such a number
// is a replay. Past the last high word there is no next one.
bool leaps_ahead(const sadb_entry* sa, const replay_guess& g) REQUIRES_SHARED(sa->lock) {
  return g.fresh && (g.seq <= sa->highest_seq || g.seq - sa->highest_seq >= (uint64_t{1} << 31));
}

void esp_update_anti_replay(sadb_entry* sa, uint64_t seq) REQUIRES(sa->lock) {
  const uint64_t t = sa->highest_seq;
  if (seq > t) {
    const uint64_t words = seq / 64 - t / 64;
    if (words > SADB_REPLAY_WORDS) {
      QVL_LOGF(QVL_LOGLEVEL_INFO, kEspFile,
               "Gap in sequence numbers %llu is larger than anti-replay window %d",
               static_cast<unsigned long long>(words), SADB_REPLAY_WORDS);
      std::memset(sa->replay_bitmap, 0, sizeof sa->replay_bitmap);
    } else {
      for (uint64_t w = t / 64 + 1; w <= seq / 64; ++w) sa->replay_bitmap[w % SADB_REPLAY_WORDS] = 0;
    }
    replay_word(sa, seq) |= replay_bit(seq);
    store_relaxed(sa->highest_seq, seq);
    store_relaxed(sa->pkts_lost, sa->pkts_lost + (seq - t - 1));
  } else {
    replay_word(sa, seq) |= replay_bit(seq);
    if (sa->pkts_lost != 0) store_relaxed(sa->pkts_lost, sa->pkts_lost - 1);
  }
  store_relaxed(sa->seq_hi, static_cast<uint32_t>(sa->highest_seq >> 32));
}

// ---- the cipher step ---------------------------------------------------------

// Encrypts payload then trailer into `out` (P bytes); GCM also authenticates
// `aad` and writes its tag behind the ciphertext.
bool encrypt_parts(const esp_keys& k, const esp_codes& c, const uint8_t* iv, const uint8_t* aad,
                   const uint8_t* payload, int payload_len, const uint8_t* trailer, int trailer_len,
                   uint8_t* out) {
  uint8_t nonce[kGcmNonceLen];
  const uint8_t* use_iv = iv;
  if (c.kind == KIND_GCM) {
    gcm_nonce(k, iv, nonce);
    use_iv = nonce;
  }
  EVP_CIPHER_CTX* ctx = tls_evp.start_cipher(c.kind, true, c.kind == KIND_NULL ? nullptr : k.e_key, use_iv);
  if (!ctx) return false;
  int n = 0, total = 0;
  bool ok = true;
  if (ok && c.kind == KIND_GCM) ok = EVP_EncryptUpdate(ctx, nullptr, &n, aad, kGcmAadLen) == 1;
  if (ok && payload_len > 0) {
    ok = EVP_EncryptUpdate(ctx, out, &n, payload, payload_len) == 1;
    total += n;
  }
  if (ok) {
    ok = EVP_EncryptUpdate(ctx, out + total, &n, trailer, trailer_len) == 1;
    total += n;
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(ctx, out + total, &n) == 1;
    total += n;
  }
  ok = ok && total == payload_len + trailer_len;
  if (ok && c.kind == KIND_GCM)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, ESP_GCM_TAG_LEN, out + total) == 1;
  if (!ok) tls_evp.drop_cipher(c.kind, true);
  return ok;
}

// Decrypts `length` bytes into out; the plaintext's length, or -1.
int decrypt_part(const esp_keys& k, const esp_codes& c, const uint8_t* iv, const uint8_t* aad,
                 const uint8_t* ciphertext, int length, const uint8_t* tag, uint8_t* out) {
  uint8_t nonce[kGcmNonceLen];
  const uint8_t* use_iv = iv;
  if (c.kind == KIND_GCM) {
    gcm_nonce(k, iv, nonce);
    use_iv = nonce;
  }
  EVP_CIPHER_CTX* ctx = tls_evp.start_cipher(c.kind, false, c.kind == KIND_NULL ? nullptr : k.e_key, use_iv);
  if (!ctx) return -1;
  int n = 0, total = 0;
  bool ok = true;
  if (c.kind == KIND_GCM) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &n, aad, kGcmAadLen) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, ESP_GCM_TAG_LEN, const_cast<uint8_t*>(tag)) == 1;
  }
  if (ok) {
    ok = EVP_DecryptUpdate(ctx, out, &n, ciphertext, length) == 1;
    total += n;
  }
  if (ok) {
    ok = EVP_DecryptFinal_ex(ctx, out + total, &n) == 1;
    total += n;
  }
  if (!ok) {
    tls_evp.drop_cipher(c.kind, false);
    return -1;
  }
  return total;
}

// Whether a decrypted frame is a peer's ICMPv6 keep-alive, by our TAP MAC
// and HIT.
bool decrypted_frame_is_keepalive(const pkt_buf* frame) {
  return is_icmp6_keepalive(frame, g_lsi.tap_mac, &g_lsi.hit);
}

void count_drop(sadb_entry* sa) {
  __atomic_add_fetch(&sa->pkts_dropped, 1, __ATOMIC_RELAXED);
}

void copy_sa_addresses(pkt_buf* pkt, const sadb_entry* sa) REQUIRES_SHARED(sa->lock) {
  static_assert(sizeof(sadb_sockaddr) == sizeof(pkt->src_addr));
  std::memcpy(&pkt->src_addr, &sa->src, sizeof pkt->src_addr);
  std::memcpy(&pkt->dst_addr, &sa->dst, sizeof pkt->dst_addr);
  pkt->out.ifindex = static_cast<int32_t>(sa->ifindex);
}

// The checks a one-pass call starts with: 0, or the error it returns (a
// missing buffer counted as a drop on the SA).
int check_pass(const pkt_buf* in, const pkt_buf* out, sadb_entry* sa) {
  if (!sa) return ESP_ERR_NO_SA;
  if (!out || !in) {
    count_drop(sa);
    return ESP_ERR_NO_OUTPUT;
  }
  PKTBUF_ASSERT(kEspFile, in->len >= 0 && in->offset >= 0 && in->offset + in->len <= PKTBUF_DATA_SIZE);
  PKTBUF_ASSERT(kEspFile, out->offset >= 0 && out->offset <= PKTBUF_DATA_SIZE);
  return 0;
}

// An outbound packet that took a sequence number: routed as its frame was, to
// the SA's peer, and counted on the SA; a counter near its end asks for a
// new SA through `rekey_needed`.
void finish_numbered_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now, bool* rekey_needed)
    REQUIRES(sa->lock) {
  out->in = in->in;
  out->out = in->out;
  copy_sa_addresses(out, sa);
  out->flags = in->flags & ~static_cast<uint32_t>(PKT_FLAG_DECRYPTED);
  if (rekey_needed && sa->seq_hi == 0xFFFFFFFFu && sa->sequence > 0xFFFFFFDEu) *rekey_needed = true;
  hip_sadb_inc_bytes(sa, 1, static_cast<uint64_t>(in->len), (in->flags & PKT_FLAG_KEEPALIVE) == 0, now);
}

}  // namespace

esp_udp_kind esp_udp_payload_kind(const uint8_t* payload, int length) {
  if (!payload || length < ESP_HDR_LEN) return ESP_UDP_TOO_SHORT;
  uint32_t word;
  std::memcpy(&word, payload, sizeof word);
  if (word == 0) return ESP_UDP_HIP;
  if (word == 0xFFFFFFFFu) return ESP_UDP_ICMP_ERR;
  return ESP_UDP_ESP;
}

const EVP_CIPHER* get_esp_cipher(uint32_t e_type) {
  switch (e_type) {
    case 11:
      return EVP_enc_null();
    case 12:
    case 13:
      return EVP_aes_256_cbc();
    case 20:
    case 21:
      return EVP_aes_256_gcm();
    default:
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "Invalid e_type %d", static_cast<int>(e_type));
      return EVP_aes_256_cbc();
  }
}

int esp_packet_length(const sadb_entry* sa, int payload_length) {
  esp_codes c{};
  if (!sa || payload_length < 0 || resolve_codes(sa, &c) != CODES_OK) return -1;
  const int padded = payload_length + (c.block - (payload_length + 2) % c.block) + 2;
  return ESP_HDR_LEN + c.iv_len + padded + c.tail_len;
}

namespace {

// What the cipher step needs of one packet besides its number and keys:
// checked codes, the payload (compressed when the SA says so) and the
// packet's length. Reads only what an SA never changes while it lives.
struct esp_sealing {
  esp_codes c;
  const uint8_t* payload;
  int payload_len;
  int total;
  uint8_t scratch[kScratchLen];
};

// 0, or -1 (logged) for an SA that cannot send.
int check_sealing_sa(const sadb_entry* sa, const esp_keys& k, esp_codes* c) {
  const uint32_t spi = host_spi_esp(sa);
  switch (resolve_codes(sa, c)) {
    case CODES_OK:
      break;
    case CODES_BAD_CIPHER:
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "Unsupported encryption transform (%d).",
               static_cast<int>(sa->e_type));
      return -1;
    case CODES_NO_HMAC:
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: No HMAC specified", "hip_esp_encrypt");
      return -1;
    case CODES_BAD_PAIR:
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: e_type %u cannot go with a_type %u SPI=0x%08x",
               "hip_esp_encrypt", sa->e_type, sa->a_type, spi);
      return -1;
  }
  if (c->kind != KIND_NULL && !has_aes_key(k)) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "hip_esp_encrypt: AES e_key missing.");
    return -1;
  }
  if ((c->kind == KIND_GCM && !has_gcm_salt(k)) || (c->mac != MAC_NONE && !has_hmac_key(k))) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "auth err: missing keys");
    return -1;
  }
  return 0;
}

int prepare_sealing(const uint8_t* cleartext, int length, int room, const sadb_entry* sa, const esp_keys& k,
                    esp_sealing* s) {
  if (check_sealing_sa(sa, k, &s->c) != 0) return -1;
  s->payload = cleartext;
  s->payload_len = length;
  if (s->c.deflate) {
    uLongf packed = sizeof s->scratch;
    if (compressBound(static_cast<uLong>(length)) > sizeof s->scratch ||
        compress2(s->scratch, &packed, cleartext, static_cast<uLong>(length), 9) != Z_OK) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "hip_esp_encrypt: compression error.");
      return -1;
    }
    s->payload = s->scratch;
    s->payload_len = static_cast<int>(packed);
  }
  s->total = esp_packet_length(sa, s->payload_len);
  if (s->total > room) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: %d-byte packet does not fit its %d-byte buffer SPI=0x%08x",
             "hip_esp_encrypt", s->total, room, host_spi_esp(sa));
    return -1;
  }
  return 0;
}

// Takes the SA's next sequence number and, for GCM, its next IV.
int number_sealing(sadb_entry* sa, cipher_kind kind, esp_seal_ticket* t) REQUIRES(sa->lock) {
  if (kind == KIND_GCM && !next_gcm_iv(sa, t->gcm_iv)) return -1;
  t->seq = htonl(advance_sequence(sa));
  return 0;
}

int seal_prepared(const esp_sealing& s, const esp_seal_ticket& t, const esp_keys& k, uint8_t* out,
                  int* out_length, const sadb_entry* sa) {
  const esp_codes& c = s.c;
  const uint32_t spi = host_spi_esp(sa);
  const int pad = c.block - (s.payload_len + 2) % c.block;
  uint8_t trailer[kMaxBlock + 2];
  for (int i = 0; i < pad; ++i) trailer[i] = static_cast<uint8_t>(i + 1);
  trailer[pad] = static_cast<uint8_t>(pad);
  trailer[pad + 1] = 0;

  std::memcpy(out, &sa->spi, 4);
  std::memcpy(out + 4, &t.seq, 4);
  uint8_t* iv = out + ESP_HDR_LEN;
  if (c.kind == KIND_CBC && !tls_ivs.take(iv, ESP_CBC_IV_LEN)) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: no random IV SPI=0x%08x", "hip_esp_encrypt", spi);
    return -1;
  }
  if (c.kind == KIND_GCM) std::memcpy(iv, t.gcm_iv, ESP_GCM_IV_LEN);

  uint8_t* ciphertext = iv + c.iv_len;
  if (!encrypt_parts(k, c, iv, out, s.payload, s.payload_len, trailer, pad + 2, ciphertext)) {
    char err[256];
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "EVP encrypt error SPI=0x%08x e_type=%u: %s", spi, sa->e_type,
             ssl_error(err, sizeof err));
    return -1;
  }
  if (c.mac != MAC_NONE) {
    const int covered = s.total - ESP_ICV_LEN;
    if (!compute_icv(k, c.mac, true, out, static_cast<size_t>(covered), out + covered)) {
      char err[256];
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: HMAC error SPI=0x%08x: %s", "hip_esp_encrypt", spi,
               ssl_error(err, sizeof err));
      return -1;
    }
  }
  *out_length = s.total;
  return 0;
}

}  // namespace

int hip_esp_encrypt(const uint8_t* cleartext, int length, uint8_t* out, int* out_length, sadb_entry* sa) {
  if (!sa || !out || !out_length || length < 0 || (length > 0 && !cleartext)) return -1;
  const esp_keys k = esp_keys_of(sa);
  esp_sealing s;
  if (prepare_sealing(cleartext, length, *out_length, sa, k, &s) != 0) return -1;
  esp_seal_ticket t;
  if (number_sealing(sa, s.c.kind, &t) != 0) return -1;
  return seal_prepared(s, t, k, out, out_length, sa);
}

int esp_number_packet(sadb_entry* sa, esp_seal_ticket* ticket) {
  if (!sa || !ticket) return -1;
  esp_codes c{};
  const esp_keys k = esp_keys_of(sa);
  if (check_sealing_sa(sa, k, &c) != 0) return -1;
  ticket->keys = k;
  return number_sealing(sa, c.kind, ticket);
}

int esp_seal_packet(const uint8_t* cleartext, int length, uint8_t* out, int* out_length, const sadb_entry* sa,
                    const esp_seal_ticket& ticket) {
  if (!sa || !out || !out_length || length < 0 || (length > 0 && !cleartext)) return -1;
  esp_sealing s;
  if (prepare_sealing(cleartext, length, *out_length, sa, ticket.keys, &s) != 0) return -1;
  return seal_prepared(s, ticket, ticket.keys, out, out_length, sa);
}

namespace {

// The form checks before anything is opened: the codes, the length, the
// SPI. 0 with *c and *ct_len, or -1 (logged).
int check_esp_form(const uint8_t* esp, int length, const sadb_entry* sa, esp_codes* c, int* ct_len) {
  const uint32_t spi = host_spi_esp(sa);
  const codes_result codes = resolve_codes(sa, c);
  if (codes == CODES_BAD_CIPHER) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: unsupported decryption algorithm (%d) SPI=0x%08x",
                "hip_esp_decrypt", static_cast<int>(sa->e_type), spi);
    return -1;
  }
  if (codes != CODES_OK) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: e_type %u cannot go with a_type %u SPI=0x%08x",
                "hip_esp_decrypt", sa->e_type, sa->a_type, spi);
    return -1;
  }
  // The fixed parts and the two trailer bytes; CBC needs whole blocks.
  *ct_len = length - ESP_HDR_LEN - c->iv_len - c->tail_len;
  if (*ct_len < 2 || (c->kind == KIND_CBC && *ct_len % c->block != 0)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile,
                "%s: %d-byte packet too short or misaligned for e_type %u SPI=0x%08x", "hip_esp_decrypt",
                length, sa->e_type, spi);
    return -1;
  }
  uint32_t wire_spi;
  std::memcpy(&wire_spi, esp, 4);
  if (wire_spi != sa->spi) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: packet SPI 0x%08x doesn't match SADB SPI 0x%08x",
                "hip_esp_decrypt", ntohl(wire_spi), spi);
    return -1;
  }
  return 0;
}

// Whether the window takes the low word `s` as it stands now: 0 with the
// 64-bit number in *g, or -1 (logged).
int check_window(const sadb_entry* sa, uint32_t s, replay_guess* g) REQUIRES_SHARED(sa->lock) {
  const uint32_t spi = host_spi_esp(sa);
  *g = infer_sequence(sa, s);
  if (seen_before(sa, *g)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "duplicate sequence number detected: %d SPI=0x%08x",
                static_cast<int>(s), spi);
    return -1;
  }
  if (leaps_ahead(sa, *g)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile,
                "%s: sequence number %u far outside the anti-replay window (highest %llu) SPI=0x%08x",
                "hip_esp_decrypt", s, static_cast<unsigned long long>(sa->highest_seq), spi);
    return -1;
  }
  return 0;
}

int check_open_keys(const sadb_entry* sa, const esp_keys& k, const esp_codes& c) {
  const uint32_t spi = host_spi_esp(sa);
  if (c.kind != KIND_NULL && !has_aes_key(k)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: AES e_key missing SPI=0x%08x", "hip_esp_decrypt", spi);
    return -1;
  }
  if ((c.kind == KIND_GCM && !has_gcm_salt(k)) || (c.mac != MAC_NONE && !has_hmac_key(k))) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "auth err: missing keys SPI=0x%08x", spi);
    return -1;
  }
  return 0;
}

uint32_t wire_sequence(const uint8_t* esp) {
  uint32_t wire_seq;
  std::memcpy(&wire_seq, esp + 4, 4);
  return ntohl(wire_seq);
}

// The ICV, the cipher, the padding and DEFLATE of a packet that passed
// check_esp_form, under the keys its check saw: reads nothing of the SA
// that changes while it lives.
int open_checked(const uint8_t* esp, int length, const esp_codes& c, int ct_len, uint8_t* out,
                 int* out_offset, int* out_length, const sadb_entry* sa, const esp_keys& k) {
  const uint32_t spi = host_spi_esp(sa);
  if (c.mac != MAC_NONE) {
    uint8_t icv[ESP_ICV_LEN];
    const int covered = length - ESP_ICV_LEN;
    if (!compute_icv(k, c.mac, false, esp, static_cast<size_t>(covered), icv) ||
        CRYPTO_memcmp(icv, esp + covered, ESP_ICV_LEN) != 0) {
      ERR_clear_error();
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "auth err: auth failure SPI=0x%08x", spi);
      return -1;
    }
  }

  const uint8_t* iv = esp + ESP_HDR_LEN;
  const uint8_t* ciphertext = iv + c.iv_len;
  const int room = *out_length - ESP_DECRYPT_OFFSET;
  uint8_t scratch[kScratchLen];
  uint8_t* plain = c.deflate ? scratch : out + ESP_DECRYPT_OFFSET;
  if (ct_len > (c.deflate ? static_cast<int>(sizeof scratch) : room)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: %d bytes do not fit the output SPI=0x%08x",
                "hip_esp_decrypt", ct_len, spi);
    return -1;
  }
  const int plain_len = decrypt_part(k, c, iv, esp, ciphertext, ct_len, ciphertext + ct_len, plain);
  if (plain_len < 2) {
    char err[256];
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "EVP decrypt error SPI=0x%08x e_type=%u: %s", spi, sa->e_type,
                ssl_error(err, sizeof err));
    return -1;
  }
  const int pad = plain[plain_len - 2];
  if (pad > plain_len - 2) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: padding length %d beyond %d decrypted bytes SPI=0x%08x",
                "hip_esp_decrypt", pad, plain_len, spi);
    return -1;
  }
  int payload_len = plain_len - pad - 2;
  if (c.deflate) {
    const int limit = room < kMaxFrame ? room : kMaxFrame;
    uLongf inflated = limit > 0 ? static_cast<uLongf>(limit) : 0;
    const int rc = uncompress(out + ESP_DECRYPT_OFFSET, &inflated, scratch, static_cast<uLong>(payload_len));
    if (rc != Z_OK) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: decompression error (%d) SPI=0x%08x", "hip_esp_decrypt",
                  rc, spi);
      return -1;
    }
    payload_len = static_cast<int>(inflated);
  }
  *out_offset = ESP_DECRYPT_OFFSET;
  *out_length = payload_len;
  return 0;
}

}  // namespace

int hip_esp_decrypt(const uint8_t* esp, int length, uint8_t* out, int* out_offset, int* out_length,
                    sadb_entry* sa) {
  esp_open_ticket ticket;
  if (esp_check_packet(esp, length, sa, &ticket) != 0) return -1;
  if (esp_open_packet(esp, length, out, out_offset, out_length, sa, ticket) != 0) return -1;
  return esp_accept_packet(sa, ticket);
}

int esp_check_packet(const uint8_t* esp, int length, const sadb_entry* sa, esp_open_ticket* ticket) {
  if (!sa) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEspFile, "%s: no SADB entry", "hip_esp_decrypt");
    return -1;
  }
  if (!esp || !ticket) return -1;
  esp_codes c{};
  int ct_len = 0;
  replay_guess g{};
  const esp_keys k = esp_keys_of(sa);
  if (check_esp_form(esp, length, sa, &c, &ct_len) != 0 || check_window(sa, wire_sequence(esp), &g) != 0 ||
      check_open_keys(sa, k, c) != 0)
    return -1;
  ticket->seq = wire_sequence(esp);
  ticket->keys = k;
  return 0;
}

int esp_open_packet(const uint8_t* esp, int length, uint8_t* out, int* out_offset, int* out_length,
                    const sadb_entry* sa, const esp_open_ticket& ticket) {
  if (!sa || !esp || !out || !out_offset || !out_length) return -1;
  esp_codes c{};
  int ct_len = 0;
  if (check_esp_form(esp, length, sa, &c, &ct_len) != 0 || check_open_keys(sa, ticket.keys, c) != 0)
    return -1;
  return open_checked(esp, length, c, ct_len, out, out_offset, out_length, sa, ticket.keys);
}

int esp_accept_packet(sadb_entry* sa, const esp_open_ticket& ticket) {
  if (!sa) return -1;
  // Checked again: another thread may have taken the same number, or moved
  // the window past it, since the packet's first check.
  replay_guess g{};
  if (check_window(sa, ticket.seq, &g) != 0) return -1;
  esp_update_anti_replay(sa, g.seq);
  return 0;
}

int encrypt_cleartext_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now,
                             bool* rekey_needed) {
  if (const int rc = check_pass(in, out, sa); rc != 0) return rc;
  int length = pkt_room(out);
  const int rc = hip_esp_encrypt(in->data + in->offset, in->len, out->data + out->offset, &length, sa);
  if (rc != 0) {
    count_drop(sa);
    return rc < 0 ? rc : -1;
  }
  out->len = length;
  finish_numbered_packet(in, out, sa, now, rekey_needed);
  return 0;
}

int encrypt_number_cleartext_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now,
                                    bool* rekey_needed, esp_seal_ticket* ticket) {
  if (!sa) return ESP_ERR_NO_SA;
  if (!out || !in || !ticket) {
    count_drop(sa);
    return ESP_ERR_NO_OUTPUT;
  }
  if (esp_number_packet(sa, ticket) != 0) {
    count_drop(sa);
    return -1;
  }
  out->len = 0;
  finish_numbered_packet(in, out, sa, now, rekey_needed);
  return 0;
}

int encrypt_seal_cleartext_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa,
                                  const esp_seal_ticket& ticket) {
  PKTBUF_ASSERT(kEspFile, in->len >= 0 && in->offset >= 0 && in->offset + in->len <= PKTBUF_DATA_SIZE);
  PKTBUF_ASSERT(kEspFile, out->offset >= 0 && out->offset <= PKTBUF_DATA_SIZE);
  int length = pkt_room(out);
  if (esp_seal_packet(in->data + in->offset, in->len, out->data + out->offset, &length, sa, ticket) != 0) {
    count_drop(sa);
    return -1;
  }
  out->len = length;
  return 0;
}

int decrypt_ciphertext_esp_udp_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now) {
  if (const int rc = check_pass(in, out, sa); rc != 0) return rc;
  if (sa->mode == SADB_MODE_RELAY) {
    pkt_copy(in, out);
    copy_sa_addresses(out, sa);
    hip_sadb_inc_bytes(sa, 1, static_cast<uint64_t>(in->len), true, now);
    return 2;
  }
  esp_open_ticket ticket;
  if (const int rc = decrypt_check_esp_udp_packet(in, sa, &ticket); rc != 0) return rc;
  if (const int rc = decrypt_open_esp_udp_packet(in, out, sa, ticket); rc != 0) return rc;
  return decrypt_accept_esp_udp_packet(out, sa, ticket, now);
}

int decrypt_check_esp_udp_packet(const pkt_buf* in, sadb_entry* sa, esp_open_ticket* ticket) {
  if (const int rc = check_pass(in, in, sa); rc != 0) return rc;  // nothing is written yet
  if (esp_check_packet(pkt_cdata(in, 0), in->len, sa, ticket) != 0) {
    count_drop(sa);
    return -1;
  }
  return 0;
}

int decrypt_open_esp_udp_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa,
                                const esp_open_ticket& ticket) {
  if (const int rc = check_pass(in, out, sa); rc != 0) return rc;
  int offset = 0;
  int length = pkt_room(out);
  if (esp_open_packet(in->data + in->offset, in->len, out->data + out->offset, &offset, &length, sa,
                      ticket) != 0) {
    count_drop(sa);
    return -1;
  }
  out->offset += offset;
  out->len = length;
  out->peer_hit = sa->src_hit;
  // Where it came in (the underlay: port group -1) tells the policy engine
  // that this frame is from the tunnel.
  out->in = in->in;
  out->flags = in->flags | PKT_FLAG_DECRYPTED;
  if (decrypted_frame_is_keepalive(out)) out->flags = out->flags | PKT_FLAG_KEEPALIVE;
  return 0;
}

int decrypt_accept_esp_udp_packet(const pkt_buf* out, sadb_entry* sa, const esp_open_ticket& ticket,
                                  int64_t now) {
  if (!sa) return ESP_ERR_NO_SA;
  if (esp_accept_packet(sa, ticket) != 0) {
    count_drop(sa);
    return -1;
  }
  hip_sadb_inc_bytes(sa, 1, static_cast<uint64_t>(out->len), (out->flags & PKT_FLAG_KEEPALIVE) == 0, now);
  return 0;
}

#undef ESP_LOG
#undef ESP_RX_LOG
