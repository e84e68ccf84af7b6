// Members of the one-line JSON forms of interfaces and ports.
#pragma once

#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace port_json {

// Names come from the kernel and modes and labels from the manager: texts
// are escaped so that a quote in one cannot end the string early.
inline void member(std::ostream& out, const char* name, const std::string& text, bool first) {
  if (!first) out << ',';
  out << '"' << name << "\":";
  JsonUtil::encodeString(text, out, true);
}

template <typename Number>
void number(std::ostream& out, const char* name, Number value) {
  out << ",\"" << name << "\":" << value;
}

}  // namespace port_json
