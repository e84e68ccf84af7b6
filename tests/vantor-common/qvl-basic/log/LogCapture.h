// Test emitter that keeps every line it is given.
#pragma once

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/log/Emitter.h"

struct CapturedLine {
  qvl_loglevel level;
  std::string header;
  std::string content;
  std::string source;
};

class CaptureEmitter : public BasicLog::Emitter {
 public:
  explicit CaptureEmitter(std::vector<CapturedLine>& lines) : lines_(lines) {}
  void processMessage(const BasicLog::LogMessage& m) override {
    source_ = m.headers().sourceName();
    Emitter::processMessage(m);
  }
  void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) override {
    lines_.push_back({level, header, content, source_});
  }

 private:
  std::vector<CapturedLine>& lines_;
  std::string source_;
};
