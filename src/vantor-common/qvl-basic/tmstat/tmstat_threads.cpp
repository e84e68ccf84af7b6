/*
 * Reads per-thread "stat" lines below a task folder and turns them into ThreadStats rows.
 * readThreads walks the folder, passes the first line of a stat file to parseThreadStat, keeps the
 * rows it accepts and sorts them by tid. The parser checks a line completely before it fills the
 * row, and converts clock ticks to microseconds on the way. cols() describes the same struct to
 * the table code, so the struct, the column list and the parser have to change together.
 */
#include "vantor-common/qvl-basic/tmstat/tmstat_threads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tmstat {
namespace {

// Fields after the name, counted from the state (the line's third field).
constexpr size_t kStateField = 0;
// The index is the field's number in the stat line minus 3: user time is field 14, so 14 - 3 = 11.
constexpr size_t kUserField = 11;
constexpr size_t kSystemField = 12;
constexpr size_t kProcessorField = 36;

// strtoull by itself skips leading blanks and takes a sign, so "-1" would come back as a huge
// number; the first-character test refuses both. errno is cleared first because strtoull sets it
// on overflow but does not reset it.
bool number(const std::string& text, unsigned long long& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

uint64_t usec(unsigned long long ticks, long ticksPerSecond) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1'000'000 /
                               static_cast<unsigned long long>(ticksPerSecond));
}

// Longer text is cut to width - 1 bytes, so the zero fill leaves a terminator and no stale bytes
// behind the text.
void copyText(char* dst, size_t width, const std::string& text) {
  std::memset(dst, 0, width);
  std::memcpy(dst, text.data(), std::min(text.size(), width - 1));
}

}  // namespace

const char kThreadsTable[] = ".qvl_proc_threads";

const tmcol* ThreadStats::cols() {
  static const tmcol columns[] = {
      TMCOL_MEMBER(ThreadStats, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
      TMCOL_MEMBER(ThreadStats, "tid", tid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
      TMCOL_MEMBER(ThreadStats, "name", name, TMCOL_TYPE_TEXT, TMCOL_RULE_OR),
      TMCOL_MEMBER(ThreadStats, "state", state, TMCOL_TYPE_TEXT, TMCOL_RULE_OR),
      TMCOL_MEMBER(ThreadStats, "cpu", cpu, TMCOL_TYPE_SIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(ThreadStats, "user_usec", user_usec, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
      TMCOL_MEMBER(ThreadStats, "system_usec", system_usec, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
      {nullptr, 0, 0, 0, TMCOL_RULE_END},
  };
  // The array is static, so the pointer stays valid after the call; the entry with TMCOL_RULE_END
  // closes the list.
  return columns;
}

bool parseThreadStat(const std::string& line, long ticksPerSecond, ThreadStats& out) {
  // The name is whatever lies between the first '(' and the last ')'.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || ticksPerSecond <= 0)
    return false;
  unsigned long long tid = 0;
  // From "123 (a) b) S ..." this takes "123" as the head, and the name becomes "a) b".
  std::string head = line.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  if (!number(head, tid) || tid > UINT32_MAX) return false;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  unsigned long long user = 0, system = 0, processor = 0;
  // Index 36 is the highest one used, so at least 37 fields are needed. These checks come before
  // the first write to `out`, which a refused line therefore leaves unchanged.
  if (fields.size() <= kProcessorField || !number(fields[kUserField], user) ||
      !number(fields[kSystemField], system) || !number(fields[kProcessorField], processor) ||
      processor > INT32_MAX)
    return false;
  out.tid = static_cast<uint32_t>(tid);
  copyText(out.name, sizeof out.name, line.substr(open + 1, close - open - 1));
  copyText(out.state, sizeof out.state, fields[kStateField]);
  out.cpu = static_cast<int32_t>(processor);
  out.user_usec = usec(user, ticksPerSecond);
  out.system_usec = usec(system, ticksPerSecond);
  return true;
}

std::vector<ThreadStats> readThreads(const std::string& taskDir, uint32_t pid) {
  std::vector<ThreadStats> threads;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::error_code ec;
  // The error_code forms do not throw for a folder that cannot be read: the walk ends and the rows
  // gathered so far are returned, none if the folder did not open.
  for (std::filesystem::directory_iterator it(taskDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // Zeroed because the parser leaves pid and `unused` alone.
    ThreadStats t{};
    t.pid = pid;
    if (parseThreadStat(line, ticks, t)) threads.push_back(t);
  }
  std::sort(threads.begin(), threads.end(),
            [](const ThreadStats& a, const ThreadStats& b) { return a.tid < b.tid; });
  return threads;
}

}  // namespace tmstat
