/*
 * Holds the daemon's process-wide run state and its data plane and sleep flags, opens the bound
 * UDP sockets, and starts and joins the threads. The flags are atomics that threads poll; nothing
 * here wakes a thread, so a stop takes effect when the thread next looks. start_hip_threads()
 * builds the shared thread record and hands it, with the channels, to the data plane start.
 * stop_hip_threads() takes it down in a fixed order: run state, protocol thread, data plane flag,
 * workers, monitor, then the record itself. Socket set-up reports failure by returning an empty
 * channel, whereas a failure in thread creation or pinning ends the process.
 */
#include "usermode/hip_umh_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/sockets-select/io.h"
#include "util/agent/vn_service.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

constexpr const char* kUmhMainLogUnit = "usermode/hip_umh_main";

namespace {
// Plain words polled by every daemon thread; one writer at a time.
std::atomic<uint32_t> g_state{HIP_STATE_NONE};
std::atomic<int32_t> dataplaneFlag{0};
std::atomic<int32_t> sleepFlag{0};

// The two states that set_g_state() will not leave once either has been stored.
bool isFinal(uint32_t state) {
  return state == HIP_STATE_STOPPING || state == HIP_STATE_HANGUP;
}
}  // namespace

// Null before start_hip_threads() and again after stop_hip_threads(), which frees the record, so a
// pointer copied from here must not be used past the stop.
hip_threads_info* p_threads_info = nullptr;

// Returns the state in force afterwards, which need not be the one asked for: with STOPPING
// stored, a call with HIP_STATE_RUNNING changes nothing and returns STOPPING. HANGUP likewise is
// not turned into STOPPING. The check and the store are separate atomic steps, so two concurrent
// writers could overwrite a final state; this relies on one writer at a time.
int set_g_state(uint32_t state) {
  if (isFinal(g_state.load())) return static_cast<int>(g_state.load());
  // The run state's number is for debugging; "hipd_state" is the operator's.
  QVL_LOGF(QVL_LOGLEVEL_DEBUG, kUmhMainLogUnit, "g_state is set to %d", static_cast<int>(state));
  g_state.store(state);
  // The agent side keeps its own copy; it takes the value as given.
  vn_set_g_state(static_cast<int>(state));
  return static_cast<int>(state);
}

uint32_t get_g_state() {
  return g_state.load();
}

// A range test, so it depends on the numeric order of the state constants: a state added between
// RUNNING and STARTED counts as running too.
int is_g_state_running() {
  const uint32_t s = g_state.load();
  return s >= HIP_STATE_RUNNING && s <= HIP_STATE_STARTED ? 1 : 0;
}

bool is_g_state_exiting() {
  return isFinal(g_state.load());
}

void dataplane_on() {
  dataplaneFlag = 1;
  QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "dataplane is on");
}

void dataplane_off() {
  dataplaneFlag = 0;
  QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "dataplane state is off, threads will stop soon");
}

bool is_dataplane_running() {
  return dataplaneFlag.load() == 1;
}

// Either condition is enough, so dataplane_off() alone does not make this false while the run
// state is still in the running range. During a stop the state leaves first, and the flag then
// keeps this true until the protocol thread has been joined.
bool dataplane_keeps_running() {
  return is_g_state_running() || is_dataplane_running();
}

void sleep_mode_on() {
  sleepFlag = 1;
  vn_sleep_mode_on();
  QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "sleep mode is on");
}

void sleep_mode_off() {
  sleepFlag = 0;
  vn_sleep_mode_off();
  QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "sleep mode is off");
}

int am_i_sleeping() {
  return sleepFlag.load();
}

namespace {

// Reads errno before anything else, because logging and close() may change it. Takes over the
// descriptor: the caller must not use or close fd after this. A negative fd, from a failed
// socket(), is only logged.
io_chan failedSocket(int fd, const char* name, const char* what) {
  const int err = errno;
  QVL_LOGF(QVL_LOGLEVEL_WARN, kUmhMainLogUnit, "%s %s error: (%d) %s", name, what, err, std::strerror(err));
  if (fd >= 0) ::close(fd);
  return io_chan{};
}

// Informational only: a failed query is skipped and does not fail the socket. Linux reports twice
// the size that was requested with setsockopt(), as it counts its own bookkeeping.
void reportBufferSize(int fd, int option, const char* label) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return;
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, "usermode/hip_umh_main", "set_sock_buffer_size_if_needed",
              "%s buffer size of fd %d = %d", label, fd, value);
}

}  // namespace

namespace {
// The socket error says "Address already in use" only: which port, and how
// to choose another.
io_chan failedBind(int fd, const char* name, uint16_t port) {
  const int err = errno;
  if (err == EADDRINUSE) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "UDP port %u is already in use by another program: stop it, or start hip with -p <port>",
                  static_cast<unsigned>(port));
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kUmhMainLogUnit, "%s", line);
    // Only the start binds them, and it cannot go on without.
    logger_note_start_failure(line);
  }
  // Formatting and logging may have overwritten errno, and failedSocket() reads it again for its
  // own message.
  errno = err;
  return failedSocket(fd, name, "bind()");
}
}  // namespace

// Opens a non-blocking UDP socket on the wildcard address of one family. On success the channel
// owns the descriptor and a heap copy of the name; on every failure after socket() the descriptor
// is closed first. A null name is treated as empty.
io_chan init_udp_bound_socket(int family, uint16_t port, const char* name) {
  if (family != AF_INET && family != AF_INET6) return io_chan{};
  if (name == nullptr) name = "";
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tmstat_record_fd(fd, name);
  if (fd < 0) return failedSocket(fd, name, "socket()");

  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return failedSocket(fd, name, "setsockopt(SO_REUSEADDR)");
  // Must be set before bind(): Linux lets several sockets share a port only if each of them set
  // this option beforehand.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return failedSocket(fd, name, "setsockopt(SO_REUSEPORT)");
  if (family == AF_INET) {
    // The socket is bound to the wildcard address, so the local address and interface of a
    // datagram are known only from this per-packet control data.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
      return failedSocket(fd, name, "setsockopt()");
    // Queues ICMP errors on the socket's error queue, where they can be read with their details
    // through MSG_ERRQUEUE.
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one) != 0)
      return failedSocket(fd, name, "setsockopt(IP_RECVERR)");
  } else {
    // Without this an IPv6 wildcard socket could also take IPv4 traffic, as mapped addresses, and
    // compete with the IPv4 socket on the same port.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return failedSocket(fd, name, "setsockopt(IPV6_V6ONLY)");
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0)
      return failedSocket(fd, name, "setsockopt(IPV6_RECVPKTINFO)");
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one) != 0)
      return failedSocket(fd, name, "setsockopt(IPV6_RECVERR)");
  }

  io_chan chan{};
  if (family == AF_INET) {
    sockaddr_in* a = &chan.u.sin;
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0) return failedBind(fd, name, port);
  } else {
    sockaddr_in6* a = &chan.u.sin6;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0) return failedBind(fd, name, port);
  }

  reportBufferSize(fd, SO_RCVBUF, "rcvbuf_size");
  reportBufferSize(fd, SO_SNDBUF, "sndbuf_size");

  // Reads the present flags first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kUmhMainLogUnit, "fcntl(F_GETFL) fail.");
    ::close(fd);
    return io_chan{};
  }
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kUmhMainLogUnit, "fcntl(F_SETFL) fail.");
    ::close(fd);
    return io_chan{};
  }
  chan.name = ::strdup(name);
  if (chan.name == nullptr) {
    std::fprintf(stderr, "Failed to allocate memory for udp socket name.\n");
    ::close(fd);
    return io_chan{};
  }
  // Filled in only after every step has succeeded, so no failure path returns a channel holding a
  // closed descriptor.
  chan.fd = fd;
  chan.kind = family == AF_INET ? IO_CHAN_UDP4 : IO_CHAN_UDP6;
  return chan;
}

// Returns a malloc'ed handle that the caller joins and then frees, as stop_hip_threads() does. Bit
// n of cpu_mask stands for CPU n, and 0 means no pinning. The thread is already running when it is
// pinned, so its first instructions may execute on another CPU.
pthread_t* start_thread(uint64_t cpu_mask, const pthread_attr_t* attributes, void* (*entry)(void*),
                        void* argument) {
  auto* handle = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t)));
  if (handle == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kUmhMainLogUnit, "%s: malloc() error: %s", "start_thread",
             std::strerror(errno));
    exit_process(EXIT_PROCESS_INIT);
  }
  int rc = ::pthread_create(handle, attributes, entry, argument);
  // pthread functions return the error number instead of setting errno, hence rc in the messages.
  if (rc != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kUmhMainLogUnit, "%s: pthread_create() failed, errno=%d (%s)", "start_thread",
             rc, std::strerror(rc));
    std::printf("Failed to create thread, aborting\n");
    std::fflush(stdout);
    exit_process(EXIT_PROCESS_INIT);
  }
  if (cpu_mask == 0) return handle;

  // 1024 CPUs: the mask's 64 bits and nothing above them.
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  for (int cpu = 0; cpu < 64; ++cpu)
    if (cpu_mask & (uint64_t{1} << cpu)) CPU_SET(cpu, &wanted);
  rc = ::pthread_setaffinity_np(*handle, sizeof wanted, &wanted);
  if (rc != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kUmhMainLogUnit, "%s: pthread_setaffinity_np() failed, errno=%d (%s)",
             "start_thread", rc, std::strerror(rc));
    std::fprintf(stderr, "Failed to pin thread to CPU, aborting\n");
    exit_process(EXIT_PROCESS_INIT);
  }
  // Reads the mask back because Linux silently drops CPUs the process may not use. Asking for 0x5
  // (CPUs 0 and 2) where CPU 2 is not allowed succeeds but yields 0x1, and the comparison below
  // then ends the process.
  cpu_set_t actual;
  CPU_ZERO(&actual);
  rc = ::pthread_getaffinity_np(*handle, sizeof actual, &actual);
  if (rc != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kUmhMainLogUnit, "%s: pthread_getaffinity_np() failed, errno=%d (%s)",
             "start_thread", rc, std::strerror(rc));
    exit_process(EXIT_PROCESS_INIT);
  }
  uint64_t got = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &actual)) got |= uint64_t{1} << cpu;
  if (got != cpu_mask) {
    std::fprintf(stderr, "Failed to set CPU affinity for thread: requested mask 0x%lx, actual mask 0x%lx\n",
                 static_cast<unsigned long>(cpu_mask), static_cast<unsigned long>(got));
    exit_process(EXIT_PROCESS_INIT);
  }
  for (unsigned cpu = 64; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &actual)) {
      std::fprintf(stderr, "Failed to set CPU affinity for thread: cpu_core %u is set\n", cpu);
      exit_process(EXIT_PROCESS_INIT);
    }
  }
  return handle;
}

int start_hip_threads(hip_thread_opts* opts, io_chan* channels, int channel_count,
                      const protocol_thread_ops& protocol_ops) {
  // Zeroed memory matters: the stop path takes null handles and a zero count to mean there is
  // nothing to join.
  p_threads_info = static_cast<hip_threads_info*>(std::calloc(1, sizeof(hip_threads_info)));
  if (p_threads_info == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kUmhMainLogUnit, "%s: malloc() error: %s", "start_hip_threads",
             std::strerror(errno));
    exit_process(EXIT_PROCESS_INIT);
  }
  // The monitor exists before the threads are started and is itself started only after them.
  p_threads_info->monitor = threadmon_create();
  start_dataplane_threads(opts, p_threads_info, channels, channel_count, protocol_ops);
  threadmon_startup(p_threads_info->monitor);
  return 0;
}

void stop_hip_threads() {
  globalstate_push("hipd_state", "stopping");
  // An earlier final state such as HANGUP is left as it is.
  if (!is_g_state_exiting()) set_g_state(HIP_STATE_STOPPING);
  // The protocol thread ends first: the CLOSE it sends for each association
  // as it stops goes out through the data plane, so that stays on until the
  // protocol thread is done and then drains what it was given.
  if (p_threads_info != nullptr && p_threads_info->hipd_thread != nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "HIP shutdown: main loop complete, joining hipd thread now");
    ::pthread_join(*p_threads_info->hipd_thread, nullptr);
    std::free(p_threads_info->hipd_thread);
    p_threads_info->hipd_thread = nullptr;
  } else if (p_threads_info != nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit,
             "HIP shutdown: main loop complete, no need to join null hipd thread");
  }
  QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "HIP shutdown: turning dataplane off");
  dataplane_off();
  // The flag is cleared even when no threads were started; a second call also ends here, since the
  // first one reset the record pointer.
  if (p_threads_info == nullptr) return;

  QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "HIP shutdown: joining %d dp threads now",
           p_threads_info->num_dp_threads);
  for (int i = 0; i < p_threads_info->num_dp_threads; ++i) {
    pthread_t* handle = p_threads_info->dp_threads ? p_threads_info->dp_threads[i] : nullptr;
    // The slot is cleared before the join and the free, so the shared record never points at a
    // freed handle.
    if (p_threads_info->dp_threads) p_threads_info->dp_threads[i] = nullptr;
    if (handle == nullptr) {
      QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "HIP shutdown: no need to join null dp thread %d ", i);
      continue;
    }
    QVL_LOGF(QVL_LOGLEVEL_INFO, kUmhMainLogUnit, "HIP shutdown: joining dp thread %d", i);
    ::pthread_join(*handle, nullptr);
    std::free(handle);
  }
  std::free(p_threads_info->dp_threads);
  if (p_threads_info->monitor != nullptr) {
    // Runs after the last join, so no joined thread can still be using the monitor when it is
    // destroyed.
    threadmon_shutdown(p_threads_info->monitor);
    threadmon_destroy(p_threads_info->monitor);
  }
  std::free(p_threads_info);
  p_threads_info = nullptr;
}

void init_tmstat() {
  if (hip_tmctx_init(&hip_tmctx_singleton) != 0)
    invokeAssertFailure("usermode/hip_umh_main", __LINE__, "hip_tmctx_init_result == 0");
}
