// Test emitter that keeps every line it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/log/Emitter.h"

struct CapturedLine {
  qvl_loglevel level;
  std::string header;
  std::string content;
  std::string source;
  std::string function;  // the name the statement logged under
};

class CaptureEmitter : public BasicLog::Emitter {
 public:
  // With a guard, lines are added under it, so a test may read them (under
  // it too) while other threads still log.
  explicit CaptureEmitter(std::vector<CapturedLine>& lines, std::mutex* guard = nullptr)
      : lines_(lines), guard_(guard) {}
  void processMessage(const BasicLog::LogMessage& m) override {
    source_ = m.headers().sourceName();
    function_ = m.headers().function() ? m.headers().function() : "";
    Emitter::processMessage(m);
  }
  void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) override {
    std::unique_lock<std::mutex> lock;
    if (guard_ != nullptr) lock = std::unique_lock<std::mutex>(*guard_);
    lines_.push_back({level, header, content, source_, function_});
  }

 private:
  std::vector<CapturedLine>& lines_;
  std::mutex* guard_;
  std::string source_;
  std::string function_;
};

class DiscardEmitter : public BasicLog::Emitter {
 public:
  void send_one_line(qvl_loglevel, const std::string&, const std::string&) override {}
};

// Captures the process logger's lines for one scope; afterwards lines are
// discarded, so no later test writes into a vector that is gone.
class GlobalCapture {
 public:
  // Lines held from before any emitter existed are flushed into the new one
  // at once; they belong to earlier tests, so they are dropped.
  GlobalCapture() {
    BasicLog::set_emitter(new CaptureEmitter(lines, guard_.get()));
    std::lock_guard<std::mutex> lock(*guard_);
    lines.clear();
  }
  ~GlobalCapture() { BasicLog::set_emitter(new DiscardEmitter); }
  // The lines so far, for a test reading while other threads still log;
  // `lines` itself is read once those threads are done.
  std::vector<CapturedLine> snapshot() {
    std::lock_guard<std::mutex> lock(*guard_);
    return lines;
  }
  // Forgets the lines so far, also while other threads log.
  void clear() {
    std::lock_guard<std::mutex> lock(*guard_);
    lines.clear();
  }
  std::vector<CapturedLine> lines;

 private:
  // On the heap: captures live on test stacks, and ThreadSanitizer would
  // take a later mutex at the same stack address for this one and report
  // a lock-order cycle between unrelated locks.
  std::unique_ptr<std::mutex> guard_ = std::make_unique<std::mutex>();
};
