// A terminal in memory: reads a script of bytes and events, collects what
// the editor draws. For the editor's tests and its fuzz target.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velsh/lineedit/Terminal.h"

namespace lineedit {

class MemoryTerminal : public Terminal {
 public:
  // Bytes 0 to 255, or one of Terminal's readByte results.
  std::vector<int> script;
  size_t next = 0;
  std::string output;
  int width = 80;
  int height = 24;
  bool isInteractive = true;
  bool prompts = true;
  bool raw = false;
  int rawEnables = 0;
  // Runs when the script hands out kInterrupted (a test raises a signal).
  std::function<void()> onInterrupt;

  void type(const std::string& bytes) {
    for (unsigned char c : bytes) script.push_back(c);
  }
  void event(int code) { script.push_back(code); }

  bool interactive() override { return isInteractive; }
  bool showsPrompt() override { return prompts; }
  bool enableRaw() override {
    raw = true;
    ++rawEnables;
    return true;
  }
  void disableRaw() override { raw = false; }
  int readByte(int) override {
    if (next >= script.size()) return kEnd;
    int c = script[next++];
    if (c == kInterrupted && onInterrupt) onInterrupt();
    return c;
  }
  void write(const char* data, size_t size) override { output.append(data, size); }
  int columns() override { return width; }
  int rows() override { return height; }
};

}  // namespace lineedit
