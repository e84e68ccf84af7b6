// The process logger's input side: named sources with their own level and
// rate limit, the message record, the fluent builder, and the single
// LogInput that hands finished messages to the installed emitter (or keeps
// them until one is installed).
//
// A statement asks its source first and builds the message only when it
// would be sent:
//
//   if (src->would_send(QVL_LOGLEVEL_WARN, __FILE__, __LINE__))
//     BasicLog::LogMessageBuilder(src.get(), QVL_LOGLEVEL_WARN, "link down", __FILE__, __func__)
//         .add("iface", name).addErrno();
//
// Lock order: the LogInput mutex before any Source mutex; lines are
// formatted and written under the LogInput mutex, so they never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/log/ratelimit.h"

namespace BasicLog {

class Emitter;

class MessageHeaders {
 public:
  MessageHeaders(qvl_loglevel level, int64_t timestamp, const char* file, const char* function,
                 const std::string& sourceName)
      : level_(level), timestamp_(timestamp), file_(file), function_(function), source_(&sourceName) {}

  qvl_loglevel loglevel() const { return level_; }
  int64_t timestamp() const { return timestamp_; }
  const char* file() const { return file_; }
  const char* function() const { return function_; }
  const std::string& sourceName() const { return *source_; }

 private:
  qvl_loglevel level_;
  int64_t timestamp_;     // wall clock, when the message was made
  const char* file_;      // the caller's literal, not copied
  const char* function_;  // likewise
  const std::string* source_;
};

class MessageContent {
 public:
  static constexpr size_t kTextSize = 600;  // at most 599 characters and a NUL
  // A parameter's value keeps at most this many bytes. Whatever a line
  // quotes (manager data, a file's JSON) cannot make it longer: a value of
  // 1 MB logged on every update would fill the log. 8 KiB keeps whole what
  // lines quote in use (platform.json, a message with its payload) and is
  // what a syslog daemon takes in one record by default.
  static constexpr size_t kMaxValueBytes = 8192;
  using Param = std::pair<const char*, std::string>;

  MessageContent() { text_[0] = '\0'; }
  const char* text() const { return text_; }
  // Keeps the first 599 characters.
  void setText(const char* text);
  char* textBuffer() { return text_; }

  const std::vector<Param>& params() const { return params_; }
  size_t paramCount() const { return params_.size(); }
  // `name` is the caller's literal, not copied. A value longer than
  // kMaxValueBytes is cut at a character's start and ends in
  // "...(<full length> bytes)", the whole within kMaxValueBytes.
  void add(const char* name, std::string_view value);

 private:
  char text_[kTextSize];
  std::vector<Param> params_;
};

class LogMessage {
 public:
  LogMessage(qvl_loglevel level, const char* file, const char* function, const std::string& sourceName);
  const MessageHeaders& headers() const { return headers_; }
  MessageContent& body() { return body_; }
  const MessageContent& body() const { return body_; }
  void add(const char* name, std::string_view value) { body_.add(name, value); }

 private:
  MessageHeaders headers_;
  MessageContent body_;
};

class LogMessageProcessor {
 public:
  virtual ~LogMessageProcessor() = default;
  // Takes ownership of the message.
  virtual void processMessage(LogMessage* message) = 0;
};

struct SourceStats {
  uint32_t squelched;
  uint32_t ratelimited;
  uint32_t emitted;
};

struct RatelimitConfig {
  uint32_t order_bits;
  int64_t cost;  // microseconds per message
  uint32_t initial;
  uint32_t burst;
};

struct RatelimitStats {
  int64_t created;
  uint32_t buckets_total;
  uint32_t buckets_used;
  uint32_t buckets_active;
};

class Source {
 public:
  Source(LogMessageProcessor& processor, const std::string& name, qvl_loglevel level);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& name() const { return name_; }

  // Whether a message of `level` from that statement would be emitted. On
  // the path of disabled statements: no lock unless a rate limiter is set.
  bool would_send(qvl_loglevel level, const char* file, int line);
  // Counts it as emitted and hands it (and its ownership) on.
  void processMessage(LogMessage* message);

  qvl_loglevel local_log_level() const;
  // QVL_LOGLEVEL_DEFAULT follows the global level again; invalid levels are ignored.
  void set_log_level(qvl_loglevel level);
  // Kept in step with the global level by the LogInput; invalid levels are ignored.
  void set_default_level(qvl_loglevel level);

  SourceStats getStats() const;
  // Order bits or cost 0 remove the limiter; bits above 12 count as 12.
  void setRatelimit(const RatelimitConfig& config);
  RatelimitConfig getRatelimitConfig() const;
  RatelimitStats getRatelimitStats() const;

 private:
  // Refusals of disabled statements happen on every thread at once: spread
  // the count so they do not fight over one cache line.
  struct alignas(64) CounterSlot {
    std::atomic<uint32_t> value{0};
  };
  static constexpr int kSlots = 16;

  const std::string name_;
  LogMessageProcessor& processor_;
  std::atomic<qvl_loglevel> local_{QVL_LOGLEVEL_DEFAULT};
  std::atomic<qvl_loglevel> default_;
  std::atomic<bool> limited_{false};
  mutable qvl::Mutex mutex_;                         // level writes take it too
  ratelimit* limiter_ GUARDED_BY(mutex_) = nullptr;  // owned
  CounterSlot squelched_[kSlots];
  std::atomic<uint32_t> ratelimited_{0};
  std::atomic<uint32_t> emitted_{0};
};

class LogInput : public LogMessageProcessor {
 public:
  // Messages kept while no emitter is installed; later ones are dropped.
  static constexpr size_t kMaxPending = 10000;

  explicit LogInput(qvl_loglevel level);
  ~LogInput() override;

  std::shared_ptr<Source> make_source(const std::string& name);
  std::shared_ptr<Source> find_source(const std::string& name);
  std::vector<std::string> list_sources();

  qvl_loglevel getLogLevel();
  // Invalid levels become INFO.
  void setLogLevel(qvl_loglevel level);

  // Takes ownership; null is ignored. Writes every pending message through it.
  void set_emitter(Emitter* emitter);
  void processMessage(LogMessage* message) override;

  // Messages dropped because the pending list was full.
  size_t droppedPending();
  // Messages dropped because their thread was emitting already (logged from
  // inside an emitter, say from the log file's rotation): emitting them
  // would write into the middle of a line, or wait on this thread itself.
  size_t droppedReentrant() const { return reentrant_.load(); }

 private:
  // Held while emitting. Recursive, so an emitter may still look up or make
  // sources; its messages are dropped, not queued.
  qvl::RecursiveMutex mutex_;
  std::atomic<size_t> reentrant_{0};
  std::vector<std::shared_ptr<Source>> registry_ GUARDED_BY(mutex_);
  qvl_loglevel level_ GUARDED_BY(mutex_);
  std::unique_ptr<Emitter> emitter_ GUARDED_BY(mutex_);
  std::deque<LogMessage*> pending_ GUARDED_BY(mutex_);
  size_t dropped_ GUARDED_BY(mutex_) = 0;
};

class LoggerGlobals {
 public:
  static LoggerGlobals& getInstance();
  LogInput& input_side() { return input_; }

 private:
  LoggerGlobals();
  LogInput input_;
};

std::shared_ptr<Source> make_logsource_instance(const char* name);
std::vector<std::string> logsource_instance_list();
// Compares the name unchanged (no normalisation).
std::shared_ptr<Source> find_logsource(const char* name);
void set_emitter(Emitter* emitter);

// `value` whole when it has at most `limit` bytes; else its first bytes, cut
// where no UTF-8 character is split, and cut_mark(value.size()), together
// at most `limit` bytes (a limit below the mark's length gives the mark).
std::string bounded_value(std::string_view value, size_t limit);
// "...(<fullLength> bytes)": the end of a cut value or text.
std::string cut_mark(size_t fullLength);
// The bytes of `text` to keep, at most `room`, so that no UTF-8 sequence
// is split.
size_t utf8_cut_point(std::string_view text, size_t room);

// Normalised source name: the part after the last '/', without a source
// file ending; "<anonymous logger>" for a null or empty name.
std::string normalize_source_name(const char* name);

class LogMessageBuilder {
 public:
  LogMessageBuilder(Source* source, qvl_loglevel level, const char* text, const char* file,
                    const char* function);
  ~LogMessageBuilder();
  LogMessageBuilder(const LogMessageBuilder&) = delete;
  LogMessageBuilder& operator=(const LogMessageBuilder&) = delete;

  // Values are bounded as MessageContent::add says.
  LogMessageBuilder& add(const char* name, const std::string& value);
  LogMessageBuilder& add(const char* name, const char* value);  // null gives an empty value
  LogMessageBuilder& add(const char* name, bool value);
  LogMessageBuilder& addBool(const char* name, bool value) { return add(name, value); }
  template <typename T>
  LogMessageBuilder& add(const char* name, const T& value) {
    std::ostringstream os;
    os << value;
    return add(name, os.str());
  }
  LogMessageBuilder& addInt(const char* name, long value);
  // "0x" and lower-case digits, zero-padded to twice the byte width of T.
  template <typename T>
  LogMessageBuilder& addHex(const char* name, T value) {
    uint64_t v;
    if constexpr (std::is_enum_v<T>) {
      v = static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_pointer_v<T>) {
      v = reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_signed_v<T>) {
      v = static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
      v = static_cast<uint64_t>(value);
    }
    return addHexDigits(name, v, static_cast<int>(2 * sizeof(T)));
  }
  LogMessageBuilder& addPtr(const char* name, const void* p);
  LogMessageBuilder& addHost(const char* name, const std::string& host, int port);
  LogMessageBuilder& addErrno();
  LogMessageBuilder& addSocketErrno() { return addErrno(); }
  LogMessageBuilder& addProcessStatus(int status);
  LogMessageBuilder& addTimestamp(const char* name, long ticks);
  LogMessageBuilder& addWide(const char* name, const wchar_t* text);

 private:
  LogMessageBuilder& addHexDigits(const char* name, uint64_t value, int digits);
  Source* source_;
  LogMessage* message_;
};

// The lines of a QVL_LOGF_SCOPE block: printf-style, on the source "other",
// under the scope's level, unit and function name.
class LogfLines {
 public:
  LogfLines(qvl_loglevel level, const char* file, const char* function)
      : level_(level), file_(file), function_(function) {}
  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  qvl_loglevel level_;
  const char* file_;
  const char* function_;
};

// Logs `text` at ERROR on `source` from inside the logging code itself,
// unless this thread is emitting right now (it would only be dropped).
void log_internal_error(Source& source, const char* file, int line, const char* function, const char* text);

}  // namespace BasicLog

extern "C" {
// would_send of the source "basiclib".
bool logger_wouldSend(qvl_loglevel level, const char* file, int line);
// printf-style message on the source "other". Statements reach both through
// QVL_LOGF and its kin below, which ask before they build the line.
void logger_log(qvl_loglevel level, const char* file, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}

// Logs `text` on the source `src` (a BasicLog::Source*) when `level` would be
// sent; chain .add(...) after it. A loop rather than an if, so it nests under
// a caller's if/else without braces.
#define QVL_LOG(src, level, text)                                                        \
  for (bool qvl_log_once_ = (src)->would_send(level, __FILE__, __LINE__); qvl_log_once_; \
       qvl_log_once_ = false)                                                            \
  BasicLog::LogMessageBuilder((src), level, text, __FILE__, __func__)

// printf-style form for the flat daemon units, which log under their own unit
// name ("protocol/hip_input", ...) on the source "other".
#define QVL_LOGF(level, file, ...) QVL_LOGF_AS(level, file, __func__, __VA_ARGS__)

// The same under the function name `name`: for a helper that speaks for its
// caller, or a unit whose lines keep one settled name.
#define QVL_LOGF_AS(level, file, name, ...)                                   \
  do {                                                                        \
    if (QVL_LOGF_ON(level, file)) logger_log(level, file, name, __VA_ARGS__); \
  } while (0)

// Whether a line of `level` from this statement would be sent: for work that
// only such a line needs (a hex dump, progress dots).
#define QVL_LOGF_ON(level, file) logger_wouldSend(level, file, __LINE__)

// Lines that share the check of one statement, this one: a text worth
// building only when it is sent, or lines that go together.
//
//   QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_DEBUG, kUnit) {
//     char text[200];
//     describe(text, sizeof text);
//     line("state %s", text);
//   }
//
// An if with an else, so it nests under a caller's if/else without braces,
// and break and continue in the block still reach the caller's loop.
#define QVL_LOGF_SCOPE_AS(lines, level, file, name)                                    \
  if (const BasicLog::LogfLines lines{level, file, name}; !QVL_LOGF_ON(level, file)) { \
  } else
#define QVL_LOGF_SCOPE(lines, level, file) QVL_LOGF_SCOPE_AS(lines, level, file, __func__)
