// Writes one-line messages into a named pipe that another process reads,
// keeping the lines it could not deliver when asked to. The shell sends its
// privileged requests this way into the agent's "vnm2-fifo".
//
//   BufferedFifoWriter writer(DeviceUtils::getRunPath("vnm2-fifo"));
//   writer.sendMessage(line, true);   // kept while nobody reads the pipe
//   writer.flush();                   // later: the kept lines, oldest first
//
// Every operation holds the object's mutex for its whole length, including
// the wait of up to about 10 s for a reader that stopped reading.
#pragma once

#include <list>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class BufferedFifoWriter {
 public:
  explicit BufferedFifoWriter(const std::string& path);
  // Closes the pipe; lines still pending are discarded.
  virtual ~BufferedFifoWriter();
  BufferedFifoWriter(const BufferedFifoWriter&) = delete;
  BufferedFifoWriter& operator=(const BufferedFifoWriter&) = delete;

  // Writes the line (after any pending ones) when a reader has the pipe
  // open; otherwise keeps it when `buffer`, else drops it. Never fails
  // towards the caller.
  void sendMessage(const std::string& line, bool buffer) EXCLUDES(mutex_);
  // Writes the pending lines when a reader has the pipe open.
  void flush() EXCLUDES(mutex_);
  void hello(const std::string& source);

  // Lines waiting for a reader, oldest first.
  std::list<std::string> pending() EXCLUDES(mutex_);

 private:
  void openIfNeeded() REQUIRES(mutex_);
  // Whether the whole line went; `written` counts the bytes that did, which
  // the reader already has and which are not kept again.
  bool doWrite(const std::string& line, size_t& written) REQUIRES(mutex_);
  void doFlush() REQUIRES(mutex_);
  void closeFd() REQUIRES(mutex_);

  const std::string path_;
  std::list<std::string> pending_ GUARDED_BY(mutex_);
  int fd_ GUARDED_BY(mutex_) = -1;
  qvl::Mutex mutex_;
};
