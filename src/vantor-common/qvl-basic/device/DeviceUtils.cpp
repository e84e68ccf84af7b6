#include "vantor-common/qvl-basic/device/DeviceUtils.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "vantor-common/qvl-basic/log/BasicLog.h"

std::string DeviceUtils::determineWorkingDir() {
  if (const char* config = getenv("QVL_CONFIG_DIR")) {
    std::string folder = config;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + "vantor.conf";
  }
  char buf[PATH_MAX];
  const std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
  const std::string dir = cwd.empty() ? "./" : cwd + "/";
  static auto src = BasicLog::make_logsource_instance("vncommon");
  if (src->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__))
    BasicLog::LogMessageBuilder(src.get(), QVL_LOGLEVEL_TRACE, "found working dir", __FILE__, __func__)
        .add("dir", dir);
  return dir;
}
