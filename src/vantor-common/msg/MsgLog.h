// Log source of the message writers shared by agent and daemon ("vncommon").
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace msg_detail {
BasicLog::Source* logsrc();
}  // namespace msg_detail
