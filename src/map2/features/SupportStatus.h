// What the provisioning, system and support features share: their log
// source and the status of a manager's support request, queued for the
// dispatch thread, which publishes it for the request's key.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"

class JsonHash;

namespace support_detail {

BasicLog::Source* logsrc();

// `options` goes as the status's options; callable from any thread.
void queueSupportStatus(const std::string& key, const JsonHash& options);
// The one status of a request this build does not carry out:
// {"status":"error","error":"unsupported request","request":<request>}.
void refuseSupportRequest(const std::string& request, const std::string& key);

}  // namespace support_detail
