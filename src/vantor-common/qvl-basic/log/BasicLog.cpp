/*
 * Carries a log statement from its level check to the installed emitter. A Source decides by level
 * and rate limit whether the statement may speak; a LogMessageBuilder then fills a heap-allocated
 * LogMessage and, when destroyed, passes it through the Source to the one LogInput. That either
 * writes it through the emitter under its mutex or queues it until set_emitter supplies one.
 * Ownership of the message moves along the same path. printf-style lines skip the builder and
 * enter at the source "other", and failed assertions are reported through a replaceable hook that
 * by default logs here too.
 */
#include "vantor-common/qvl-basic/log/BasicLog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace BasicLog {
namespace {

// Set while this thread writes through the emitter: what it logs meanwhile
// is dropped and counted.
thread_local bool emitting = false;

// Guards must not be nested on one thread: the end of the inner one clears the flag while the
// outer is still writing.
struct EmitGuard {
  EmitGuard() { emitting = true; }
  ~EmitGuard() { emitting = false; }
};

// Gives a thread its index into Source::squelched_ on first use and keeps it. The 16 has to stay
// within Source::kSlots. The 17th thread shares slot 0 with the first, which is why the slots are
// still atomic.
int slotOfThisThread() {
  static std::atomic<int> next{0};
  thread_local int slot = next++ % 16;
  return slot;
}

// Identifies a statement to the rate limiter. The line is added after the file name is hashed, so
// two lines of one file never share a key; a null file counts as an empty name.
uint64_t statementKey(const char* file, int line) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const char* p = file ? file : ""; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  return h + static_cast<uint64_t>(static_cast<int64_t>(line));
}

qvl_loglevel orInfo(qvl_loglevel level) {
  return level == QVL_LOGLEVEL_DEFAULT ? QVL_LOGLEVEL_INFO : level;
}

}  // namespace

// Looks at the first byte to be dropped: if it continues a character, the cut moves back to that
// character's lead byte. For the bytes 'a', C3, A9, 'b' and room 2, byte 2 is a continuation, so
// the result is 1 and only "a" is kept.
size_t utf8_cut_point(std::string_view text, size_t room) {
  if (room >= text.size()) return text.size();
  const auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80; };
  size_t n = room;
  // A sequence is at most 4 bytes: back off over at most 3 continuations;
  // more is no UTF-8, and any cut will do.
  for (int i = 0; i < 3 && n > 0 && continuation(n); ++i) --n;
  return continuation(n) ? room : n;
}

std::string cut_mark(size_t fullLength) {
  return "...(" + std::to_string(fullLength) + " bytes)";
}

std::string bounded_value(std::string_view value, size_t limit) {
  if (value.size() <= limit) return std::string(value);
  const std::string mark = cut_mark(value.size());
  // For 10000 bytes and a limit of 8192 the mark "...(10000 bytes)" takes 16, leaving room for
  // 8176. Without the comparison a limit shorter than the mark would wrap around to a huge room.
  const size_t room = limit > mark.size() ? limit - mark.size() : 0;
  std::string out(value.substr(0, utf8_cut_point(value, room)));
  out += mark;
  return out;
}

void MessageContent::setText(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n > kTextSize - 1) n = kTextSize - 1;
  std::memcpy(text_, text, n);
  text_[n] = '\0';
}

void MessageContent::add(const char* name, std::string_view value) {
  params_.emplace_back(name, bounded_value(value, kMaxValueBytes));
}

// The headers keep a pointer to sourceName, not a copy, so the string must outlive the message,
// including its time in the pending queue.
LogMessage::LogMessage(qvl_loglevel level, const char* file, const char* function,
                       const std::string& sourceName)
    : headers_(level, current_time_usec1970(), file, function, sourceName) {}

Source::Source(LogMessageProcessor& processor, const std::string& name, qvl_loglevel level)
    : name_(name), processor_(processor), default_(orInfo(level)) {}

Source::~Source() {
  dealloc_ratelimit(limiter_);
}

// The level is tested before the limiter, so a statement refused for its level uses up none of the
// rate allowance. Each kind of refusal has its own counter.
bool Source::would_send(qvl_loglevel level, const char* file, int line) {
  const int rank = loglevel_rank(orInfo(level));
  qvl_loglevel threshold = local_.load(std::memory_order_relaxed);
  // DEFAULT in local_ means the source has no level of its own and follows the global one.
  if (threshold == QVL_LOGLEVEL_DEFAULT) threshold = default_.load(std::memory_order_relaxed);
  if (rank < loglevel_rank(threshold)) {
    squelched_[slotOfThisThread()].value.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Pairs with the release store in setRatelimit and spares unlimited sources the mutex.
  if (!limited_.load(std::memory_order_acquire)) return true;
  qvl::ScopedLock lock(mutex_);
  // limiter_ is tested again under the lock because setRatelimit may have removed it since
  // limited_ was read.
  if (limiter_ && !check_ratelimit(limiter_, get_monotonic_time(), statementKey(file, line))) {
    ratelimited_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Counted before LogInput sees it, so messages that LogInput drops are in the emitted figure as
// well.
void Source::processMessage(LogMessage* message) {
  emitted_.fetch_add(1, std::memory_order_relaxed);
  processor_.processMessage(message);
}

qvl_loglevel Source::local_log_level() const {
  qvl::ScopedLock lock(mutex_);
  return local_.load();
}

void Source::set_log_level(qvl_loglevel level) {
  // DEFAULT is let through explicitly because it is how a caller clears the local level.
  if (level != QVL_LOGLEVEL_DEFAULT && !loglevel_is_valid(level)) return;
  qvl::ScopedLock lock(mutex_);
  local_.store(level);
}

void Source::set_default_level(qvl_loglevel level) {
  if (!loglevel_is_valid(level)) return;
  qvl::ScopedLock lock(mutex_);
  default_.store(level);
}

// Sums the per-thread slots without a lock; while other threads log, the three figures may belong
// to slightly different moments.
SourceStats Source::getStats() const {
  SourceStats s{0, ratelimited_.load(std::memory_order_relaxed), emitted_.load(std::memory_order_relaxed)};
  for (const auto& slot : squelched_) s.squelched += slot.value.load(std::memory_order_relaxed);
  return s;
}

// The new limiter is built before the lock is taken and the old one freed after it is released, so
// would_send waits only for the swap. Nobody can still be using the old one then, since limiter_
// is used only under mutex_.
void Source::setRatelimit(const RatelimitConfig& config) {
  ratelimit* fresh = nullptr;
  if (config.order_bits != 0 && config.cost > 0) {
    const int bits = config.order_bits > 12 ? 12 : static_cast<int>(config.order_bits);
    fresh = alloc_ratelimit(bits, get_monotonic_time(), static_cast<unsigned long>(config.cost), config.burst,
                            config.initial);
  }
  ratelimit* old;
  {
    qvl::ScopedLock lock(mutex_);
    old = limiter_;
    limiter_ = fresh;
    // Stored under the same lock as limiter_, so the flag and the pointer change together for
    // anyone holding the mutex.
    limited_.store(fresh != nullptr, std::memory_order_release);
  }
  dealloc_ratelimit(old);
}

RatelimitConfig Source::getRatelimitConfig() const {
  qvl::ScopedLock lock(mutex_);
  if (!limiter_) return {0, 0, 0, 0};
  ratelimit_info info = get_ratelimit_info(limiter_, false);
  return {info.order_bits, static_cast<int64_t>(info.cost), info.initial, info.burst};
}

RatelimitStats Source::getRatelimitStats() const {
  qvl::ScopedLock lock(mutex_);
  if (!limiter_) return {0, 0, 0, 0};
  ratelimit_info info = get_ratelimit_info(limiter_, true);
  return {info.created, info.buckets_total, info.buckets_used, info.buckets_active};
}

std::string normalize_source_name(const char* raw) {
  if (!raw || !*raw) return "<anonymous logger>";
  std::string name = raw;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // "net/link.cpp" gives "link". The size test keeps a name that is nothing but an ending, such as
  // ".c", from becoming empty.
  for (const char* ending : {".c", ".cc", ".cpp", ".cxx", ".m", ".h", ".hpp", ".hxx"}) {
    const size_t n = std::strlen(ending);
    if (name.size() > n && name.compare(name.size() - n, n, ending) == 0) name.erase(name.size() - n);
  }
  return name;
}

LogInput::LogInput(qvl_loglevel level) : level_(loglevel_is_valid(level) ? level : QVL_LOGLEVEL_INFO) {}

LogInput::~LogInput() {
  // Messages still queued when no emitter ever came are owned through raw pointers and have to be
  // freed by hand.
  for (LogMessage* m : pending_) delete m;
}

// Search and insertion share one lock, so two threads asking for the same name get the same
// Source. Names are compared after normalisation: "a/link.c" and "b/link.cpp" share one.
std::shared_ptr<Source> LogInput::make_source(const std::string& raw) {
  const std::string name = normalize_source_name(raw.c_str());
  qvl::ScopedLock lock(mutex_);
  for (const auto& s : registry_)
    if (s->name() == name) return s;
  try {
    auto source = std::make_shared<Source>(*this, name, level_);
    registry_.push_back(source);
    return source;
  } catch (const std::bad_alloc&) {
    // The default hook aborts; with a hook that returns, the caller gets an empty pointer.
    invokeAssertFailure(__FILE__, __LINE__, "failed to create a logger object");
    return {};
  }
}

std::shared_ptr<Source> LogInput::find_source(const std::string& name) {
  qvl::ScopedLock lock(mutex_);
  for (const auto& s : registry_)
    if (s->name() == name) return s;
  return {};
}

std::vector<std::string> LogInput::list_sources() {
  qvl::ScopedLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& s : registry_) names.push_back(s->name());
  return names;
}

qvl_loglevel LogInput::getLogLevel() {
  qvl::ScopedLock lock(mutex_);
  return level_;
}

// The lock is held until all sources are updated, so one being made meanwhile starts with the new
// level. Levels set locally on a source still take precedence.
void LogInput::setLogLevel(qvl_loglevel level) {
  if (!loglevel_is_valid(level)) level = QVL_LOGLEVEL_INFO;
  qvl::ScopedLock lock(mutex_);
  level_ = level;
  for (const auto& s : registry_) s->set_default_level(level);
}

void LogInput::set_emitter(Emitter* emitter) {
  if (!emitter) return;
  qvl::ScopedLock lock(mutex_);
  // Set before the reset, because destroying the previous emitter may log as well.
  EmitGuard guard;
  emitter_.reset(emitter);
  // Oldest first. Other threads wait on the mutex meanwhile, so their messages come after the
  // queued ones.
  while (!pending_.empty()) {
    std::unique_ptr<LogMessage> m(pending_.front());
    pending_.pop_front();
    emitter_->processMessage(*m);
  }
}

void LogInput::processMessage(LogMessage* message) {
  if (!message) return;
  // Owned from the start, so the returns below free the message whether it was written or dropped.
  std::unique_ptr<LogMessage> owned(message);
  // Has to come before the lock: the mutex is recursive and would let this thread into the emitter
  // a second time. That is also why reentrant_ is atomic.
  if (emitting) {
    reentrant_++;
    return;
  }
  qvl::ScopedLock lock(mutex_);
  if (emitter_) {
    EmitGuard guard;
    emitter_->processMessage(*owned);
    return;
  }
  // When the queue is full the newcomer is dropped, which keeps the earliest messages from
  // startup.
  if (pending_.size() >= kMaxPending) {
    ++dropped_;
    return;
  }
  pending_.push_back(owned.release());
}

size_t LogInput::droppedPending() {
  qvl::ScopedLock lock(mutex_);
  return dropped_;
}

LoggerGlobals::LoggerGlobals() : input_(QVL_LOGLEVEL_INFO) {}

LoggerGlobals& LoggerGlobals::getInstance() {
  // Never destroyed: threads may log while the process exits.
  static LoggerGlobals* instance = new LoggerGlobals;
  return *instance;
}

std::shared_ptr<Source> make_logsource_instance(const char* name) {
  return LoggerGlobals::getInstance().input_side().make_source(name ? name : "");
}

std::vector<std::string> logsource_instance_list() {
  return LoggerGlobals::getInstance().input_side().list_sources();
}

std::shared_ptr<Source> find_logsource(const char* name) {
  return LoggerGlobals::getInstance().input_side().find_source(name ? name : "");
}

void set_emitter(Emitter* emitter) {
  LoggerGlobals::getInstance().input_side().set_emitter(emitter);
}

LogMessageBuilder::LogMessageBuilder(Source* source, qvl_loglevel level, const char* text, const char* file,
                                     const char* function)
    : source_(source), message_(nullptr) {
  // Static because the message headers point to the name they are given.
  static const std::string kNoSource;
  message_ = new LogMessage(level, file, function, source ? source->name() : kNoSource);
  message_->body().setText(text);
}

// Sending happens here: the temporary in a log statement lives to the end of the full expression,
// so the chained add calls have all run by then. Without a source the message is just freed.
LogMessageBuilder::~LogMessageBuilder() {
  if (source_)
    source_->processMessage(message_);
  else
    delete message_;
}

LogMessageBuilder& LogMessageBuilder::add(const char* name, const std::string& value) {
  message_->add(name, value);
  return *this;
}

LogMessageBuilder& LogMessageBuilder::add(const char* name, const char* value) {
  message_->add(name, value ? std::string_view(value) : std::string_view());
  return *this;
}

LogMessageBuilder& LogMessageBuilder::add(const char* name, bool value) {
  return add(name, std::string(value ? "true" : "false"));
}

LogMessageBuilder& LogMessageBuilder::addInt(const char* name, long value) {
  return add(name, std::to_string(value));
}

// digits is a minimum width: 0x1f with 4 digits gives "0x001f". A 64-bit value needs at most 16
// digits, well within buf.
LogMessageBuilder& LogMessageBuilder::addHexDigits(const char* name, uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, digits, value);
  return add(name, std::string(buf));
}

LogMessageBuilder& LogMessageBuilder::addPtr(const char* name, const void* p) {
  return addHexDigits(name, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), 16);
}

LogMessageBuilder& LogMessageBuilder::addHost(const char* name, const std::string& host, int port) {
  return add(name, host + ":" + std::to_string(port));
}

LogMessageBuilder& LogMessageBuilder::addErrno() {
  // Read first, since the calls that follow may change errno.
  const int err = errno;
  addInt("errno", err);
  return add("errmsg", std::string(std::strerror(err)));
}

// Decodes a wait status. Low seven bits of 0 mean a normal exit with the code in the next byte, so
// 0x0300 adds status 3; 9 adds signal 9. The value 0x7f marks a process that has not ended, and
// nothing is added.
LogMessageBuilder& LogMessageBuilder::addProcessStatus(int status) {
  if ((status & 0x7f) == 0) return addInt("status", (status >> 8) & 0xff);
  if ((status & 0x7f) != 0x7f) return addInt("signal", status & 0x7f);
  return *this;
}

LogMessageBuilder& LogMessageBuilder::addTimestamp(const char* name, long ticks) {
  std::string text;
  standard_timestamp(text, ticks, false, 'T');
  return add(name, text);
}

LogMessageBuilder& LogMessageBuilder::addWide(const char* name, const wchar_t* text) {
  // Null or empty text adds no parameter at all, unlike add with a null const char*, which adds an
  // empty value.
  if (!text || !*text) return *this;
  std::string ascii;
  widechar_to_ascii(ascii, text);
  return add(name, ascii);
}

void log_internal_error(Source& source, const char* file, int line, const char* function, const char* text) {
  // Testing emitting first also leaves the source's counters and rate allowance untouched.
  if (emitting || !source.would_send(QVL_LOGLEVEL_ERROR, file, line)) return;
  LogMessageBuilder(&source, QVL_LOGLEVEL_ERROR, text, file, function);
}

}  // namespace BasicLog

namespace {

// Constant-initialised, so an assertion that fails while other globals are being constructed
// already finds the default hook.
std::atomic<assert_failure_hook> assertHook{defaultAssertFailure};

BasicLog::Source& basiclibSource() {
  static auto source = BasicLog::make_logsource_instance("basiclib");
  return *source;
}

BasicLog::Source& otherSource() {
  static auto source = BasicLog::make_logsource_instance("other");
  return *source;
}

// Formats straight into the message's own buffer and sends it without a level check; callers ask
// beforehand. On a null format or a formatting error the unique_ptr frees the message and nothing
// is logged.
void logfText(qvl_loglevel level, const char* file, const char* function, const char* format, va_list args) {
  BasicLog::Source& source = otherSource();
  auto message = std::make_unique<BasicLog::LogMessage>(level, file, function, source.name());
  char* text = message->body().textBuffer();
  constexpr size_t size = BasicLog::MessageContent::kTextSize;
  if (!format) return;
  const int n = std::vsnprintf(text, size, format, args);
  if (n < 0) return;
  if (static_cast<size_t>(n) > size - 1) {
    // Cut: the end says how long the whole text was, as a cut value does.
    const std::string mark = BasicLog::cut_mark(static_cast<size_t>(n));
    // For a text of 1000 bytes the mark "...(1000 bytes)" has 15, so at most 599 - 15 = 584 bytes
    // are kept, and mark plus NUL still end within the 600-byte buffer.
    const size_t keep = BasicLog::utf8_cut_point(std::string_view(text, size - 1), size - 1 - mark.size());
    std::memcpy(text + keep, mark.c_str(), mark.size() + 1);
  } else if (n > 0 && text[n - 1] == '\n') {
    // Drops one trailing newline, which printf-style callers may write out of habit.
    text[n - 1] = '\0';
  }
  source.processMessage(message.release());
}

}  // namespace

void BasicLog::LogfLines::operator()(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  logfText(level_, file_, function_, format, args);
  va_end(args);
}

// Level, rate limit and refusal counts come from "basiclib", although the lines themselves go out
// on "other": changing the level of "other" does not silence them.
bool logger_wouldSend(qvl_loglevel level, const char* file, int line) {
  return basiclibSource().would_send(level, file, line);
}

void logger_log(qvl_loglevel level, const char* file, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logfText(level, file, function, format, args);
  va_end(args);
}

void invokeAssertFailure(const char* file, unsigned line, const char* text) {
  // Loaded once, so a hook replaced by another thread between test and call does no harm. After
  // setAssertFailure(nullptr) failures are ignored and the caller carries on.
  if (assert_failure_hook hook = assertHook.load()) hook(file, line, text);
}

void setAssertFailure(assert_failure_hook hook) {
  assertHook.store(hook);
}

void defaultAssertFailure(const char* file, unsigned line, const char* text) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "assert error, %s line %d, \"%s\"", file ? file : "<filename unknown>",
                static_cast<int>(line), text ? text : "<no message>");
  // Standard error comes first because the log line may still be refused by level or rate limit,
  // or because this thread is emitting.
  std::fprintf(stderr, "%s\n", buf);
  BasicLog::log_internal_error(basiclibSource(), __FILE__, __LINE__, __func__, buf);
  std::abort();
}
