// The log source of the local RPC units (log with QVL_LOG).
#pragma once

#include <memory>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace qvl_rpc {

inline BasicLog::Source* logSource() {
  static auto src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

}  // namespace qvl_rpc
