#include "vantor-common/qvl-basic/os/OSUtils.h"

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {
BasicLog::Source& logsrc() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return *source;
}

void info(const char* text, const char* file, int line, const char* func) {
  if (logsrc().would_send(QVL_LOGLEVEL_INFO, file, line))
    BasicLog::LogMessageBuilder(&logsrc(), QVL_LOGLEVEL_INFO, text, file, func);
}
}  // namespace

void OSUtils::restartDaemon() {
  info("Restarting HIP daemon", __FILE__, __LINE__, __func__);
  info("OSUtils::restartDaemon: simply terminating now", __FILE__, __LINE__, __func__);
  exit_process(EXIT_PROCESS_NORMAL);
}

void OSUtils::emergencyRestartDaemon() {
  restartDaemon();
}
