/*
 * Turns a Color value into the escape sequence that selects it, and tells from TERM whether the
 * terminal has 256 colours.
 */
#include <cstdlib>
#include <cstring>

#include "velsh/lineedit/LineEditor.h"

namespace lineedit {

std::string ansiColorSequence(Color c, bool term256) {
  const int value = static_cast<int>(c);
  const std::string u = (value & kColorUnderlineFlag) ? ";4" : "";
  const std::string b = (value & kColorBoldFlag) ? ";1" : "";
  const int fg = value & 0xFF;
  std::string out;
  if (value & kColorDefaultFlag) {
    out = "\x1b[0" + u + b + "m";
  } else if (fg < 8) {
    out = "\x1b[0;22;3" + std::to_string(fg) + u + b + "m";
  } else if (fg < 16) {
    // Colour 10 gives "\x1b[0;92m" with 256 colours, otherwise bold green, "\x1b[0;1;32m".
    out = (term256 ? "\x1b[0;9" : "\x1b[0;1;3") + std::to_string(fg - 8) + u + b + "m";
  } else {
    out = "\x1b[0;38;5;" + std::to_string(fg) + u + b + "m";
  }
  // The background follows because each foreground sequence starts with 0, which resets it.
  if (value & kColorBackgroundFlag) {
    const int bg = (value >> 8) & 0xFF;
    if (bg < 8)
      out += "\x1b[4" + std::to_string(bg) + "m";
    else if (bg < 16)
      out += "\x1b[10" + std::to_string(bg - 8) + "m";
    else
      out += "\x1b[48;5;" + std::to_string(bg) + "m";
  }
  return out;
}

bool terminalHas256Colors() {
  // TERM is read once; later changes go unnoticed.
  static const bool term256 = [] {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strstr(term, "256") != nullptr;
  }();
  return term256;
}

}  // namespace lineedit
