// Flat functions of the HIP daemon shared between its units.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_identity.h"
#include "hip/hip_packet.h"

// Process entry: picks the shell or the daemon and screens the daemon's
// command line. Returns the process's exit status.
int hip_main(int argc, char** argv);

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
int hip_parse_hdr(const uint8_t* data, int length, const sockaddr* src, const sockaddr* dst, const hiphdr** hdr);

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
