#include "velsh/lineedit/History.h"

#include "velsh/lineedit/LineEditor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

namespace lineedit {

void History::add(const std::string& line) {
  // No typed line is longer; a larger one (from a history file) is left out.
  if (line.empty() || line.size() > 4 * LineEditor::kMaxLineLength || max_ <= 0) return;
  std::string entry = line;
  for (char& c : entry)
    if (c == '\n' || c == '\r') c = ' ';
  entries_.push_back(std::move(entry));
  trim();
}

void History::setMaxSize(int max) {
  max_ = max < 0 ? 0 : max;
  trim();
}

void History::trim() {
  while (entries_.size() > static_cast<size_t>(max_)) entries_.pop_front();
}

bool History::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    add(line);
  }
  return true;
}

bool History::save(const std::string& path) const {
  std::string text;
  for (const auto& e : entries_) {
    text += e;
    text += '\n';
  }
  // A new file beside the old one, renamed over it: the history is never
  // half written, and a file (or link) that was there before does not pass
  // its mode on.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace lineedit
