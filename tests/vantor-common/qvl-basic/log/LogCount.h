// Counting captured log lines by the text they begin with.
#pragma once

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/log/LogCapture.h"

inline int countPrefix(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.content.compare(0, text.size(), text) == 0 ? 1 : 0;
  return n;
}
