// Base-exchange requests from the data plane to the protocol thread, one per
// peer: every frame to a peer without an SA would otherwise post its own.
// The protocol thread marks a peer done when its exchange completes or
// fails; a request it never saw (a full queue) is posted again after
// BEX_REQUEST_REPOST_USEC.
#pragma once

#include <netinet/in.h>

#include <cstdint>

constexpr int64_t BEX_REQUEST_REPOST_USEC = 5'000'000;

// True when the caller is to post the request for `peer`: none is pending,
// or the pending one is older than the repost time.
bool bex_request_claim(const in6_addr& peer, int64_t now);

// The exchange with `peer` completed or failed: the next frame may ask again.
void bex_request_done(const in6_addr& peer);

// Requests not yet done.
size_t bex_requests_pending();
void bex_requests_clear();
