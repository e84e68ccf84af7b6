/*
 * Keeps one process-wide map, under a lock, from a peer's 16 address bytes to the time its request
 * was last claimed. A claim adds or renews an entry, and bex_request_done erases it so the next
 * claim succeeds at once.
 */
#include "dp/bex_requests.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "vantor-common/qvl-basic/core/Mutex.h"

namespace {

// Only frames that find no SA come here, so a lock costs little.
struct registry {
  qvl::Mutex lock;
  std::unordered_map<std::string, int64_t> posted GUARDED_BY(lock);  // peer HIT -> when
};

registry& requests() {
  static registry r;
  return r;
}

std::string key_of(const in6_addr& peer) {
  return std::string(reinterpret_cast<const char*>(peer.s6_addr), sizeof peer.s6_addr);
}

}  // namespace

bool bex_request_claim(const in6_addr& peer, int64_t now) {
  registry& r = requests();
  qvl::ScopedLock hold(r.lock);
  // A refused claim leaves the stored time alone: claimed at 0 s, refused at 4 s, granted again at
  // 5 s.
  auto [it, fresh] = r.posted.try_emplace(key_of(peer), now);
  if (fresh) return true;
  if (now - it->second < BEX_REQUEST_REPOST_USEC) return false;
  it->second = now;
  return true;
}

void bex_request_done(const in6_addr& peer) {
  registry& r = requests();
  qvl::ScopedLock hold(r.lock);
  r.posted.erase(key_of(peer));
}

size_t bex_requests_pending() {
  registry& r = requests();
  qvl::ScopedLock hold(r.lock);
  return r.posted.size();
}

void bex_requests_clear() {
  registry& r = requests();
  qvl::ScopedLock hold(r.lock);
  r.posted.clear();
}
