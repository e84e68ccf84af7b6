// ESP in UDP: what a datagram on the HIP port carries, and how one Ethernet
// frame becomes one ESP packet of an SA and back (cipher, IV, padding, ICV,
// optional DEFLATE, sequence numbers, the anti-replay window).
//
// Wire form, network byte order: SPI (4), sequence number (4, the low word
// of the sender's 64-bit counter), explicit IV (0 null, 16 AES-CBC, 12
// AES-GCM), the encrypted payload + padding 1, 2, 3, ... + pad length + next
// header 0, then the 16-byte GCM tag (GCM) or the 12-byte truncated HMAC
// over everything before it (HMAC codes).
//
// The engines call these on worker threads holding the SA entry's write
// lock: encryption advances the SA's counters, decryption its window; only
// the sealing step of a numbered packet and the opening step of a checked
// one run without it, under the keys their ticket holds. Each function says
// which lock it needs.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "usermode/hip_sadb.h"

struct pkt_buf;

// What the first 32-bit word of a UDP payload on the HIP port says.
enum esp_udp_kind : int {
  ESP_UDP_TOO_SHORT = -1,  // under 8 bytes: nothing of ours
  ESP_UDP_HIP = 0,         // word 0: a HIP control packet from byte 4 on
  ESP_UDP_ICMP_ERR = 1,    // word 0xFFFFFFFF: a UDP-encapsulated ICMP error
  ESP_UDP_ESP = 2,         // any other word: the SPI of an ESP packet
};
esp_udp_kind esp_udp_payload_kind(const uint8_t* payload, int length);

enum : int {
  ESP_HDR_LEN = 8,
  ESP_ICV_LEN = 12,
  ESP_GCM_TAG_LEN = 16,
  ESP_CBC_IV_LEN = 16,
  ESP_GCM_IV_LEN = 12,
  // Decrypted frames start this far into the output: room for an Ethernet
  // header in front.
  ESP_DECRYPT_OFFSET = 14,
  // The anti-replay window in sequence numbers.
  ESP_REPLAY_WINDOW = 960,
};
// The SA's bitmap is a ring of 64-bit words that keeps the highest number's
// word and the words before it: it vouches for (words - 1) x 64 numbers
// behind the highest wherever that one sits in its word. A wider window
// would read bits the ring has already cleared for newer numbers, and take
// their replays as new; the two change together.
static_assert(ESP_REPLAY_WINDOW == (SADB_REPLAY_WORDS - 1) * 64,
              "the anti-replay window must match the SA's replay bitmap (SADB_REPLAY_WORDS in hip_sadb.h)");

// The cipher of an e_type: 11 null, 12 and 13 AES-256-CBC, 20 and 21
// AES-256-GCM; any other code logs and gives AES-256-CBC.
const EVP_CIPHER* get_esp_cipher(uint32_t e_type);

// Bytes an ESP packet of the SA takes for a payload (after compression) of
// `payload_length`; -1 for an SA whose codes are not a valid pairing.
int esp_packet_length(const sadb_entry* sa, int payload_length);

// An SA's keys as one step read them under the SA's lock, for a step that
// runs without it.
struct esp_keys {
  const uint8_t* a_key;
  uint32_t a_len;
  const uint8_t* e_key;
  uint32_t e_len;
};

// One ESP packet of `length` cleartext bytes into `out`. *out_length gives
// the room at `out` and then the packet's length. 0, or -1 (logged; the
// SA's counters may have advanced).
int hip_esp_encrypt(const uint8_t* cleartext, int length, uint8_t* out, int* out_length, sadb_entry* sa)
    REQUIRES(sa->lock);

// The same in two steps, so that several threads seal packets of one SA
// side by side: esp_number_packet, under the SA's write lock, checks the
// SA and takes the packet's sequence number (and GCM IV) and the SA's keys
// into the ticket; esp_seal_packet, without the lock, runs the cipher and
// the ICV with the ticket (an SA's codes never change while it lives). Each
// 0 or -1 (logged); a failed seal leaves its number unused, a gap the
// peer's window takes as a lost packet.
struct esp_seal_ticket {
  uint32_t seq;  // network byte order
  uint8_t gcm_iv[ESP_GCM_IV_LEN];
  esp_keys keys;
};
int esp_number_packet(sadb_entry* sa, esp_seal_ticket* ticket) REQUIRES(sa->lock);
int esp_seal_packet(const uint8_t* cleartext, int length, uint8_t* out, int* out_length, const sadb_entry* sa,
                    const esp_seal_ticket& ticket);

// Checks and decrypts one ESP packet of `length` bytes. *out_length gives the
// room at `out`; on success the payload lies at out + *out_offset (always
// ESP_DECRYPT_OFFSET) and *out_length is its length. 0, or -1 (logged; the
// anti-replay state is then untouched). A null SA gives -1.
int hip_esp_decrypt(const uint8_t* esp, int length, uint8_t* out, int* out_offset, int* out_length,
                    sadb_entry* sa) REQUIRES(sa->lock);

// The same in three steps, so that several threads open packets of one SA
// side by side: esp_check_packet, under the SA's lock, checks the packet's
// form and its number against the window; esp_open_packet, without the
// lock, checks the ICV and decrypts; esp_accept_packet, under the SA's
// write lock, checks the number again (another thread may have taken it,
// or moved the window past it, in between) and only then moves the window.
// Each 0 or -1 (logged); a packet refused at any step leaves the window as
// it was. The open step uses the keys the check saw: a rekey replaces an
// SA's key buffers under its write lock and frees the old ones only after
// every reader's quiescent point (hip_sadb_replace_keys).
struct esp_open_ticket {
  uint32_t seq;  // the wire's low word, host byte order
  esp_keys keys;
};
int esp_check_packet(const uint8_t* esp, int length, const sadb_entry* sa, esp_open_ticket* ticket)
    REQUIRES_SHARED(sa->lock);
int esp_open_packet(const uint8_t* esp, int length, uint8_t* out, int* out_offset, int* out_length,
                    const sadb_entry* sa, const esp_open_ticket& ticket);
int esp_accept_packet(sadb_entry* sa, const esp_open_ticket& ticket) REQUIRES(sa->lock);

enum : int {
  ESP_ERR_NO_SA = -4,
  ESP_ERR_NO_OUTPUT = -5,
};

// Encrypts the frame of `in` into `out` at out's offset (len set). `out`
// takes in's in/out fields, then the SA's addresses and interface, and in's
// flags less PKT_FLAG_DECRYPTED; the SA counts the cleartext (as data unless
// in is a keep-alive). *rekey_needed (optional) is set true when the SA's
// 64-bit counter is within 33 of its end. 0; ESP_ERR_NO_SA, ESP_ERR_NO_OUTPUT
// or -1, each failure under an SA counted in its pkts_dropped.
int encrypt_cleartext_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now, bool* rekey_needed)
    REQUIRES(sa->lock);

// encrypt_cleartext_packet in the two steps above. The first, under the
// SA's write lock, numbers the packet, gives `out` everything but its data
// and length, and counts the cleartext on the SA (counted before it is
// sealed: the SA's counters change only under its lock). The second,
// without the lock, seals the frame of `in` into `out`. Their results and
// drop counting as encrypt_cleartext_packet's.
int encrypt_number_cleartext_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now,
                                    bool* rekey_needed, esp_seal_ticket* ticket) REQUIRES(sa->lock);
int encrypt_seal_cleartext_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa,
                                  const esp_seal_ticket& ticket);

// Decrypts the ESP packet of `in` into `out`: 0 with the frame at out's
// preset offset + ESP_DECRYPT_OFFSET (offset and len describe it), peer_hit
// the SA's peer and flags in's plus PKT_FLAG_DECRYPTED (and
// PKT_FLAG_KEEPALIVE for a peer's keep-alive, which is not counted as data).
// 2 for a relay entry: `in` copied unchanged, addressed to the entry's
// destination. ESP_ERR_NO_SA, ESP_ERR_NO_OUTPUT or -1, each failure under an
// SA counted in its pkts_dropped.
int decrypt_ciphertext_esp_udp_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa, int64_t now)
    REQUIRES(sa->lock);

// decrypt_ciphertext_esp_udp_packet for an SA that is not a relay entry, in
// the three steps above: the check (under the SA's lock), the opening into
// `out` (without it: everything but the count), and the acceptance (under
// the write lock: the window moves and the SA counts the frame). Results and
// drop counting as decrypt_ciphertext_esp_udp_packet's.
int decrypt_check_esp_udp_packet(const pkt_buf* in, sadb_entry* sa, esp_open_ticket* ticket)
    REQUIRES_SHARED(sa->lock);
int decrypt_open_esp_udp_packet(const pkt_buf* in, pkt_buf* out, sadb_entry* sa,
                                const esp_open_ticket& ticket);
int decrypt_accept_esp_udp_packet(const pkt_buf* out, sadb_entry* sa, const esp_open_ticket& ticket,
                                  int64_t now) REQUIRES(sa->lock);
