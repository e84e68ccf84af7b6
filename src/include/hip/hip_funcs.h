// Flat functions of the HIP daemon shared between its units.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_identity.h"
#include "hip/hip_packet.h"

// Process entry: picks the shell or the daemon and screens the daemon's
// command line. Returns the process's exit status. The shell sits above the
// daemon, so the executable hands its entry in: `shell_main` runs with the
// whole argument list when the process is started as "velsh" or with -s.
int hip_main(int argc, char** argv, int (*shell_main)(int argc, char** argv));

// Prints the daemon's usage text on standard output.
void print_usage();

// The single-instance lock on "/var/run/hip.pid": 1 taken, 4 held by
// another instance, 3 any other failure.
int hip_acquirelock();
// Removes the lock file; returns 2.
int hip_releaselock();
// Writes this process's id into the held lock file again (after detaching).
void hip_lock_update_pid();
// Final clean-up at the end of shutdown.
void hip_finalize();

// Checks the fixed header of a received HIP packet (the bytes after the
// four zero bytes; `data` 4-byte aligned). 0 with *hdr pointing at the
// header; -1 too short or a source that is neither IPv4 nor IPv6; -2 a bad
// header length, type or version; -4 a checksum in use. The packet is never
// changed. Lengths past the declared packet are ignored.
int hip_parse_hdr(const uint8_t* data, int length, const sockaddr* src, const sockaddr* dst,
                  const hiphdr** hdr);

// Steps from *tlv (null: before the first parameter) to the next parameter
// of a header that passed hip_parse_hdr. True with *tlv at the next one;
// false at the end, or when the next one breaks a rule of the walk (logged
// under `caller`; *malformed then true).
bool hip_next_tlv(const hiphdr* hdr, const tlv_head** tlv, const char* caller, bool* malformed = nullptr);

// The order and length rules of one parameter during a walk: true when
// they hold (`last_type` 0 for the first parameter).
bool check_tlv_type_length(uint16_t type, uint16_t length, uint16_t last_type, const char* packet_name);
// For a parameter the handler does not know: true when the packet must be
// dropped (its type is critical).
bool check_tlv_unknown_critical(uint16_t type, uint16_t length);

// Parameter verification and negotiation (received packets).
struct _hip_assoc;
struct hip_echo;
struct hip_proto_threadinfo;
struct hip_addr_entry;
// Room for the bytes a signature covers: a whole packet at most.
constexpr int HIP_SIGNED_DATA_MAX = 9128;
// Writes what the signature parameter `sig` covers (the adjusted header
// copy and every parameter before it) into `out`: the length, or -1.
int hip_signature_data(const hiphdr* hdr, const tlv_head* sig, uint8_t* out, int capacity,
                       const char* caller);
// The digest of signatures for a HIP transform (0: the first configured).
const EVP_MD* hip_signature_md(uint16_t hip_transform);
// 0 when the signature verifies with `key`, else -1.
int validate_signature(uint16_t hip_transform, const hiphdr* hdr, const tlv_hip_sig* sig, EVP_PKEY* key);
// 0 when the HMAC or HMAC_2 parameter matches the inbound key, else -1.
int validate_hmac(const hiphdr* hdr, const tlv_hmac* hmac, _hip_assoc* association);
// The plaintext (malloc'd, padded size in *plain_len), or null with 0.
uint8_t* decrypt_encrypted_tlv(_hip_assoc* association, const tlv_encrypted* encrypted, int* plain_len);
// 0; -1 when the HOST_ID cannot be decoded; -2 when the node has a key.
int handle_hi(_hi_node** node, const tlv_host_id* host_id);
// The peer's public value of the higher offered group: 0 or -1.
int handle_dh(const tlv_diffie_hellman* dh, uint8_t* group_out, EVP_PKEY** key_out);
void derive_hip_secret(_hip_assoc* association, const char* caller);
// `list` points at the suite IDs as received (network order).
int handle_transforms(_hip_assoc* association, const uint16_t* list, int length, bool esp);
void update_peer_list(_hip_assoc* association);

// Packet construction and sending (protocol thread).
// Sizes of the buffers the packets are composed in.
constexpr int HIP_I2_BUF_SIZE = 3047;
constexpr int HIP_R2_BUF_SIZE = 1674;
constexpr int HIP_HMAC_INPUT_MAX = 2088;
constexpr int HIP_SIGNATURE_MAX = 512;
// Returns the bytes handed on (length + 4) or -1.
int hip_send(hip_proto_threadinfo* pt, const uint8_t* packet, int length, const sockaddr* source,
             const sockaddr* destination, _hip_assoc* association, int retransmissions);
int hip_send_I1(hip_proto_threadinfo* pt, _hip_assoc* association, bool resend);
int hip_send_probe(hip_proto_threadinfo* pt, const in6_addr* hit, bool record_only);
// Builds a cached R1 (receiver's HIT zero) into `buffer`: its length.
int hip_generate_R1(uint8_t* buffer, const _hi_node* identity, const hip_puzzle* puzzle, uint8_t dh_group_id,
                    EVP_PKEY* dh);
int hip_send_R1(hip_proto_threadinfo* pt, const sockaddr* source, const sockaddr* destination,
                const in6_addr* initiator_hit, _hi_node* identity, uint16_t controls);
int hip_send_I2(hip_proto_threadinfo* pt, _hip_assoc* association);
int hip_send_R2(hip_proto_threadinfo* pt, _hip_assoc* association, bool offer_path_mtu);
int hip_retransmit(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* source,
                   const sockaddr* destination);
int find_next_source_address_for_destination(hip_proto_threadinfo* pt, sockaddr* out,
                                             const sockaddr* destination, hip_addr_entry** cursor);
// Parameter builders: the parameter's size with padding, 0 on failure.
int build_tlv_transform(uint8_t* at, uint16_t type, const uint16_t* list, uint16_t single);
int build_tlv_dh(uint8_t* at, uint8_t group_id, EVP_PKEY* dh);
int build_tlv_hostid(uint8_t* at, const _hi_node* identity, bool with_name);
int build_tlv_hostid_len(const _hi_node* identity, bool with_name);
int build_tlv_encrypted(uint8_t* at, _hip_assoc* association, const uint8_t* plain, int plain_len);
// The HMAC over the packet up to `hmac_at` (with the identity's HOST_ID
// appended when one is given); *out_len in: room, out: the HMAC's size.
bool build_hmac(uint16_t hip_transform, const _hi_node* identity, const uint8_t* packet,
                const uint8_t* hmac_at, const uint8_t* key, int key_len, uint8_t* out, unsigned* out_len);
// HIP_SIGNATURE, or HIP_SIGNATURE_2 in an R1, over the packet so far.
int build_tlv_signature(uint8_t* at, const _hi_node* identity, uint16_t hip_transform, uint8_t* packet);

// Base exchange input (protocol thread), for packets that passed
// hip_parse_hdr. The I1 handler writes a short reason for the dispatcher's
// log line into `reason` (room for HIP_REASON_MAX bytes) with its length.
constexpr int HIP_REASON_MAX = 256;
// 0 answered or ignored, -1 dropped.
int hip_handle_I1(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association,
                  const sockaddr* source, const sockaddr* destination, int ifindex, char* reason,
                  int* reason_len);
// 0 the I2 was sent (or a probe was answered; the probe association is then
// gone), -2 the R1 repeats the generation already answered, -1 otherwise.
int hip_handle_R1(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association,
                  const sockaddr* source, const sockaddr* destination, int ifindex);
// The R1's parameters into the association (its peer identity may have
// taken a key even when it is refused): 0, -2 or -1 as for hip_handle_R1.
int hip_parse_R1(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association);
// *association: the one for the HIT pair or null; it receives the
// association the I2 created or replaced. 0 answered (or dropped in a
// collision), -1 otherwise.
int hip_handle_I2(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc** association,
                  const sockaddr* source, const sockaddr* destination, int ifindex);
// 0 when the I2 is accepted and *association (created when null) holds it.
int hip_parse_I2(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc** association,
                 _hi_node* local_identity, const sockaddr* source, const sockaddr* destination, int ifindex);
// Installs the outbound SA and activates the inbound one: 0, or -1 when the
// SA database refused either (the exchange has then failed).
int complete_base_exchange(hip_proto_threadinfo* pt, _hip_assoc* association);
// 0 the exchange completed, -1 otherwise.
int hip_handle_R2(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association);

// CLOSE and CLOSE_ACK of the association: 0 when the close completed (a
// CLOSE_ACK then frees the association: the caller must not touch it
// again; for a CLOSE, the result of deleting its SAs), -1 when dropped.
int hip_handle_close(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association);
// 0 when the NOTIFY's signature verified (it is then logged), else -1.
int hip_handle_notify(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association,
                      const sockaddr* source);
// An R1 with the PROBE control bit: 0 when its HOST_ID hashes to the
// sender's HIT (handed out) and its HIP_SIGNATURE_2 verifies, else -1.
int hip_parse_R1_probe(const hiphdr* hdr, in6_addr* sender_hit);
// Reports a genuine probe answer to the plug-in: 0, or -1.
int hip_handle_probe_response(hip_proto_threadinfo* pt, const hiphdr* hdr, const sockaddr* source,
                              const sockaddr* destination);
// A packet passing through the relay: 0 a signature verified with the
// sender's key, -1 one failed, 1 none was found. After a verified packet
// other than an R1, *spi (when given) takes the new SPI of its ESP_INFO as
// on the wire; it is left alone when there is none.
int hip_parse_for_relay(const hiphdr* hdr, const _hi_node* sender, uint32_t* spi);

// Puzzles: the search for J and its check (J is the 8 bytes as carried in
// the SOLUTION parameter). The search gives 0 with *j_out set, or -34 when
// it runs out of time or the daemon stops; the check gives 0 or -1.
int solve_puzzle(const hip_puzzle* puzzle, uint64_t* j_out, const in6_addr* initiator_hit,
                 const in6_addr* responder_hit);
int validate_solution(const hip_puzzle* puzzle, const hip_solution* solution, const in6_addr* initiator_hit,
                      const in6_addr* responder_hit, uint64_t j);
// The success test both sides use: K is 0, or K is at most 64 and the K
// lowest bits of the digest's bytes 12..19 (byte 12 least significant) are
// zero.
bool puzzle_digest_passes(const uint8_t digest[20], unsigned k);
// The longest search in seconds, whatever the puzzle's lifetime says: the
// protocol thread must beat the watchdog well within its two minutes.
constexpr int PUZZLE_SOLVE_MAX_SECONDS = 60;

// 1 when `hit` is the HIT of the identity's key, else 0.
int validate_hit(const in6_addr* hit, const _hi_node* identity);
// memcmp of the two HITs.
int compare_hits(const in6_addr* a, const in6_addr* b);

// Security associations of the protocol engine (protocol thread).
struct sadb_entry;
// A random inbound SPI in network order, at least 256 and not 0xffffffff,
// from `random_bytes` (RAND_bytes' contract); 0 when the source fails.
uint32_t draw_inbound_spi(int (*random_bytes)(unsigned char* out, int length));
// Adds the association's new inbound SA (PROPOSED) under a fresh random SPI
// of at least 256 and returns that SPI (network order); 0 when the SA could
// not be installed (nothing was added then).
uint32_t create_inbound_sa(_hip_assoc* association, const char* caller);
// Gives the local rekey record's proposed inbound SA the association's
// inbound ESP keys and makes it ACTIVE: 0, or -1 without a rekey record.
int rekey_inbound_sa(_hip_assoc* association);
// The modifier rekey_inbound_sa hands the database; `association` is the
// _hip_assoc. Runs under the entry's write lock.
int rekey_sadb_entry_cb(sadb_entry* entry, void* association);
// Marks the association's SAs DELETED at once: the given SPIs (network
// order), 0 for the association's own; without a given inbound SPI also
// the local rekey record's proposed SA. -1 when one was already gone.
int delete_associations(_hip_assoc* association, uint32_t spi_in, uint32_t spi_out);
// Starts a base exchange as initiator (reason 2 to 5, with its log text):
// the association, or null when none was started.
_hip_assoc* start_base_exchange(hip_proto_threadinfo* pt, const in6_addr* peer_hit, int reason,
                                const char* reason_text);
// An administrator's probe of a peer.
void probe_peer(hip_proto_threadinfo* pt, const in6_addr* peer_hit);
// Starts a rekey by UPDATE (caller names the occasion in the log).
void hip_init_rekey(hip_proto_threadinfo* pt, _hip_assoc* association, const char* caller);
// The data plane's report that the SA with `spi` (network order) expired.
void start_expire(hip_proto_threadinfo* pt, const in6_addr* peer_hit, const in6_addr* local_hit,
                  uint32_t spi);
// Closes every association at shutdown: those in I2_SENT, R2_SENT and
// ESTABLISHED get a CLOSE and lose their SAs; all leave the table. The
// number closed.
int flush_hip_associations(hip_proto_threadinfo* pt);
int flush_hip_associations_callback(hip_proto_threadinfo* pt, _hip_assoc* association, void* closed_count);

// UPDATE, NOTIFY, CLOSE and CLOSE_ACK of an association (protocol thread).
// UPDATE: `readdress` announces the local addresses; `source` and
// `destination` replace the first addresses (a destination must be a peer
// address with a nonce). The bytes handed on, or -1.
int hip_send_update(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* readdress,
                    const sockaddr* source, const sockaddr* destination, bool force_path_mtu,
                    const char* label, int retransmissions);
// Makes the local rekey record with its new inbound SA: 0, or -1 (a record
// exists, no memory, no new key, or the SA could not be installed).
int build_rekey(_hip_assoc* association);
// 0 without sending while notifications are disabled.
int hip_send_notify(hip_proto_threadinfo* pt, _hip_assoc* association, uint16_t type, const uint8_t* data,
                    int length);
// CLOSE (ack false, with a new nonce) or CLOSE_ACK (echoing the CLOSE's).
int hip_send_close(hip_proto_threadinfo* pt, _hip_assoc* association, bool ack, uint32_t reason);
// A CLOSE_ACK echoing the peer's `request`; the association's own nonce (of a
// CLOSE of ours still waiting for its ack) stays.
int hip_send_close_ack(hip_proto_threadinfo* pt, _hip_assoc* association, const hip_echo* request);

// UPDATE input (protocol thread), for an association in R2_SENT or
// ESTABLISHED: keep-alives, rekeys, new peer addresses. 0 handled, -1
// dropped with a reason for the dispatcher's log line (room for
// HIP_REASON_MAX bytes).
int hip_handle_update(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* association,
                      const sockaddr* source, const sockaddr* destination, char* reason, int* reason_len);
// A random address-check nonce; never 0, which stands for "no check",
// unless no random bytes could be had.
uint32_t hip_address_nonce();
// Installs the keys and SAs of a rekey once both rekey records exist: 0, or
// negative with the association's SPIs unchanged.
int hip_finish_rekey(_hip_assoc* association, const char* caller);
// Replaces one SA (direction 1 inbound, 0 outbound) by one under `new_spi`
// between the addresses; a new SPI of 0 or the current one only moves the
// current SA. 0, -1, or -2 when neither the old SA went nor the new came.
int rebuild_sa_x2(_hip_assoc* association, const sockaddr* source, const sockaddr* destination,
                  uint32_t new_spi, int direction);
// The same between the association's current addresses; `address` replaces
// the SA's source when `selector` equals the direction, else its
// destination. Nothing for a new SPI of 0.
int rebuild_sa(_hip_assoc* association, const sockaddr* address, uint32_t new_spi, int direction,
               int selector);
// The MTU of a local interface.
int hip_get_interface_mtu(int if_index);
