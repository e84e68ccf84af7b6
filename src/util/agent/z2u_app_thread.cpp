// Until the management client is built its main thread only keeps the
// daemon's signal pipe drained, so the handler's writes never find it full.
#include "util/agent/z2u_app_thread.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "usermode/hip_umh_main.h"
#include "util/hip_signals.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {
constexpr long kPipeWait = 10'000'000;  // the agent wakes at least this often
constexpr long kNoPipeYet = 100'000;
}  // namespace

void* z2u_app_thread(void*) {
  thread_setname("mapclient");
  while (!is_g_state_exiting()) {
    const int fd = pipe_fds[0];
    if (fd < 0) {
      // The pipe is made when the protocol thread starts.
      hip_wait_fd(-1, kNoPipeYet);
      continue;
    }
    if (hip_wait_fd(fd, kPipeWait) <= 0) continue;
    int32_t sig = 0;
    const ssize_t got = ::read(fd, &sig, sizeof sig);
    if (got != sizeof sig) continue;
    if (sig == SIGHUP || sig == SIGTERM) break;
  }
  return nullptr;
}
