// The log source shared by the DNS units.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace dns_detail {
BasicLog::Source* logsrc();
}  // namespace dns_detail

#define DNS_LOG(level, text)                                       \
  if (dns_detail::logsrc()->would_send(level, __FILE__, __LINE__)) \
  BasicLog::LogMessageBuilder(dns_detail::logsrc(), level, text, __FILE__, __func__)
