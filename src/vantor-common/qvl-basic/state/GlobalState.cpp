/*
 * Keeps named text values in one map and writes them out as a report, on request or from a
 * background writer thread. The free functions that take a key drop null and empty ones and pass
 * the rest to the single instance, where every push ends in set, which lowers the key and stores
 * under mutex_. The writer thread takes mutex_ through write_to_file but not writerMutex_, so a
 * stop can hold the latter while it joins.
 */
#include "vantor-common/qvl-basic/state/GlobalState.h"

#include <cstdio>
#include <sstream>
#include <system_error>

#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

BasicLog::Source& globalStateLog() {
  static auto source = BasicLog::make_logsource_instance("basiclib");
  return *source;
}

// Also keeps an empty prefix away from clear_all, where it would match every key and empty the
// table.
bool usable(const char* key) {
  return key && *key;
}

}  // namespace

GlobalState::GlobalState() : started_(current_time_usec1970()) {
  // No lock is needed, as no other thread can reach the object yet; the key skips downcase, so it
  // must be spelled in lower case here.
  values_["uptime.started"] = std::to_string(started_ / 1'000'000);
}

GlobalState* GlobalState::getInstance() {
  // Never deleted, so the writer and late callers still find it while the process exits.
  static GlobalState* instance = new GlobalState;
  return instance;
}

std::string GlobalState::downcase(std::string key) {
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void GlobalState::push(const std::string& key, double value) {
  std::ostringstream os;
  // The default stream format keeps six significant digits: 1234567.0 is stored as 1.23457e+06.
  os << value;
  set(key, os.str());
}

void GlobalState::set(const std::string& key, const std::string& value) {
  qvl::ScopedLock lock(mutex_);
  values_[downcase(key)] = value;
}

bool GlobalState::fetch(const std::string& key, std::string& value) {
  qvl::ScopedLock lock(mutex_);
  auto it = values_.find(downcase(key));
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

void GlobalState::clear(const std::string& key) {
  qvl::ScopedLock lock(mutex_);
  values_.erase(downcase(key));
}

void GlobalState::clear_all(const std::string& rawPrefix) {
  const std::string prefix = downcase(rawPrefix);
  qvl::ScopedLock lock(mutex_);
  // Keys are sorted, so those with the prefix form one run that starts here, and the loop can stop
  // at the first mismatch.
  auto it = values_.lower_bound(prefix);
  while (it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = values_.erase(it);
}

bool GlobalState::write_to_file(const std::string& path) {
  const int64_t now = current_time_usec1970();
  // Both pushes lock mutex_ themselves, so they must come before the block below that holds it.
  // The division drops fractions: 2,500,000 microseconds of uptime give 2.
  push("uptime.seconds", static_cast<long>((now - started_) / 1'000'000));
  push("uptime.now", static_cast<long>(now / 1'000'000));

  std::string tmp;
  FILE* f = FileUtils::makeUniqueFile(path, tmp, 0644);
  if (!f) return false;
  std::string text;
  {
    // Only the text is built under the lock; the file is written after it, so slow storage does
    // not hold up other threads that set values.
    qvl::ScopedLock lock(mutex_);
    for (const auto& [k, v] : values_) text += k + "=" + v + "\n";
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closed on its own line so that a short write still closes the file; buffered data may also
  // fail only at this point.
  const bool closed = std::fclose(f) == 0;
  // Readers see the old report or the new one, never a partial one.
  if (!written || !closed || !FileUtils::moveFile(tmp, path, true).is_success()) {
    FileUtils::removeFile(tmp);
    QVL_LOG(&globalStateLog(), QVL_LOGLEVEL_ERROR, "global state report not written").add("path", path);
    return false;
  }
  return true;
}

void GlobalState::start_thread(const std::string& path) {
  qvl::ScopedLock lock(writerMutex_);
  // Assigning to a std::thread that is still joinable would end the process, so the old writer is
  // joined first.
  stopWriterLocked();
  // Reset only after the old writer is gone, or it could miss its stop; the drain keeps a leftover
  // wake-up from cutting the new writer's first wait short.
  writerStop_ = false;
  writerWake_.drain();
  try {
    writer_ = std::thread([this, path] { writerMain(path); });
  } catch (const std::system_error&) {
    // No thread: the report is then written only when asked for.
  }
}

void GlobalState::stop_thread() {
  qvl::ScopedLock lock(writerMutex_);
  stopWriterLocked();
}

void GlobalState::stopWriterLocked() {
  if (!writer_.joinable()) return;
  // The flag is set before the wake-up, so the woken writer sees it and leaves its loop.
  writerStop_ = true;
  writerWake_.notify();
  writer_.join();
}

void GlobalState::writerMain(const std::string& path) {
  thread_setname("globalstate");
  while (!writerStop_) {
    // The first report is written at once, and a failed one is tried again on the next pass. A
    // stop during the wait ends the loop without a last report.
    write_to_file(path);
    writerWake_.waitUntil(qvl::currentClock().monotonicTicks() + 2'000'000);
  }
}

int globalstate_start(const char* path) {
  GlobalState::getInstance()->start_thread(path);
  return 1;
}

int globalstate_stop() {
  GlobalState::getInstance()->stop_thread();
  return 1;
}

void globalstate_push(const char* key, const char* value) {
  // Picks the const char* overload, which stores an empty string for a null value.
  if (usable(key)) GlobalState::getInstance()->push(key, value);
}

void globalstate_push_int(const char* key, int value) {
  if (usable(key)) GlobalState::getInstance()->push(key, value);
}

void globalstate_push_double(const char* key, double value) {
  if (usable(key)) GlobalState::getInstance()->push(key, value);
}

void globalstate_push_flag(const char* key, int flag) {
  if (usable(key)) GlobalState::getInstance()->push_flag(key, flag != 0);
}

void globalstate_push_bool(const char* key, bool value) {
  if (usable(key)) GlobalState::getInstance()->push_flag(key, value);
}

void globalstate_push_string(const char* key, const std::string& value) {
  if (usable(key)) GlobalState::getInstance()->push(key, value);
}

void globalstate_clear(const char* key) {
  if (usable(key)) GlobalState::getInstance()->clear(key);
}

void globalstate_clearall(const char* prefix) {
  if (usable(prefix)) GlobalState::getInstance()->clear_all(prefix);
}

bool globalstate_fetch(std::string& value, const char* key) {
  // A miss leaves fetch's output untouched, so clearing first keeps the caller's old text from
  // passing for a result.
  value.clear();
  return usable(key) && GlobalState::getInstance()->fetch(key, value);
}

int globalstate_write_report(const char* path) {
  if (!usable(path)) return 0;
  GlobalState::getInstance()->write_to_file(path);
  return 1;
}
