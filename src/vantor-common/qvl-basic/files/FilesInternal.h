// Helpers shared by the file units; not part of the library's interface.
#pragma once

#include <cstddef>
#include <string>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace qvl_files {

// The log source of the file units ("basiclib").
BasicLog::Source& logSource();

// For the flat functions: 0 when all of `text` fitted into buf, 1 when it was cut.
inline int copyToBuffer(char* buf, int size, const std::string& text) {
  if (buf == nullptr) return text.empty() ? 0 : 1;
  return string_copy(buf, size, text) < static_cast<int>(text.size()) ? 1 : 0;
}

// Writes everything, going on after partial writes; false on a failed write.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace qvl_files
