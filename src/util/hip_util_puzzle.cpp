// Puzzles of the base exchange (the search for J and its check), the check
// of a HIT against its host identity, and the ordering of HITs.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "hip/hip_funcs.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
// Same source string as kUtilLogFile, so these lines and those of the logging helpers appear under
// one source.
constexpr const char* kUtilPuzzleSrc = "util/hip_util";
// 8 bytes of I, two HITs of 16 and 8 bytes of J.
constexpr int kHashInput = 48;

// I, the initiator's HIT, the responder's HIT, J: the order both sides hash.
void hash_input(uint8_t out[kHashInput], const uint8_t i[8], const in6_addr* initiator,
                const in6_addr* responder, uint64_t j) {
  std::memcpy(out, i, 8);
  std::memcpy(out + 8, initiator->s6_addr, 16);
  std::memcpy(out + 24, responder->s6_addr, 16);
  // J goes in as it lies in memory, without a byte swap, so the checking side has to pass the same
  // eight bytes and not merely the same number.
  std::memcpy(out + 40, &j, 8);
}

// True only when the digest was computed and has the full 20 bytes; otherwise `digest` must not be
// used.
bool sha1(const uint8_t* data, size_t length, uint8_t digest[20]) {
  unsigned int n = 0;
  return EVP_Digest(data, length, digest, &n, EVP_sha1(), nullptr) == 1 && n == 20;
}

uint64_t i_value(const uint8_t i[8]) {
  uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v = (v << 8) | i[b];
  return v;
}

// Hex in groups of four bytes, cut to what fits. The loop wants room for two digits, a space and
// the terminator, so the space written without a check stays inside the buffer. `size` must not be
// 0.
void hex_groups(char* out, size_t size, const uint8_t* data, size_t length) {
  size_t used = 0;
  for (size_t b = 0; b < length && used + 4 < size; ++b) {
    used += static_cast<size_t>(std::snprintf(out + used, size - used, "%02x", data[b]));
    if (b % 4 == 3 && b + 1 < length) out[used++] = ' ';
  }
  out[used < size ? used : size - 1] = '\0';
}
}  // namespace

// Tests the low k bits of the last eight digest bytes, read with byte 12 as the lowest. For k = 10
// the mask is 0x3ff, so byte 12 and the low two bits of byte 13 must be zero. Zero difficulty
// passes every digest, and above 64 none passes.
bool puzzle_digest_passes(const uint8_t digest[20], unsigned k) {
  if (k == 0) return true;
  if (k > 64) return false;
  uint64_t v = 0;
  for (int b = 19; b >= 12; --b) v = (v << 8) | digest[b];
  // Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own.
  const uint64_t mask = k == 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
  return (v & mask) == 0;
}

// Draws random values of J until the digest passes, about 2^k tries on average (1024 for k = 10).
// Returns 0 with *j_out set, -1 for a missing argument, and -34 when the program is stopping or
// time runs out. On failure *j_out is left alone. The calling thread is busy for the whole search.
int solve_puzzle(const hip_puzzle* puzzle, uint64_t* j_out, const in6_addr* initiator_hit,
                 const in6_addr* responder_hit) {
  if (!puzzle || !j_out || !initiator_hit || !responder_hit) return -1;
  const unsigned k = puzzle->k;
  // Keeps the shifts below in range: a lifetime of 37 becomes 5, which means 32 seconds.
  const unsigned exponent = puzzle->lifetime % 32;
  // The puzzle's internals are for debugging a base exchange, not for the
  // operator's log.
  QVL_LOGF(QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc,
           "Using cookie from R1 (k=%u lifetime=%d (%u seconds) opaque=%d I=0x%llx), Calculating "
           "Ltrunc(SHA1(I|Rand),K)...",
           k, puzzle->lifetime, 1u << exponent, ntohs(puzzle->opaque),
           static_cast<unsigned long long>(i_value(puzzle->i)));
  if (k == 0) {
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc, "Cookie has zero difficulty, using zero solution.");
    *j_out = 0;
    return 0;
  }
  // The puzzle's own lifetime may reach 2^31 seconds; the thread must not.
  long limit_seconds = 1L << exponent;
  if (limit_seconds > PUZZLE_SOLVE_MAX_SECONDS) limit_seconds = PUZZLE_SOLVE_MAX_SECONDS;
  const long start = get_monotonic_time();
  // The clock counts in microseconds, so the limit is scaled to match.
  const long limit = limit_seconds * 1'000'000;
  // Progress dots go to stdout, so they appear only when not running as a daemon and with trace
  // logging on.
  const bool dots = OPT.daemon == 0 && QVL_LOGF_ON(QVL_LOGLEVEL_TRACE, kUtilPuzzleSrc);
  uint8_t input[kHashInput];
  uint8_t digest[20];
  long tries = 0;
  uint64_t j = 0;
  for (;;) {
    // Tested on every round, so a shutdown does not wait for the search to end.
    if (!is_g_state_running()) return -34;
    // No J can pass a difficulty above 64 bits: fail without burning the time.
    if (k > 64 || get_monotonic_time() - start > limit) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc, "Couldn't solve puzzle within lifetime of %d (%d tries).",
               static_cast<int>(limit_seconds), static_cast<int>(tries));
      return -34;
    }
    // A failed draw goes back to the top and not into the hash, so the shutdown and time checks
    // still end the loop if the generator keeps failing.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&j), sizeof j) != 1) continue;
    ++tries;
    hash_input(input, puzzle->i, initiator_hit, responder_hit, j);
    if (!sha1(input, sizeof input, digest)) continue;
    if (puzzle_digest_passes(digest, k)) break;
    if (dots && tries % 10000 == 0) {
      std::fputs(".", stdout);
      std::fflush(stdout);
    }
  }
  *j_out = j;
  // `digest` and `input` still hold the successful try here, so the line shows the very bytes that
  // passed.
  QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc) {
    char md[64], ij[128];
    hex_groups(md, sizeof md, digest, sizeof digest);
    hex_groups(ij, sizeof ij, input, sizeof input);
    line(" found match in %d tries (~%li seconds) MD=%s IJ=%s", static_cast<int>(tries),
         (get_monotonic_time() - start) / 1'000'000, md, ij);
  }
  return 0;
}

// Returns 0 when the solution holds and -1 otherwise. The fields echoed by the solution are
// compared with the puzzle first, so a mismatch is turned away before the hash is computed. J
// comes in as its own argument; the one inside `solution` is not read here.
int validate_solution(const hip_puzzle* puzzle, const hip_solution* solution, const in6_addr* initiator_hit,
                      const in6_addr* responder_hit, uint64_t j) {
  if (!puzzle) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc, "validate_solution(): cookie_r is NULL.");
    return -1;
  }
  if (!solution) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc, "validate_solution(): cookie_i is NULL.");
    return -1;
  }
  if (!initiator_hit || !responder_hit) return -1;
  if (std::memcmp(puzzle->i, solution->i, 8) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc,
                "Puzzle and solution have different I's: puzzle 0x%llx, solution 0x%llx",
                static_cast<unsigned long long>(i_value(puzzle->i)),
                static_cast<unsigned long long>(i_value(solution->i)));
    return -1;
  }
  if (puzzle->k != solution->k) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc,
                "Puzzle and solution have different K's: puzzle %u, solution %u", puzzle->k, solution->k);
    return -1;
  }
  // Both values are in network order, so they compare directly; the swap is only for the log.
  if (puzzle->opaque != solution->opaque) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc,
                "Puzzle and solution have different opaque data: puzzle 0x%x, solution 0x%x",
                ntohs(puzzle->opaque), ntohs(solution->opaque));
    return -1;
  }
  HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc, "Verifying cookie to %u bits", puzzle->k);
  uint8_t input[kHashInput];
  // Zeroed so that the dump below prints defined bytes even when hashing failed.
  uint8_t digest[20] = {};
  hash_input(input, puzzle->i, initiator_hit, responder_hit, j);
  const bool hashed = sha1(input, sizeof input, digest);
  // `hashed` has to come first: the zeroed digest of a failed hash would pass any difficulty up to
  // 64.
  if (hashed && puzzle_digest_passes(digest, puzzle->k)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc, "Cookie verified ok.");
    return 0;
  }
  HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc, "ij given = ");
  // print_hex writes at trace level, so at debug level the labels appear without the bytes.
  print_hex(input, sizeof input);
  HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kUtilPuzzleSrc, " SHA1 = ");
  print_hex(digest, sizeof digest);
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kUtilPuzzleSrc, "Cookie did not pass verification.");
  return -1;
}

// Derives the HIT again from the identity's key and compares all 16 bytes. Returns 1 for a match
// and 0 for a mismatch, a missing argument or a failed derivation, the reverse of
// validate_solution, where 0 is success.
int validate_hit(const in6_addr* hit, const _hi_node* identity) {
  if (!hit || !identity || !identity->key) return 0;
  in6_addr derived{};
  if (hi_to_hit(identity->key, &derived) != 1) return 0;
  return std::memcmp(&derived, hit, sizeof derived) == 0 ? 1 : 0;
}

// Negative, zero or positive as with memcmp. The bytes are in network order, so this is also the
// numeric order: 2001:: sorts before fe80::.
int compare_hits(const in6_addr* a, const in6_addr* b) {
  return std::memcmp(a, b, sizeof(in6_addr));
}
