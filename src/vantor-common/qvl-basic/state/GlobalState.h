// A process-wide table of named state values (keys in lower case, kept in
// byte order) that any component may set, and a text report of it written
// to a file ("key=value" lines) through a temporary file and a rename.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/threads/WakeupEvent.h"

class GlobalState {
 public:
  static GlobalState* getInstance();

  void push(const std::string& key, long value) { set(key, std::to_string(value)); }
  void push(const std::string& key, int value) { set(key, std::to_string(value)); }
  void push(const std::string& key, double value);
  void push(const std::string& key, const char* value) { set(key, value ? value : ""); }
  void push(const std::string& key, const std::string& value) { set(key, value); }
  void push_flag(const std::string& key, bool value) { set(key, value ? "true" : "false"); }

  bool fetch(const std::string& key, std::string& value);
  void clear(const std::string& key);
  // Every key that begins with the prefix; an empty prefix clears all.
  void clear_all(const std::string& prefix);
  // False when the report could not be written (the old one stays).
  bool write_to_file(const std::string& path);

  // The writer rewrites the report at `path` every 2 s until stopped; a
  // start while it runs stops it first. The stop returns once the writer has
  // ended, so nothing it uses may be torn down before.
  void start_thread(const std::string& path) EXCLUDES(writerMutex_);
  void stop_thread() EXCLUDES(writerMutex_);

  static std::string downcase(std::string key);

 private:
  GlobalState();
  void set(const std::string& key, const std::string& value);
  void stopWriterLocked() REQUIRES(writerMutex_);
  void writerMain(const std::string& path);

  qvl::Mutex mutex_;
  std::map<std::string, std::string> values_ GUARDED_BY(mutex_);  // by the bytes of the key
  const int64_t started_;
  // Held across a start or a stop, the join included; the writer never takes it.
  qvl::Mutex writerMutex_ ACQUIRED_BEFORE(mutex_);
  std::thread writer_ GUARDED_BY(writerMutex_);
  std::atomic<bool> writerStop_{false};
  WakeupEvent writerWake_;  // cuts the writer's wait short at a stop
};

extern "C" {
int globalstate_start(const char* path);
int globalstate_stop();
void globalstate_push(const char* key, const char* value);
void globalstate_push_int(const char* key, int value);
void globalstate_push_double(const char* key, double value);
void globalstate_push_flag(const char* key, int flag);
void globalstate_clear(const char* key);
void globalstate_clearall(const char* prefix);
int globalstate_write_report(const char* path);
}
void globalstate_push_bool(const char* key, bool value);
void globalstate_push_string(const char* key, const std::string& value);
bool globalstate_fetch(std::string& value, const char* key);
