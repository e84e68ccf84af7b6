// The shell's line editor fed arbitrary terminal bytes (escape sequences cut
// anywhere, invalid UTF-8, long lines) after loading an arbitrary history
// file. Input: a flags byte, a width byte, the history file up to the first
// two NUL bytes, then the keys.
//
// Checked: no read ever leaves raw mode on; a line edited in raw mode holds
// no line break and no more than the editor's longest line; the
// history saved at the end reads back the same.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "velsh/lineedit/LineEditor.h"
#include "velsh/lineedit/MemoryTerminal.h"

namespace {

const std::string& historyPath() {
  static const std::string path = fuzzWorkFolder("lineedit") + "/history";
  return path;
}

std::vector<std::string> entries(const lineedit::LineEditor& editor) {
  std::vector<std::string> out;
  auto scan = editor.history_scan();
  while (scan.next()) out.push_back(scan.get());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const int width = data[1];
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t split = rest.find(std::string("\0\0", 2));
  const std::string historyText = split == std::string::npos ? std::string() : rest.substr(0, split);
  const std::string keys = split == std::string::npos ? rest : rest.substr(split + 2);

  const std::string& path = historyPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << historyText;
  }

  lineedit::LineEditor editor;
  auto owned = std::make_unique<lineedit::MemoryTerminal>();
  lineedit::MemoryTerminal* term = owned.get();
  term->isInteractive = (flags & 1) == 0;
  term->prompts = (flags & 2) != 0;
  term->width = width;
  term->type(keys);
  editor.set_terminal(std::move(owned));
  editor.set_max_history_size((flags & 4) ? 3 : 128);
  if (!editor.history_load(path)) std::abort();

  const std::string prompt = (flags & 8) ? "\x1b[0;92mvelsh\x1b[0m\xC2\xBB " : "> ";
  for (int reads = 0; reads <= static_cast<int>(keys.size()) + 1; ++reads) {
    errno = 0;
    const char* line = editor.input(prompt);
    // Raw is kept only after Ctrl-C, for the prompt that follows.
    if (term->raw && !(line == nullptr && errno == EAGAIN)) std::abort();
    if (line == nullptr) {
      if (errno == EAGAIN) continue;
      break;
    }
    const std::string text = line;
    if (term->isInteractive) {
      if (text.size() > 4 * lineedit::LineEditor::kMaxLineLength) std::abort();
      // Typed control characters are keys; only a recalled history entry
      // brings any into a line, and never a line break.
      if (text.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    editor.history_add(text);
    editor.print("%s\n", text.c_str());
  }

  if (!editor.history_save(path)) std::abort();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) std::abort();
  lineedit::LineEditor reread;
  reread.set_max_history_size(editor.max_history_size());
  if (!reread.history_load(path)) std::abort();
  if (entries(reread) != entries(editor)) std::abort();
  return 0;
}
