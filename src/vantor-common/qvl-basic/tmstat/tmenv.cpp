/*
 * Supplies the default hooks of a tmenv on top of the C library, POSIX and Linux calls. tmenv_init
 * puts them into the table, and the tmlock functions without posix in their name call back through
 * the table of the environment stored in the lock. Hooks that need another hook, such as the
 * allocators reporting a failure, also go through the table, so a replacement takes effect there
 * too. An environment must therefore outlive the locks made from it.
 */
#include "vantor-common/qvl-basic/tmstat/tmenv.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/time/Clock.h"

// Made by tmenv_posix_newlock and ended by tmlock_posix_destroy. `env` supplies both the hooks
// that work on the lock and the `free` for its memory.
struct tmlock {
  tmenv* env;
  qvl::Mutex mutex;
};

// Sets every hook but leaves `reserved` alone. Calling it again on an environment in use drops any
// replaced hooks.
void tmenv_init(tmenv* env) {
  env->lock_destroy = tmlock_posix_destroy;
  env->lock_obtain = tmlock_posix_obtain;
  env->lock_release = tmlock_posix_release;
  env->abort = tmenv_c11_abort;
  env->calloc = tmenv_c11_calloc;
  env->ctime = tmenv_c11_ctime;
  env->free = tmenv_c11_free;
  env->geterrno = tmenv_c11_geterrno;
  env->gettid = tmenv_posix_gettid;
  env->malloc = tmenv_c11_malloc;
  env->mkname = tmenv_posix_mkname;
  env->newlock = tmenv_posix_newlock;
  env->realloc = tmenv_c11_realloc;
  env->seterrno = tmenv_c11_seterrno;
  env->snprintf = tmenv_c11_snprintf;
  env->status = tmenv_posix_status;
  env->strdup = tmenv_c11_strdup;
  env->time = tmenv_c11_time;
  env->warn = tmenv_c11_warn;
  env->warnx = tmenv_c11_warnx;
}

void tmenv_c11_abort(tmenv*) {
  // Stops the process on the spot: no exit handlers run and no buffered output is flushed.
  __builtin_trap();
}

void* tmenv_c11_calloc(tmenv* env, size_t count, size_t size, const char* caller, unsigned line) {
  // Callers never see null from the allocators here: a failure is reported with the caller's place
  // and then aborts.
  void* p = calloc(count, size);
  if (!p) {
    env->warnx(env, "%s:%u: calloc(%zu, %zu) failure", caller, line, count, size);
    env->abort(env);
  }
  return p;
}

void* tmenv_c11_malloc(tmenv* env, size_t size, const char* caller, unsigned line) {
  void* p = malloc(size);
  if (!p) {
    env->warnx(env, "%s:%u: malloc(%zu) failure", caller, line, size);
    env->abort(env);
  }
  return p;
}

void* tmenv_c11_realloc(tmenv* env, void* old, size_t size, const char* caller, unsigned line) {
  // `size` must not be 0: glibc then frees `old` and returns null, which counts as a failure here.
  void* p = realloc(old, size);
  if (!p) {
    env->warnx(env, "%s:%u: realloc(%p, %zu) failure", caller, line, old, size);
    env->abort(env);
  }
  return p;
}

char* tmenv_c11_strdup(tmenv* env, const char* s, const char* caller, unsigned line) {
  // The copy belongs to the caller, who gives it back through the `free` hook.
  char* p = strdup(s);
  if (!p) {
    env->warnx(env, "%s:%u: strdup(\"%s\") failure", caller, line, s);
    env->abort(env);
  }
  return p;
}

char* tmenv_c11_ctime(tmenv*, const time_t* t, char* buf) {
  // `buf` needs at least 26 bytes, and the text ends with a newline before its NUL.
  return ctime_r(t, buf);
}

void tmenv_c11_free(tmenv*, void* p) {
  free(p);
}

int tmenv_c11_geterrno(tmenv*) {
  switch (errno) {
    case 0:
      return TMERR_NONE;
    case EEXIST:
      return TMERR_EXIST;
    case EINVAL:
      return TMERR_INVAL;
    case ENAMETOOLONG:
      return TMERR_NAMETOOLONG;
    case ENOENT:
      return TMERR_NOENT;
    case ENOMEM:
      return TMERR_NOMEM;
  }
  // Other errors share one code, so their exact cause is lost at this point.
  return TMERR_OTHER;
}

void tmenv_c11_seterrno(tmenv*, int code) {
  switch (code) {
    case TMERR_NONE:
      errno = 0;
      return;
    case TMERR_EXIST:
      errno = EEXIST;
      return;
    case TMERR_INVAL:
      errno = EINVAL;
      return;
    case TMERR_NAMETOOLONG:
      errno = ENAMETOOLONG;
      return;
    case TMERR_NOENT:
      errno = ENOENT;
      return;
    case TMERR_NOMEM:
      errno = ENOMEM;
      return;
  }
  // TMERR_OTHER and unknown codes set ENOSYS, which tmenv_c11_geterrno maps back to TMERR_OTHER.
  errno = ENOSYS;
}

int tmenv_c11_snprintf(tmenv*, char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Returns the length of the complete text, so a result of `size` or more means it was cut.
  const int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

time_t tmenv_c11_time(tmenv*, time_t* t) {
  // The clock counts microseconds, the result whole seconds.
  const time_t now = static_cast<time_t>(qvl::currentClock().wallTicks() / 1000000);
  if (t) *t = now;
  return now;
}

void tmenv_c11_warn(tmenv*, const char* fmt, ...) {
  // The error is the caller's: taken before formatting can change it.
  const int err = errno;
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char text[256];
  // The GNU strerror_r returns the message and may leave `text` unused, so its result is printed
  // and not the buffer.
  fprintf(stderr, "tmstat: %s: %s (%d)\n", msg, strerror_r(err, text, sizeof text), err);
}

void tmenv_c11_warnx(tmenv*, const char* fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fprintf(stderr, "tmstat: %s\n", msg);
}

long tmenv_posix_gettid(tmenv*) {
  // The kernel's thread number, which is not the value pthread_self gives.
  return static_cast<long>(syscall(SYS_gettid));
}

namespace {

// Appends while room is left before the final NUL.
struct Label {
  char* buf;
  size_t len;
  size_t n = 0;

  // Keeps the last byte free. Nothing here writes the NUL, so the buffer must be zeroed first, as
  // tmenv_posix_mkname does.
  bool room() const { return n + 1 < len; }
  void put(char c) {
    // tolower is undefined for negative values, which a plain char above 127 can have.
    if (room()) buf[n++] = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  void puts(const char* s) {
    while (*s && room()) put(*s++);
  }
};

}  // namespace

// Builds a lower-case name from program, thread and network namespace, such as
// linux_app_worker_4026531992.tmstat. A short buffer cuts it from the right, so the suffix goes
// first.
void tmenv_posix_mkname(tmenv*, char* buf, size_t len) {
  if (len == 0) return;
  memset(buf, 0, len);
  Label l{buf, len};
  l.puts("linux");
  l.put('_');
  l.puts(program_invocation_short_name);
  l.put('_');
  char thread[48] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread - 1);
  l.puts(thread);
  char ns[48] = {};
  // readlink adds no NUL; the zeroed array and the size less one supply it. If the link cannot be
  // read, the name goes without this part.
  if (readlink("/proc/self/ns/net", ns, sizeof ns - 1) > 0) {
    l.put('_');
    // The link reads like net:[4026531992], of which only the digits are kept.
    for (const char* p = ns; *p; ++p)
      if (*p >= '0' && *p <= '9') l.put(*p);
  }
  l.puts(".tmstat");
}

int tmenv_posix_newlock(tmenv* env, tmlock** lock) {
  void* bytes = env->calloc(env, 1, sizeof(tmlock), "tmenv_posix_newlock", __LINE__);
  // The memory is raw, so the mutex is constructed in place. No null check is needed, as the
  // default `calloc` hook does not return on failure.
  tmlock* l = new (bytes) tmlock{env, {}};
  *lock = l;
  return 0;
}

void tmenv_posix_status(tmenv*, uint32_t* cols, uint32_t* rows) {
  *cols = 0;
  *rows = 0;
  // Asks the controlling terminal, which works even when standard output is redirected. Without
  // one, as in a daemon, both counts stay 0.
  const int fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    *cols = ws.ws_col;
    *rows = ws.ws_row;
  }
  close(fd);
}

void tmlock_posix_destroy(tmlock* lock) {
  // Read first, because the lock's members are gone after the destructor. The destructor is called
  // by hand to match the placement new.
  tmenv* env = lock->env;
  lock->~tmlock();
  env->free(env, lock);
}

// The store takes and lets go of its lock through the environment's
// callbacks, a pair the analysis cannot match up.
int tmlock_posix_obtain(tmlock* lock) NO_THREAD_SAFETY_ANALYSIS {
  lock->mutex.lock();
  return 0;
}

int tmlock_posix_release(tmlock* lock) NO_THREAD_SAFETY_ANALYSIS {
  lock->mutex.unlock();
  return 0;
}

int tmlock_obtain(tmlock* lock) {
  // The hook is looked up at each call, so replacing it also affects locks that already exist.
  return lock->env->lock_obtain(lock);
}

int tmlock_release(tmlock* lock) {
  return lock->env->lock_release(lock);
}

void tmlock_destroy(tmlock* lock) {
  lock->env->lock_destroy(lock);
}
