// The statistics store's environment: every call it makes for memory,
// errors, messages, time, names and locks goes through these hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Named ahead of its definition because tmenv_init, declared before the struct, takes a pointer to
// it.
struct tmenv;

// A lock made by `newlock`; it knows the environment that made it.
struct tmlock;

// Lets the compiler check arguments against the format. `f` is the position of the format and `a`
// that of the first value, counted from 1 with `env` as the first parameter.
#define TMENV_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Store error codes, independent of the platform's numbers.
enum : int {
  TMERR_NONE = 0,
  TMERR_EXIST = 1,
  TMERR_INVAL = 2,
  TMERR_NAMETOOLONG = 3,
  TMERR_NOENT = 4,
  TMERR_NOMEM = 5,
  // Stands for every error without a code of its own.
  TMERR_OTHER = 38,
};

// Declared before the struct because the inline constructor calls it.
void tmenv_init(tmenv* env);

// A table of plain function pointers. Most hooks receive the environment itself, so a replacement
// can find its own data from that pointer.
struct tmenv {
  // Starts as null; neither tmenv_init nor the default hooks use it.
  void* reserved = nullptr;
  // The three lock hooks get only the lock and have to find the environment through it.
  void (*lock_destroy)(tmlock* lock);
  int (*lock_obtain)(tmlock* lock);
  int (*lock_release)(tmlock* lock);
  // Must not return: the default allocators would otherwise hand null to callers that do not check
  // for it.
  void (*abort)(tmenv* env) __attribute__((noreturn));
  // `caller` and `line` name the calling place and serve only the failure message.
  void* (*calloc)(tmenv* env, size_t count, size_t size, const char* caller, unsigned line);
  char* (*ctime)(tmenv* env, const time_t* t, char* buf);
  void (*free)(tmenv* env, void* p);
  // Gives the current error as a TMERR code, never as a platform number; `seterrno` takes the same
  // codes.
  int (*geterrno)(tmenv* env);
  long (*gettid)(tmenv* env);
  void* (*malloc)(tmenv* env, size_t size, const char* caller, unsigned line);
  // Fills `buf` with a name of at most `len` - 1 characters and a NUL. With a `len` of 0 the
  // default writes nothing.
  void (*mkname)(tmenv* env, char* buf, size_t len);
  // Stores the new lock in `*lock`; the default returns 0. The lock ends with tmlock_destroy, not
  // with `free`.
  int (*newlock)(tmenv* env, tmlock** lock);
  void* (*realloc)(tmenv* env, void* p, size_t size, const char* caller, unsigned line);
  void (*seterrno)(tmenv* env, int code);
  int (*snprintf)(tmenv* env, char* buf, size_t size, const char* fmt, ...) TMENV_PRINTF(4, 5);
  // Gives the terminal's width and height in characters, or 0 for both when there is no terminal
  // to ask.
  void (*status)(tmenv* env, uint32_t* cols, uint32_t* rows);
  char* (*strdup)(tmenv* env, const char* s, const char* caller, unsigned line);
  // `t` may be null when only the result is wanted.
  time_t (*time)(tmenv* env, time_t* t);
  // Adds the text of the current errno to the message, while `warnx` prints the message alone. The
  // defaults cut a message after 255 characters.
  void (*warn)(tmenv* env, const char* fmt, ...) TMENV_PRINTF(2, 3);
  void (*warnx)(tmenv* env, const char* fmt, ...) TMENV_PRINTF(2, 3);

  // An environment is ready once constructed; hooks are replaced after that, or the defaults would
  // overwrite them.
  tmenv() { tmenv_init(this); }
};

// The installed implementation.
void tmenv_c11_abort(tmenv* env) __attribute__((noreturn));
void* tmenv_c11_calloc(tmenv* env, size_t count, size_t size, const char* caller, unsigned line);
char* tmenv_c11_ctime(tmenv* env, const time_t* t, char* buf);
void tmenv_c11_free(tmenv* env, void* p);
int tmenv_c11_geterrno(tmenv* env);
void* tmenv_c11_malloc(tmenv* env, size_t size, const char* caller, unsigned line);
void* tmenv_c11_realloc(tmenv* env, void* p, size_t size, const char* caller, unsigned line);
void tmenv_c11_seterrno(tmenv* env, int code);
int tmenv_c11_snprintf(tmenv* env, char* buf, size_t size, const char* fmt, ...) TMENV_PRINTF(4, 5);
char* tmenv_c11_strdup(tmenv* env, const char* s, const char* caller, unsigned line);
time_t tmenv_c11_time(tmenv* env, time_t* t);
void tmenv_c11_warn(tmenv* env, const char* fmt, ...) TMENV_PRINTF(2, 3);
void tmenv_c11_warnx(tmenv* env, const char* fmt, ...) TMENV_PRINTF(2, 3);

long tmenv_posix_gettid(tmenv* env);
void tmenv_posix_mkname(tmenv* env, char* buf, size_t len);
int tmenv_posix_newlock(tmenv* env, tmlock** lock);
void tmenv_posix_status(tmenv* env, uint32_t* cols, uint32_t* rows);

void tmlock_posix_destroy(tmlock* lock);
int tmlock_posix_obtain(tmlock* lock);
int tmlock_posix_release(tmlock* lock);

// Obtains, releases and destroys a lock through the environment it carries.
int tmlock_obtain(tmlock* lock);
int tmlock_release(tmlock* lock);
// The pointer is dead after this call with the default hook, which frees the lock.
void tmlock_destroy(tmlock* lock);

// The store's assertion: a report through `warnx`, then `abort`.
#define TM_ASSERT(env, cond)                                                                     \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      (env)->warnx((env), "%s:%u: assertion '%s' failed.", __func__, unsigned(__LINE__), #cond); \
      (env)->abort(env);                                                                         \
    }                                                                                            \
  } while (0)
