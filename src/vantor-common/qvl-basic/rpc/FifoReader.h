// Base of a thread that reads newline-terminated text messages from a named
// pipe other processes write into. The pipe is made when missing (mode 0620,
// group "adm") and reopened after every writer has gone. Its waits go on the
// process clock. A line longer than kMaxLine is dropped whole, with a warning.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/threads/WakeupEvent.h"

class FifoReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  FifoReader(const std::string& name, const std::string& path);
  // A derived class must call shutDown() in its own destructor: the reader
  // thread calls its overrides.
  virtual ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  void run() EXCLUDES(lock);
  void shutDown() EXCLUDES(lock);

 protected:
  // Each complete line without its newline, on the reader thread.
  virtual void newMessage(const std::string& line) = 0;
  // After each second without input, on the reader thread.
  virtual void idle() {}
  // Splits bytes read from one writer into lines (NULs dropped) and hands
  // each complete one to newMessage.
  void consume(const char* data, size_t n);
  // Forgets an unfinished line: its writer has gone.
  void resetLine();

  const std::string name;
  const std::string fifoPath;
  std::atomic<bool> stop{false};
  qvl::Mutex lock;
  std::thread reader GUARDED_BY(lock);
  int fd = -1;  // the reader thread's alone
  // "named_pipe_heartbeat_interval" of the main configuration file.
  int heartbeatInterval = 10;

 private:
  void threadmain();
  bool createFifo();
  bool openFifo();
  void readFifo();
  void closeFifo();

  // Wakes the reader out of its wait at shutDown(), so that it closes the
  // descriptor itself and no other open can reuse its number meanwhile.
  WakeupEvent wake;
  std::string line_;
  bool overlong_ = false;  // the current line passed kMaxLine: skip to its end
};
