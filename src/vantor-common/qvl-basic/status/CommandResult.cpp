/*
 * Judges a result by its class byte alone, so 0x24000001 is neither a success nor an error.
 */
#include "vantor-common/qvl-basic/status/CommandResult.h"

#include <cstdint>

#include "vantor-common/qvl-basic/status/errorutils.h"

bool CommandResult::is_success() const {
  return ::is_success(status);
}

bool CommandResult::is_error() const {
  uint32_t cls = static_cast<uint32_t>(status) >> 24;
  return cls >= STATUS_CLASS_CLIENT_ERROR && cls <= STATUS_CLASS_EXTERNAL_ERROR;
}
