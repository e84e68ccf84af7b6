#!/usr/bin/env bash
# tools/check_locks.sh over barelocks/, a small source tree with each kind of
# bare standard and pthread lock beside code that keeps to the rule (the
# wrappers' own header, a wrapper, a comment, a condition variable for the
# wrapper, lookalike names): it must fail with each refusal below, once, and
# report nothing else.
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/expect_refusals.sh" check_locks "$here/../../tools/check_locks.sh" "$here/barelocks/src" <<'CASES'
# a bare member of a class
map2/Member.h:13: bare std::mutex
# the pthread locks
util/Pthread.cpp:4: bare pthread_mutex_t
util/Pthread.cpp:5: bare pthread_rwlock_t
util/Pthread.cpp:6: bare pthread_spinlock_t
# the recursive, shared and timed standard locks, and a guard over a bare one
dp/Timed.cpp:7: bare std::recursive_mutex
dp/Timed.cpp:8: bare std::shared_timed_mutex
dp/Timed.cpp:9: bare std::recursive_timed_mutex
dp/Timed.cpp:10: bare std::mutex
FAILED
CASES
