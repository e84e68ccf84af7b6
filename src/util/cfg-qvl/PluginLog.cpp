/*
 * Hands out one shared log source, created on first use and kept alive by a static pointer.
 */
#include "util/cfg-qvl/PluginLog.h"

namespace plugin_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("plugin");
  return src.get();
}
}  // namespace plugin_detail
