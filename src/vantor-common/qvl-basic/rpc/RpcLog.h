// The log source of the local RPC units.
#pragma once

#include <memory>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace qvl_rpc {

inline BasicLog::Source* logSource() {
  static auto src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

}  // namespace qvl_rpc

// Builds the message only when it would be sent; chain .add(...) after it.
// A loop rather than an if, so it nests under a caller's if without braces.
#define RPC_LOG(level, text)                                                                          \
  for (bool rpc_log_once = qvl_rpc::logSource()->would_send(level, __FILE__, __LINE__); rpc_log_once; \
       rpc_log_once = false)                                                                          \
  BasicLog::LogMessageBuilder(qvl_rpc::logSource(), level, text, __FILE__, __func__)
