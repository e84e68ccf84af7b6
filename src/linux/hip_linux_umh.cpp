#include "linux/hip_linux_umh.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "hip/hip_funcs.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/io.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/pkt_path.h"
#include "linux/hip_linux_utils.h"
#include "map2/platform/InterfaceName.h"
#include "usermode/hip_dns.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"
#include "util/agent/vn_service.h"
#include "util/agent/z2u_app_thread.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_conf.h"
#include "util/hip_host_id.h"
#include "util/hip_rx_log.h"
#include "util/hip_settings_check.h"
#include "util/hip_signals.h"
#include "util/hip_version.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

constexpr const char* kLinuxUmhLogUnit = "linux/hip_linux_umh";

namespace {

constexpr uint16_t kDefaultPort = 10500;
constexpr int64_t kPortGroupWait = 60'000'000;
constexpr int64_t kPortGroupPoll = 100'000;
constexpr int64_t kOverlayWait = 30'000'000;
constexpr int64_t kOverlayPoll = 100'000;
constexpr int64_t kRunPoll = 500'000;
constexpr int kAgentJoinSeconds = 15;
// What the daemon registered as "default": only a registration it left
// itself is replaced at the next start. In "/var/run", which a reboot
// empties with the registrations; one daemon runs per "/var/run/hip.pid",
// so the run that left it has ended.
constexpr const char* kDefaultNote = "/var/run/hip.netns-default";

[[noreturn]] void usageExit() {
  print_usage();
  std::fflush(stdout);
  hip_releaselock();
  exit_process(EXIT_PROCESS_USAGE);
}

// The agent's thread, once started: a start-up that fails stops it first.
pthread_t* runningAgent = nullptr;
void endAgent(pthread_t agent);
std::atomic<bool> agentLeftRunning{false};

// A start-up that cannot go on. The agent's threads (its message handler
// may be building the port groups) end before the exit handlers tear down
// what they use; the pid file goes with the exit handlers. Why it ends
// (status 1) is the last thing said on standard error.
[[noreturn]] void failExit(int status) {
  std::fflush(stdout);
  if (runningAgent != nullptr) {
    pthread_t agent = *runningAgent;
    runningAgent = nullptr;
    set_g_state(HIP_STATE_STOPPING);
    endAgent(agent);
  }
  std::fflush(stdout);
  if (status == 1) logger_tell_start_failure();
  hip_exit_after_stop(status);
}

// A start that cannot succeed as things are (status 1): `cause` is why,
// unless what failed further in (the key, platform.json, the port) was
// noted first.
[[noreturn]] void failStart(const std::string& cause) {
  logger_note_start_failure(cause);
  failExit(1);
}

// The same for a cause found here: it is logged first.
[[noreturn]] void endStart(const std::string& cause) {
  QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUmhLogUnit, "%s", cause.c_str());
  failStart(cause);
}

// The agent ends by itself on SIGHUP and SIGTERM; on any other way out it
// is told to. Its shutdown (end_session, its threads) must be over before
// the process's exit handlers run, but never holds the exit up for long.
void endAgent(pthread_t agent) {
  hip_end_agent(agent, kAgentJoinSeconds);
}

// Between the waits of start-up: a SIGTERM, SIGINT or SIGHUP that came
// meanwhile becomes the run state here, so no wait outlasts it by more
// than one poll. False once the daemon is to stop.
bool startupGoesOn() {
  hip_process_signals_before_protocol_thread();
  return !is_g_state_exiting();
}

int64_t now() {
  return qvl::currentClock().monotonicTicks();
}

void sleepOn(int64_t usec) {
  qvl::currentClock().sleepMicros(usec);
}

// True when the namespace could be entered (noted in `entered`) and its
// bridge, if it has one, exists there.
bool enterOverlay(const overlay_port_info& group, bool& entered) {
  if (lxns_set_namespace(group.netns) != 0) return false;
  entered = true;
  return group.bridge[0] == '\0' || ::if_nametoindex(group.bridge) != 0;
}

}  // namespace

bool hip_end_agent(pthread_t agent, int seconds) {
  exit_z2u_app();
  timespec joinBy{};
  ::clock_gettime(CLOCK_REALTIME, &joinBy);
  joinBy.tv_sec += seconds;
  if (::pthread_timedjoin_np(agent, nullptr, &joinBy) == 0) return true;
  QVL_LOGF(QVL_LOGLEVEL_WARN, kLinuxUmhLogUnit, "%s: the agent thread did not end in time", "init_hip");
  agentLeftRunning = true;
  return false;
}

bool hip_agent_left_running() {
  return agentLeftRunning.load();
}

void hip_exit_after_stop(int status) {
  if (!agentLeftRunning) std::exit(status);
  // A feature's thread that hangs must not keep the process alive: the exit
  // handlers would join it. The pid file goes; the rest goes with the process.
  QVL_LOGF(QVL_LOGLEVEL_WARN, kLinuxUmhLogUnit, "%s: exiting without waiting for the agent's threads",
           "init_hip");
  std::fflush(nullptr);
  exit_process_status(status);
}

void hip_startup_parse_options(int argc, char** argv, hip_startup_opts* opts) {
  *opts = hip_startup_opts{false, 1, 0, kDefaultPort};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    const bool takesValue = arg.rfind("-nc", 0) == 0 || arg.rfind("-mt", 0) == 0 || arg == "-wd" ||
                            arg == "-conf" || arg.rfind("-p", 0) == 0;
    if (arg.rfind("-d", 0) == 0) {
      opts->daemon = true;
      continue;
    }
    if (!takesValue) continue;
    if (i + 1 >= argc) usageExit();
    const char* value = argv[++i] ? argv[i] : "";
    if (arg.rfind("-nc", 0) == 0) {
      opts->num_workers = std::atoi(value);
    } else if (arg.rfind("-mt", 0) == 0) {
      opts->mt_count = std::atoi(value);
    } else if (arg == "-wd") {
      if (*value != '\0' && ::chdir(value) != 0) {
        std::printf("Failed to change working directory.\n");
        std::fflush(stdout);
        std::exit(0);
      }
    } else if (arg.rfind("-p", 0) == 0) {
      const long port = std::strtol(value, nullptr, 10);
      opts->port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultPort;
    }
  }
}

int get_linux_kernel_version_of(const char* release) {
  const char* first =
      release ? static_cast<const char*>(std::memchr(release, '.', strnlen(release, 16))) : nullptr;
  const char* second = nullptr;
  if (first != nullptr) {
    const size_t used = static_cast<size_t>(first - release) + 1;
    second = static_cast<const char*>(std::memchr(first + 1, '.', strnlen(first + 1, 16 - used)));
  }
  if (first == nullptr || second == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUmhLogUnit, "%s: failed to parse Linux kernel version.",
             "get_linux_kernel_version");
    return -1;
  }
  const int major = std::atoi(release);
  const int minor = std::atoi(first + 1);
  QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUmhLogUnit, "%s: Linux kernel version detected: %d.%d.",
           "get_linux_kernel_version", major, minor);
  return 0;
}

int get_linux_kernel_version() {
  struct utsname names {};
  const int rc = ::uname(&names);
  if (rc != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUmhLogUnit, "%s: uname() failed: %s", "get_linux_kernel_version",
             std::strerror(errno));
    return rc;
  }
  return get_linux_kernel_version_of(names.release);
}

void require_linux_kernel_version(int result) {
  if (result == 0) return;
  endStart("init_hip: failed to detect Linux kernel version, bailing.");
}

int getDeviceIp() {
  char* ip = vn_getVantorConfigForKey("device_ip");
  if (ip == nullptr || *ip == '\0') {
    std::free(ip);
    return -1;
  }
  char* mask = vn_getVantorConfigForKey("device_mask");
  const std::string maskText = mask && *mask ? mask : "255.255.255.0";
  std::free(mask);
  in_addr parsed{};
  int rc = 0;
  if (::inet_pton(AF_INET, ip, &parsed) != 1) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUmhLogUnit, "Invalid IP address for configuration setting %s = %s",
             "device_ip", ip);
    rc = -1;
  } else if (::inet_pton(AF_INET, maskText.c_str(), &parsed) != 1) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLinuxUmhLogUnit, "Invalid IP mask for configuration setting  %s = %s",
             "device_mask", maskText.c_str());
    rc = -1;
  }
  std::free(ip);
  return rc;
}

int set_current_profile() {
  char folder[4096];
  return profileutils_set_current_profile(folder, sizeof folder);
}

bool hip_enter_profile() {
  if (set_current_profile() != 0) return true;
  // Nothing else can work without one: no settings, no key, no agent.
  std::fprintf(stderr, "hip: no device profile found in %s (nor a usable \".current\" there)\n",
               std::filesystem::path(ProfileInfo::PROFILES_ROOTDIR).lexically_normal().c_str());
  return false;
}

bool hip_port_group_usable(const overlay_port_info& group) {
  auto plain = [](const char(&field)[16], bool mayBeEmpty) {
    const size_t n = strnlen(field, sizeof field);
    if (n == sizeof field) return false;
    return (n == 0 && mayBeEmpty) || isValidInterfaceName(std::string(field, n));
  };
  return plain(group.netns, false) && plain(group.tap, false) && plain(group.bridge, true);
}

int fetch_overlay_config(overlay_port_info** port_groups) {
  *port_groups = nullptr;
  int count = 0;
  const int64_t deadline = now() + kPortGroupWait;
  for (;;) {
    if (!startupGoesOn()) return -1;
    if (hipcfg_getOverlayPortInfo(port_groups, &count) == HIPCFG_PLATFORM_UNUSABLE) {
      // Its line names the file and the fault; waiting builds nothing.
      constexpr const char* kUnusable = "No port group can be built from platform.json: the daemon ends";
      QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUmhLogUnit, "%s", kUnusable);
      logger_note_start_failure(PlatformConfig::lastRefusal());
      failStart(kUnusable);
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (!hip_port_group_usable((*port_groups)[i])) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kLinuxUmhLogUnit, "port group %u left out: bad names",
                 (*port_groups)[i].link_id);
        continue;
      }
      (*port_groups)[kept++] = (*port_groups)[i];
    }
    count = kept;
    if (count > 0) return count;
    std::free(*port_groups);
    *port_groups = nullptr;
    if (now() >= deadline) break;
    sleepOn(kPortGroupPoll);
  }
  if (!startupGoesOn()) return -1;
  endStart("VNM2 didn't return overlay namespace info");
}

bool wait_for_overlays(const overlay_port_info* port_groups, int count) {
  const int64_t deadline = now() + kOverlayWait;
  bool entered = false;
  bool stopped = false;
  for (int i = 0; i < count && !stopped; ++i) {
    for (;;) {
      const bool ok = enterOverlay(port_groups[i], entered);
      if (ok || now() >= deadline) break;
      if (!startupGoesOn()) {
        stopped = true;
        break;
      }
      sleepOn(kOverlayPoll);
    }
  }
  if (entered && lxns_set_namespace("default") != 0) endStart("Unable to restore default namespace");
  return !stopped;
}

int hip_io_channel_count(uint32_t queues, int port_groups) {
  return static_cast<int>(queues) * (port_groups > 0 ? port_groups + 2 : 3);
}

void init_hip(int argc, char** argv) {
  init_tmstat();
  // hip_main has entered the profile already (hip_enter_profile).
  logger_initialize("hipd");
  std::printf("velomar v%s daemon\n", HIP_VERSION);
  std::fflush(stdout);
  hip_warn_settings();

  hip_startup_opts startup{};
  hip_startup_parse_options(argc, argv, &startup);
  hip_thread_opts threadOpts{startup.num_workers, 0, startup.mt_count, 30000, 1};
  if (startup.daemon) {
    std::printf("Running in background as daemon.\n");
    std::fflush(stdout);
    if (::daemon(0, 0) != 0)
      std::fprintf(stderr, "error running as daemon\n");
    else
      hip_lock_update_pid();
  }
  // The port groups' namespaces are entered and left by name: "default"
  // must name the namespace the daemon was started in (the main thread's,
  // before any thread enters another), or a return to it would leave the
  // sockets, threads and moved links in another, where no datagram reaches
  // the device.
  LXNS::removeStaleNamespace("default");
  const LXNS::DefaultRegistration home = LXNS::registerDefaultNamespace(kDefaultNote);
  if (home.outcome == LXNS::DefaultOutcome::heldElsewhere)
    endStart("/var/run/netns/default holds another network namespace (" + home.held.text() +
             ") than the daemon's own (" + home.own.text() +
             "): the daemon does not start with its sockets there");
  if (!home.ok()) endStart("Unable to register the host network namespace as \"default\"");
  if (home.outcome == LXNS::DefaultOutcome::replaced)
    QVL_LOGF(QVL_LOGLEVEL_NOTICE, kLinuxUmhLogUnit,
             "Replaced the \"default\" registration an earlier run left (%s"
             ") with the daemon's own namespace (%s)",
             home.held.text().c_str(), home.own.text().c_str());
  // Threads do not survive detaching: the state writer starts after it.
  globalstate_start(DeviceUtils::getStatePath("hipvars.txt").c_str());

  require_linux_kernel_version(get_linux_kernel_version());

  globalstate_push("hipd_state", "starting");
  hip_sadb_init();
  init_dnssnooper();
  set_g_state(HIP_STATE_STARTED);
  // Before any thread starts: a signal that comes while they start up (a
  // SIGUSR1 would otherwise end the process) is handled from here on.
  hip_install_signals();
  hip_signals_before_protocol_thread(true);

  vn_start_service();
  pthread_t agent;
  if (::pthread_create(&agent, nullptr, z2u_app_thread, nullptr) != 0) {
    std::printf("Unable to start MAP Client thread");
    failExit(255);
  }
  runningAgent = &agent;

  // Stopped by a signal before the data plane started: a clean end.
  auto stopBeforeRunning = [&](const char* when, overlay_port_info* groups) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUmhLogUnit, "%s: stopped %s", "init_hip", when);
    globalstate_push("hipd_state", "stopping");
    std::free(groups);
    runningAgent = nullptr;
    hipcfg_close();
    hip_local_host_ids_clear();
    hip_sadb_deinit();
    endAgent(agent);
  };
  const int loaded = hip_load_config(argc, argv);
  if (loaded == 0 || !startupGoesOn()) {
    const uint32_t state = get_g_state();
    if (state != HIP_STATE_STOPPING && state != HIP_STATE_HANGUP) failStart("Error initializing hip config.");
    // Stopped while the plug-in waited for provisioning, or right after.
    stopBeforeRunning(
        loaded == 0 ? "before the host identity was loaded" : "after the host identity was loaded", nullptr);
    return;
  }
  threadOpts.num_io_queues = static_cast<uint32_t>(get_num_io_queues());
  getDeviceIp();

  overlay_port_info* groups = nullptr;
  const int numGroups = fetch_overlay_config(&groups);
  if (numGroups < 0) {
    stopBeforeRunning("while waiting for the port groups", groups);
    return;
  }
  if (numGroups > 0) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUmhLogUnit,
             "Port isolation enabled, waiting for %d overlay namespaces...", numGroups);
    if (!wait_for_overlays(groups, numGroups)) {
      stopBeforeRunning("while waiting for the overlay namespaces", groups);
      return;
    }
  }
  init_lsi_globals();

  const uint32_t queues = threadOpts.num_io_queues;
  const int numChans = hip_io_channel_count(queues, numGroups);
  auto* chans = static_cast<io_chan*>(std::calloc(static_cast<size_t>(numChans), sizeof(io_chan)));
  if (chans == nullptr) endStart("init_hip failed to allocate memory for IO channels");
  int index = 0;
  for (uint32_t q = 0; q < queues; ++q) {
    chans[index] = init_udp_bound_socket(AF_INET, startup.port, "IPv4 UDP");
    if (chans[index].kind != IO_CHAN_UDP4) endStart("Error creating IPv4 UDP input socket.");
    chans[index++].queue_index = static_cast<int>(q);
    chans[index] = init_udp_bound_socket(AF_INET6, startup.port, "IPv6 UDP");
    if (chans[index].kind != IO_CHAN_UDP6) endStart("Error creating IPv6 UDP input socket.");
    chans[index++].queue_index = static_cast<int>(q);
  }
  if (numGroups == 0) {
    if (init_mq_taps(nullptr, chans + index, static_cast<int>(queues)) < 0)
      endStart("Error initializing TAP device.");
    index += static_cast<int>(queues);
  } else {
    for (int g = 0; g < numGroups; ++g) {
      if (init_mq_taps(&groups[g], chans + index, static_cast<int>(queues)) < 0)
        endStart("Error initializing TAP device in overlay " + std::string(groups[g].netns) + ".");
      index += static_cast<int>(queues);
    }
  }
  if (index != numChans)
    invokeAssertFailure("linux/hip_linux_umh", __LINE__, "io_chan_index == num_io_chans");

  // From here on anyone on the underlay can send us packets: refusals are
  // counted in the statistics tables, their log lines limited.
  hip_rx_log_limit_enable(true);
  // From here the protocol thread turns signals into the run state; one
  // that came before is still in the bits it reads.
  hip_signals_before_protocol_thread(false);
  runningAgent = nullptr;
  udp_set_dont_fragment(overlay_mtu_configured());
  start_hip_threads(&threadOpts, chans, numChans, daemon_protocol_thread_ops());
  QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUmhLogUnit, "HIP threads initialization completed.");
  globalstate_push("hipd_state", "running");

  while (is_g_state_running()) sleepOn(kRunPoll);

  globalstate_push("hipd_state", "stopping");
  stop_hip_threads();
  for (int i = 0; i < numChans; ++i) {
    io_chan& chan = chans[i];
    if (chan.kind == IO_CHAN_TAP || chan.kind == IO_CHAN_UDP4 || chan.kind == IO_CHAN_UDP6) ::close(chan.fd);
    std::free(chan.name);
    chan.name = nullptr;
    chan.kind = IO_CHAN_NONE;
  }
  std::free(chans);
  std::free(groups);
  hip_finalize();
  hip_local_host_ids_clear();
  hip_sadb_deinit();
  endAgent(agent);
  QVL_LOGF(QVL_LOGLEVEL_INFO, kLinuxUmhLogUnit, "%s: deinit successful, exiting", "init_hip");
}
