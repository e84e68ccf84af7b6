/*
 * Creates the writers' log source on first use and keeps ownership.
 */
#include "vantor-common/msg/MsgLog.h"

namespace msg_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}
}  // namespace msg_detail
