#include <pthread.h>

// Refused: each of the pthread locks.
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t map_lock;
pthread_spinlock_t spin;
