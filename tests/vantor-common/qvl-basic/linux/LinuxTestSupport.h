// Helpers shared by the Linux networking tests.
#pragma once

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/log/LogCapture.h"

// True when a captured line begins with text.
inline bool hasLine(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.rfind(text, 0) == 0) return true;
  return false;
}
