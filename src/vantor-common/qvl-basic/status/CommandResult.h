// The outcome of an operation that reports a status code instead of throwing,
// with the path or subject it concerns and the operation that produced it.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/core/QVSTR.h"

class CommandResult {
 public:
  CommandResult(int status) : status(status) {}  // NOLINT(google-explicit-constructor)
  CommandResult(int status, const QVSTR& message, const QVSTR& context)
      : status(status), message(message.ptr(), message.length()), context(context.ptr(), context.length()) {}

  // Class byte 0: 0 to 0xFFFFFF. A negative code is never a success.
  bool is_success() const;
  // Class byte 0x10 to 0x16: the client, application, host and
  // external-dependency errors.
  bool is_error() const;

  int status;
  std::string message;  // what the result concerns, e.g. the path that failed
  std::string context;  // the operation, e.g. "copyFile"
};
