// Texts for the daemon's log lines (addresses, packet, parameter and notify
// names), trace hex dumps, the read-write lock wrappers and small numeric
// helpers shared by the protocol engine and the data plane.
//
// Functions returning a static buffer serve one thread's log lines at a
// time; a caller that needs two results in one line copies the first.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"

struct _hip_assoc;

const char* logaddr(const sockaddr* address);
const char* logaddrp(const sockaddr* address);

const char* hip_packet_type_name(unsigned type);
// `type` in network byte order.
const char* tlv_type_name(uint16_t type);
char* notify_code_to_str(int code, char* text, size_t size);

void print_hex(const void* data, size_t length);

// pthread's code: 0 when the lock is held (or released), else the error,
// logged under `label` (EDEADLK and EPERM as locking bugs).
int qvl_pthread_rd_lock(qvl::RwLock* lock, const char* label) TRY_ACQUIRE_SHARED(0, *lock);
int qvl_pthread_wr_lock(qvl::RwLock* lock, const char* label) TRY_ACQUIRE(0, *lock);
int qvl_pthread_rd_unlock(qvl::RwLock* lock, const char* label) RELEASE_SHARED(*lock);
int qvl_pthread_wr_unlock(qvl::RwLock* lock, const char* label) RELEASE(*lock);
int pthread_rwlock_rdunlock(qvl::RwLock* lock) RELEASE_SHARED(*lock);
int pthread_rwlock_wrunlock(qvl::RwLock* lock) RELEASE(*lock);

// From low to high inclusive, from the cryptographic generator.
long random_int(long low, long high);
// Whole size of a HIP parameter with that value length, padding included.
int tlv_length_to_parameter_length(int length);
uint64_t hash_hit_u64(const in6_addr* hit);
// The keep-alive offset of an SA: 2 x msl seconds on the side whose HIT
// sorts higher, 0 on the other, so the two ends do not send at once.
int adjust_keepalive_interval(const in6_addr* local_hit, const in6_addr* peer_hit);

// One line at `level`: the message, then " from <name >HIT / address / LSI"
// of the local identity and " to ..." of the peer's, each when asked for
// and present. A null association logs nothing.
void log_hipa_fromto_(qvl_loglevel level, const char* message, const _hip_assoc* association, bool from,
                      bool to);
