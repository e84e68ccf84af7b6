/*
 * Shows or follows the system log, and reads and changes log levels. log_callback walks its
 * arguments from left to right: options for showing the log are collected, while "status" and
 * "set" hand the whole list on at once. Without following, the end of the file is printed one
 * time; with it, a Follower polls the file until g_interrupt_flag is raised. log_set turns its
 * words into JSON for a "logging" or "set_log_level" request and, once that is accepted, ends in
 * log_status, so that the resulting state is shown. Rate limits pass between text and a
 * four-number JSON array in log_ratelimit_from_spec and ratelimitText.
 */
#include "velsh/VelShellLogCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "velsh/VelShell.h"
#include "velsh/velsh_main.h"

using lineedit::Color;

namespace {

constexpr long kLogTimeout = 3000000;
constexpr int kShownLines = 30;
// Following starts this far before the end of a file longer than kTailStart.
constexpr off_t kTailBack = 254;
// A file of 1000 bytes is followed from byte 746, one of 200 bytes from its end, so that only new
// text shows there.
constexpr off_t kTailStart = 255;
// A tenth of a second: this bounds the wait between two looks at the file and also how long CTRL+C
// waits to be noticed.
constexpr int64_t kPollMicros = 100000;
// The standard library's regular expressions recurse once per character a
// match spans: a pattern such as "a.*b" on a line of some hundred kilobytes
// overflows the stack. The filter sees a line's first bytes only.
constexpr size_t kFilterMaxBytes = 4096;

const char* const kLogUsage =
    "log             - show the latest lines of the system log\n"
    "log -f|follow   - follow the log output until quit with CTRL+C\n"
    "    [-g pattern]  follow the log and grep for text pattern until quit with CTRL+C\n"
    "log status      - show log levels and disk sizes\n"
    "log status <service> - show detailed runtime logging information\n"
    "log set <level> - set global log level\n"
    "log set runtime <service> [<level>] [<category> [<level>] [ratelimit "
    "on|default|off|disable|<rate>|<size>/<rate>/<initial>/<burst>]] - configure service runtime log "
    "configuration (not persisted during service restart).\n";

// "hip.log" of the current profile; empty, after the error, without one.
std::string logPath(VelShell& shell) {
  std::string folder, path;
  if (!ProfileUtils::current_profile_path(folder)) {
    shell.printErr("error: ", "unknown log path");
    return "";
  }
  ProfileUtils::file_in_current(path, "hip.log");
  return path;
}

void printLine(VelShell& shell, const std::regex* filter, const std::string& line) {
  // The line goes through "%s" because log text may hold percent signs, which would otherwise be
  // read as formats.
  if (log_line_matches(filter, line)) shell.print("%s\n", line.c_str());
}

void showTail(VelShell& shell, std::ifstream& in, const std::string& path, const std::regex* filter) {
  // A last line without its newline counts as a line of its own.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  bool endsWithNewline = false;
  // An empty file has no last byte to look at, and a failed tellg gives -1; both skip this step.
  if (size > 0) {
    char last = 0;
    in.seekg(size - 1);
    in.get(last);
    endsWithNewline = last == '\n';
  }
  in.clear();
  // With a closing newline 31 is asked for instead of 30, since that newline ends the last line
  // and does not begin another.
  const std::streampos from = DeviceUtils::seek_to_tail(in, endsWithNewline ? kShownLines + 1 : kShownLines);
  in.close();
  std::ifstream tail(path, std::ios::binary);
  tail.seekg(from);
  shell.print("\n%s", shell.colorStr(Color::LIGHTGRAY));
  std::string line;
  while (std::getline(tail, line)) printLine(shell, filter, line);
  shell.print("%s\n\n", shell.colorStr(Color::DEFAULT));
}

// Follows the file at a path: lines are printed as their newline arrives; a
// file replaced at the path (rotated) or cut shorter is read again from its
// start.
class Follower {
 public:
  // The filter is borrowed and must outlive the Follower; in log_callback it is declared earlier
  // and so destroyed later. A null filter lets each line through. open() has to succeed before
  // run() is called.
  Follower(VelShell& shell, const std::regex* filter) : shell_(shell), filter_(filter) {}
  ~Follower() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      // Inode and device together identify the file that is open; reopenIfRotated compares them
      // with what the path names later.
      ino_ = st.st_ino;
      dev_ = st.st_dev;
      // The start may fall inside a line, so the first line printed can be the end of a longer
      // one.
      position_ = st.st_size > kTailStart ? st.st_size - kTailBack : st.st_size;
    }
    return true;
  }

  void run() {
    for (;;) {
      drain();
      qvl::currentClock().sleepMicros(kPollMicros);
      if (g_interrupt_flag > 0) break;
      reopenIfRotated();
    }
    // Cleared here so that the CTRL+C which ended the following is used up and is not still
    // pending afterwards.
    g_interrupt_flag = 0;
  }

 private:
  // Prints every whole line from the position to the current end.
  void drain() {
    char buf[65536];
    for (;;) {
      // pread takes the offset from position_ and leaves the descriptor's own offset alone, so
      // setting position_ to 0 is enough to read from the start again.
      const ssize_t n = ::pread(fd_, buf, sizeof buf, position_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      position_ += n;
      // Text after the last newline waits in partial_: "ab\ncd" prints "ab" and keeps "cd", and a
      // later "e\n" completes it to "cde".
      partial_.append(buf, static_cast<size_t>(n));
      size_t from = 0;
      for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', from)) {
        printLine(shell_, filter_, partial_.substr(from, nl - from));
        from = nl + 1;
      }
      // One erase after the loop, not one per line, so that a block with many short lines does not
      // shift the remaining text again and again.
      partial_.erase(0, from);
    }
  }

  void reopenIfRotated() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;  // gone: the new file is still to come
    const bool replaced = st.st_ino != ino_ || st.st_dev != dev_;
    // Same file and not shorter than what was read: it has only grown or stood still, and the next
    // drain() picks up from position_.
    if (!replaced && st.st_size >= position_) return;
    if (replaced) {
      // What the old file got before it was moved aside still shows.
      drain();
      // Opened before the old descriptor is closed. If this fails, the old one stays in use, and
      // as the stored inode and device are unchanged the next poll tries again.
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      ::close(fd_);
      fd_ = fd;
      struct stat now {};
      // Asked of the descriptor, not the path, because the path may have come to name yet another
      // file since the stat above.
      if (::fstat(fd_, &now) == 0) {
        ino_ = now.st_ino;
        dev_ = now.st_dev;
      }
    }
    // An unfinished line belongs to the old content. It is printed now, as otherwise the first
    // line of the new content would be joined to it.
    if (!partial_.empty()) printLine(shell_, filter_, partial_);
    partial_.clear();
    position_ = 0;
  }

  VelShell& shell_;
  const std::regex* filter_;
  std::string path_;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  // Offset of the next byte to read; bytes before it have been printed or are held in partial_.
  off_t position_ = 0;
  std::string partial_;
};

// A JSON number's text as an unsigned count; a negative or fractional
// number gives what an integer conversion of its value would, within range.
unsigned long long countOf(const JsonNode* node) {
  const JsonNum* num = node == nullptr ? nullptr : node->asNumValue();
  if (num == nullptr) return 0;
  const std::string text = num->getValue();
  unsigned long long whole = 0;
  // A plain whole number is read exactly over the full 64 bits, where a double would round above 2
  // to the power 53. Text such as "2.9" or "1e3" is not used up here and goes through the double
  // below, giving 2 and 1000.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (ec == std::errc() && end == text.data() + text.size()) return whole;
  const double value = std::strtod(text.c_str(), nullptr);
  // Written as a negated comparison so that NaN gives 0 as well as negative values do.
  if (!(value > 0)) return 0;
  // The literal is 2 to the power 64, the first value that no longer fits; converting it or a
  // larger one to the integer type would be undefined.
  if (value >= 18446744073709551615.0) return std::numeric_limits<unsigned long long>::max();
  return static_cast<unsigned long long>(value);
}

// The counters of "logging" are 64-bit: printed as such.
std::string counterText(const JsonHash& source, const char* name) {
  const JsonNode* node = source.get(name);
  const JsonNum* num = node == nullptr ? nullptr : node->asNumValue();
  // A minus sign needs the signed type, because countOf would make the value 0. Reading stops at a
  // decimal point, so "-2.7" prints as -2.
  if (num != nullptr && !num->getValue().empty() && num->getValue()[0] == '-') {
    long long value = 0;
    const std::string text = num->getValue();
    std::from_chars(text.data(), text.data() + text.size(), value);
    return std::to_string(value);
  }
  return std::to_string(countOf(node));
}

std::string fixed(double value, int decimals) {
  // This call only measures: for 12.5 with three decimals it returns 6, the length of "12.500".
  // The buffer gets one byte more for the terminating zero, which the resize cuts off again.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ratelimitText(VelShell& shell, const JsonHash& source) {
  const JsonArray* array = source.getArrayValue("ratelimit");
  if (array == nullptr) return "<none>";
  std::vector<const JsonNum*> numbers;
  for (const JsonNode* element : *array) {
    const JsonNum* num = element == nullptr ? nullptr : element->asNumValue();
    if (num == nullptr) {
      shell.printErr("error: ", "unexpected response");
      break;
    }
    numbers.push_back(num);
  }
  // An empty array, the form log_ratelimit_from_spec builds for "off", ends here, as does a list
  // broken off before its fourth number.
  if (numbers.size() != 4) return "<none>";
  const unsigned long long order = countOf(numbers[0]);
  const double rate = std::strtod(numbers[1]->getValue().c_str(), nullptr);
  const unsigned long long initial = countOf(numbers[2]);
  const unsigned long long burst = countOf(numbers[3]);
  const std::string r = fixed(rate, 3);
  // [8, 10, 100, 300] reads "8/10.000/100/300 (10.000 msgs/sec, 100 initial msgs, 300 msgs burst".
  // The bracket stays open for the bucket figures and is closed at the return.
  std::string text = std::to_string(order) + "/" + r + "/" + std::to_string(initial) + "/" +
                     std::to_string(burst) + " (" + r + " msgs/sec, " + std::to_string(initial) +
                     " initial msgs, " + std::to_string(burst) + " msgs burst";
  const JsonHash* stats = source.getObjectValue("ratelimit_stats");
  const unsigned long long total = stats == nullptr ? 0 : countOf(stats->get("buckets_total"));
  // total is 0 when the statistics are absent, so this one test guards both the null pointer and
  // the division. With 256 buckets, 64 used and 16 active, the text gains "256 buckets, 25.00%
  // used, 6.25% active".
  if (total != 0) {
    const double used = static_cast<double>(countOf(stats->get("buckets_used")));
    const double active = static_cast<double>(countOf(stats->get("buckets_active")));
    const double all = static_cast<double>(total);
    text += ", " + std::to_string(total) + " buckets, " + fixed(100.0 * used / all, 2) + "% used, " +
            fixed(100.0 * active / all, 2) + "% active";
  }
  return text + ")";
}

std::string stringOf(const JsonNode* node) {
  if (node == nullptr) return "";
  if (const JsonString* s = node->asStringValue()) return s->getStr();
  return node->getValue();
}

// A number that is the whole word and finite.
std::optional<double> wholeNumber(const std::string& word) {
  // strtod skips leading blanks by itself, so they have to be refused beforehand.
  if (word.empty() || std::isspace(static_cast<unsigned char>(word[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(word.c_str(), &end);
  // "5/10" stops at the slash and is refused, which sends log_ratelimit_from_spec on to its
  // four-part form. "nan" and "1e999", which overflows to infinity, fail the second test.
  if (end != word.c_str() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Digits only, within 32 bits; moves the position past them.
std::optional<unsigned> unsignedAt(const std::string& word, size_t& at) {
  const size_t start = at;
  unsigned long long value = 0;
  while (at < word.size() && word[at] >= '0' && word[at] <= '9') {
    value = value * 10 + static_cast<unsigned>(word[at++] - '0');
    // Tested after each digit, so the 64-bit value cannot wrap: it is at most ten times the 32-bit
    // maximum plus 9.
    if (value > std::numeric_limits<unsigned>::max()) return std::nullopt;
  }
  // No digit at the position, which includes a position already past the end of the word.
  if (at == start) return std::nullopt;
  return static_cast<unsigned>(value);
}

// The integer part of a credit, capped from above; kept within range below.
long long credit(double value, long long cap) {
  // The cap is compared before the conversion, so a huge or infinite value does not reach the
  // cast; the lower bound below does the same for negative ones. With a cap of 30, 7.9 gives 7 and
  // 50 gives 30.
  if (value >= static_cast<double>(cap)) return cap;
  return static_cast<long long>(std::trunc(std::max(value, -1e15)));
}

JsonNum* rateNumber(double rate) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double, so 0.1 stays "0.1"
  // whatever the locale. The buffer is ample for that form, so the result code is not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, rate);
  return new JsonNum(std::string(buf, res.ptr));
}

}  // namespace

const std::vector<std::string>& log_level_names() {
  static const std::vector<std::string> names = {"error", "warn", "notice", "info", "debug", "trace"};
  return names;
}

VelShellCommand VelShellLogCommands::makeCommand() {
  return VelShellCommand("log", "show the system log", kLogUsage, VelShellCommand::GROUP_STATUS,
                         log_callback);
}

bool is_log_level_name(std::string& word, bool withDefault) {
  // Lowers the caller's own string, so log_set passes copies and keeps the words as they were
  // typed.
  DeviceUtils::toLower(word);
  const auto& names = log_level_names();
  if (std::find(names.begin(), names.end(), word) != names.end()) return true;
  return withDefault && (word == "default" || word == "<default>");
}

bool log_line_matches(const std::regex* filter, const std::string& line) {
  if (filter == nullptr) return true;
  // A match further along a longer line is not found, and "$" matches at the cut as if the line
  // ended there.
  const auto end = line.begin() + static_cast<long>(std::min(line.size(), kFilterMaxBytes));
  return std::regex_search(line.begin(), end, *filter);
}

void print_log_level(VelShell& shell, const char* label, const std::string& level) {
  shell.printColor(label, Color::BRIGHTBLUE, false);
  // log_status passes an empty text when the configuration has no "log_level" entry.
  if (level.empty())
    shell.printColor("(undefined)", Color::GRAY, true);
  else
    shell.printColor(level.c_str(), Color::GREEN, true);
}

bool log_callback(VelShell& shell, const std::string& line) {
  std::string first;
  std::vector<std::string> args;
  split_command_line(line, first, args);
  bool follow = false;
  std::optional<std::regex> filter;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "follow" || word == "-f") {
      follow = true;
    } else if (word == "-g" || word == "-grep") {
      // The word after -g is taken as the pattern even if it looks like an option, and it is
      // skipped below. A second -g replaces the first pattern.
      if (i + 1 >= args.size()) {
        shell.printErr("error: ", "log -g requires text pattern");
        return true;
      }
      try {
        filter.emplace(args[i + 1], std::regex::ECMAScript | std::regex::icase);
      } catch (const std::regex_error&) {
        shell.printErr("error: ", "invalid pattern. Only ECMAScript type regex patterns allowed");
        return true;
      }
      // A pattern implies following, so showTail is called from here without a filter.
      follow = true;
      ++i;
    } else if (word == "status") {
      return log_status(shell, args);
    } else if (word == "set") {
      return log_set(shell, args);
    } else if (word == "messages") {
      // The one log there is.
    } else {
      shell.printErr("error: unknown argument: ", word);
      return true;
    }
  }

  const std::string path = logPath(shell);
  shell.print("[%s log '%s']\n", follow ? "following" : "showing", path.c_str());
  // Points into the optional above, which lives until this function returns and so outlasts the
  // Follower.
  const std::regex* pattern = filter ? &*filter : nullptr;
  if (!follow) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
      shell.printErr("error opening file: ", path);
      return true;
    }
    showTail(shell, in, path, pattern);
    return true;
  }
  Follower follower(shell, pattern);
  if (!follower.open(path)) {
    shell.printErr("error opening file: ", path);
    return true;
  }
  follower.run();
  return true;
}

bool log_status(VelShell& shell, const std::vector<std::string>& args) {
  const std::string config = DeviceUtils::getConfigPath("vantor.conf");
  // The configuration has to be readable for the service form too, though only the global form
  // uses its values.
  if (!shell.requireReadable({}, {config})) return true;
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(config, values, '=')) {
    shell.printErr("Error reading config file: ", config);
    return true;
  }
  if (args.size() <= 1) {
    std::string names;
    for (const auto& name : log_level_names()) names += (names.empty() ? "" : "|") + name;
    char grey[16], reset[16];
    shell.printColor("Log levels", Color::BRIGHTBLUE, false);
    shell.print(" %s(%s)%s\n", shell.colorStr(Color::GRAY, grey, sizeof grey), names.c_str(),
                shell.colorStr(Color::DEFAULT, reset, sizeof reset));
    auto level = values.find("log_level");
    print_log_level(shell, "global: ", level == values.end() ? "" : level->second);
    shell.printColor("\nLog file size(s)", Color::BRIGHTBLUE, true);
    const std::string path = logPath(shell);
    const long long size = FileUtils::getFileSize(path);
    shell.print("hip.log: %lld\n", size);
    shell.print("\n");
    return true;
  }
  // Starts at 1 because args[0] is the word "status" itself. Services are asked one by one, and
  // the first that gives no reply or no result ends the loop.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& service = args[i];
    std::unique_ptr<JsonRpcMessage> reply(shell.sendJsonRpcRequest(service, "logging", "", kLogTimeout));
    if (!reply) return shell.printErr("error: ", "Unknown service \"" + service + "\".");
    // result is used only while reply, which owns the message, is still alive in this turn of the
    // loop.
    const JsonHash* result = shell.getMessageResult(reply.get(), true);
    if (result == nullptr) return true;
    log_status_print_result(shell, service, *result);
  }
  return true;
}

void log_status_print_result(VelShell& shell, const std::string& service, const JsonHash& result) {
  shell.print("Service %s, global log level %s\n\n", service.c_str(), stringOf(result.get("level")).c_str());
  const JsonHash* sources = result.getObjectValue("sources");
  if (sources == nullptr) return;
  shell.print("Category    Log Level   Squelched  Rate-limited  Emitted  Rate-limit Config\n");
  shell.print("========    =========   =========  ============  =======  =================\n");
  for (const auto& [name, node] : sources->getMap()) {
    // An entry that is no object is reported and passed over, so the other categories still get
    // their rows.
    const JsonHash* source = node == nullptr ? nullptr : node->asObject();
    if (source == nullptr) {
      shell.printErr("error: ", "unexpected response");
      continue;
    }
    const std::string limit = ratelimitText(shell, *source);
    // The widths follow the heading above. Counters come as text, so 64-bit and negative values
    // need no format of their own.
    shell.print("%-12s%-12s%9s  %12s  %7s  %s\n", name.c_str(), stringOf(source->get("level")).c_str(),
                counterText(*source, "squelched").c_str(), counterText(*source, "ratelimited").c_str(),
                counterText(*source, "emitted").c_str(), limit.c_str());
  }
  shell.print("\n");
}

std::unique_ptr<JsonArray> log_ratelimit_from_spec(const std::string& spec) {
  auto array = std::make_unique<JsonArray>();
  if (spec == "default" || spec == "on") {
    for (unsigned v : {8u, 10u, 100u, 300u}) array->push_back(new JsonNum(v));
    return array;
  }
  if (spec == "off" || spec == "disable") return array;
  if (const auto rate = wholeNumber(spec)) {
    array->push_back(new JsonNum(8u));
    array->push_back(rateNumber(*rate));
    // Both credits follow from the rate: "0.5" gives [8, 0.5, 5, 15], while "5" would give 50 and
    // 150 and is capped to [8, 5, 30, 60].
    array->push_back(new JsonNum(static_cast<long>(credit(10 * *rate, 30))));
    array->push_back(new JsonNum(static_cast<long>(credit(30 * *rate, 60))));
    return array;
  }
  // order bits, rate, initial and burst with one character of any kind
  // between each two.
  size_t at = 0;
  // "8/10/100/300" reads 8 and steps over the slash to position 2, where strtod takes 10. That
  // moves the position to 5 for 100, then to 9 for 300, which must end exactly at the length of
  // 12.
  const auto bits = unsignedAt(spec, at);
  if (!bits || *bits == 0 || ++at >= spec.size() || std::isspace(static_cast<unsigned char>(spec[at])))
    return nullptr;
  const char* start = spec.c_str() + at;
  char* end = nullptr;
  const double rate = std::strtod(start, &end);
  if (end == start || !std::isfinite(rate) || rate == 0) return nullptr;
  // Steps over the number and one separator. If the text ends with the rate, the position lies
  // past the end and unsignedAt finds no digit there.
  at += static_cast<size_t>(end - start) + 1;
  const auto initial = unsignedAt(spec, at);
  if (!initial) return nullptr;
  ++at;
  const auto burst = unsignedAt(spec, at);
  // Text left after the burst makes the whole spec invalid.
  if (!burst || at != spec.size()) return nullptr;
  array->push_back(new JsonNum(*bits));
  array->push_back(rateNumber(rate));
  array->push_back(new JsonNum(*initial));
  array->push_back(new JsonNum(*burst));
  return array;
}

bool log_set(VelShell& shell, const std::vector<std::string>& args) {
  if (args.size() >= 4 && args[1] == "runtime") {
    const std::string& service = args[2];
    JsonHash params;
    size_t at = 3;
    // A copy, since the level test lowers its argument; the request gets the word as typed.
    std::string word = args[at];
    if (is_log_level_name(word, false)) params.add("level", args[at++]);
    // "log set runtime hip debug net info ratelimit 5" builds level "debug" and, under sources,
    // "net" with level "info" and ratelimit [8, 5, 30, 60]. A first word that is no level name is
    // taken as the category at once.
    if (at < args.size()) {
      auto* sources = new JsonHash();
      auto* source = new JsonHash();
      sources->add(args[at++], source);
      params.add("sources", sources);
      if (at < args.size() && is_log_level_name(word = args[at], true)) source->add("level", args[at++]);
      if (at < args.size() && args[at] == "ratelimit") {
        if (at + 1 < args.size()) {
          std::unique_ptr<JsonArray> limit = log_ratelimit_from_spec(args[at + 1]);
          if (!limit) {
            shell.printErr("error", ": invalid ratelimit");
            return true;
          }
          // add takes a raw pointer, so the unique_ptr gives up the array here; otherwise it would
          // be deleted at the end of this block while source still refers to it.
          source->add("ratelimit", limit.release());
          at += 2;
        } else {
          ++at;
        }
      }
      // Checked before the request is sent, so a mistyped command changes nothing in the service.
      if (at < args.size()) {
        shell.printErr("error", ": unhandled trailing arguments");
        return true;
      }
    }
    std::unique_ptr<JsonRpcMessage> reply(
        shell.sendJsonRpcRequest(service, "logging", params.toString(), kLogTimeout));
    if (shell.checkErrorResult(reply.get(), true)) return true;
    // Asks the service anew, so the levels shown are the ones it reports and not the ones
    // requested.
    return log_status(shell, {"status", service});
  }

  std::string logName, level;
  if (args.size() == 2) {
    logName = "global";
    level = args[1];
  } else if (args.size() == 3 && (args[1] == "vnm2" || args[1] == "hip" || args[1] == "global")) {
    logName = args[1];
    level = args[2];
  }
  std::string check = level;
  // Wrong argument counts and unknown log names leave logName empty and end here too, with the
  // same message as a bad level.
  if (logName.empty() || !is_log_level_name(check, false)) {
    shell.printErr("error", ": invalid log level");
    return true;
  }
  JsonHash params;
  params.add("log_name", logName);
  params.add("level", level);
  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("set_log_level", params.toString(), kLogTimeout, VelShell::RPC_VNM2));
  if (shell.checkErrorResult(reply.get(), true)) return true;
  shell.printColor("Log level updated.\n", Color::GREEN, true);
  // Without a service name this prints the global level as read from the configuration file.
  return log_status(shell, {"status"});
}
