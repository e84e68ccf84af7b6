#include "util/agent/z2u_app_thread.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/JobQueue.h"
#include "map2/service/HipService.h"
#include "util/hip_signals.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

std::atomic<bool> g_fExiting{false};
std::atomic<bool> g_fRestarting{false};
// How long a pass waits for a signal before the flush and restart step.
std::atomic<int> g_z2uPassMillis{10'000};

namespace {

// Rung by exit_z2u_app: the pass in progress ends at once instead of on its
// time-out, which held a failed start-up's exit up for up to a pass.
int exitBell() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

void startAgent() {
  HipService::create();
  M2MsgHandler::getInstance()->start();
  JobQueue::getInstance()->start();
  HipConfigFifoWriter::getInstance()->hello("vnm2");

  std::string socketPath;
  ProfileUtils::file_in_current(socketPath, "velomar.sock");
  JsonRpcServer::initialize(socketPath, true);

  const std::string keyDir = DeviceUtils::getConfigPath("peer_public_keys");
  if (!FileUtils::dirExists(keyDir) && !FileUtils::makeDir(keyDir, 0750).is_success()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Could not create dir").add("peer_pubkey_dir", keyDir);
    exit_process(EXIT_PROCESS_INIT);
  }

  if (M2Connection* connection = M2Client::currentConnection()) connection->connect();
}

void stopAgent() {
  if (M2Connection* connection = M2Client::currentConnection()) connection->disconnect(1);
  M2MsgHandler::getInstance()->stop();
  // Joined, not only told: the process may end right after the agent.
  if (JsonRpcServer* server = JsonRpcServer::get_instance()) {
    server->shutdownAndWait();
    // Its socket file goes with it: nothing answers there any more.
    server->closeSocket();
  }
  JobQueue::getInstance()->stop();
  // With nothing left to call them, the features save what the next start
  // takes up (undelivered telemetry, the DNS cache) and end their threads
  // while the process still has what those threads use.
  if (HipService* service = HipService::getInstance()) service->destroy();
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "MapClient thread terminating");
}

// One pass: a signal number read, a time-out or an interrupted wait lead to
// the flush and restart step; a failed read does not.
void signalPass(int fd) {
  pollfd readable[2] = {{fd, POLLIN, 0}, {exitBell(), POLLIN, 0}};
  const int rc = ::poll(readable, exitBell() < 0 ? 1 : 2, g_z2uPassMillis.load());
  if (rc < 0 && errno != EINTR) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "z2u_main select").addErrno();
    return;
  }
  if (rc > 0 && (readable[0].revents & POLLIN) != 0) {
    int32_t signum = 0;
    if (::read(fd, &signum, sizeof signum) != static_cast<ssize_t>(sizeof signum)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "z2u_main unable to read from sig_handler pipe").addErrno();
      return;
    }
    if (signum == SIGHUP || signum == SIGTERM) {
      // The run state too: start-up may still be waiting in the plug-in for
      // provisioning, before the protocol thread that would set it runs.
      hip_process_signals_before_protocol_thread();
      g_fExiting = true;
    } else {
      // SIGINT stops start-up the same way (the daemon then ends the agent);
      // once running it is the features' as before.
      if (signum == SIGINT) hip_process_signals_before_protocol_thread();
      M2MsgHandler::getInstance()->handleSignal(signum);
    }
  }
  HipConfigFifoWriter::getInstance()->flush();
  if (g_fRestarting.load()) {
    if (M2Connection* connection = M2Client::currentConnection()) connection->setErrorFlag(true);
    g_fRestarting = false;
  }
}

}  // namespace

void* z2u_app_thread(void*) {
  thread_setname("mapclient");
  logger_initialize("z2u");
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "z2u thread is running...");
  g_fExiting = false;
  g_fRestarting = false;
  if (exitBell() >= 0) {
    uint64_t rung = 0;
    [[maybe_unused]] const ssize_t n = ::read(exitBell(), &rung, sizeof rung);
  }

  startAgent();

  while (!g_fExiting.load()) {
    // -1 marks a pipe not made yet: descriptor 0 is a valid read end when
    // the process started with standard input closed.
    const int fd = pipe_fds[0].load();
    if (fd < 0) {
      ::sleep(1);
      continue;
    }
    signalPass(fd);
  }

  stopAgent();
  return nullptr;
}

void restart_z2u_app() {
  g_fRestarting = true;
}

void exit_z2u_app() {
  g_fExiting = true;
  if (exitBell() >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(exitBell(), &one, sizeof one);
  }
}

#undef Z2U_LOG
