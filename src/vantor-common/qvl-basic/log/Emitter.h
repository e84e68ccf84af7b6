// Output side of the logger: an emitter turns one finished message into one
// line and writes it. Emitters run only under the LogInput mutex, one
// message at a time, so they need no lock of their own.
#pragma once

#include <cstdio>
#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace BasicLog {

// "[WARNING 2024-05-01 10:00:00.123456]": full level name, local time with microseconds.
void standard_format_headers(std::string& out, const MessageHeaders& headers);
// "[WARNING]"
void levelonly_format_headers(std::string& out, const MessageHeaders& headers);
// {"level":..,"ticks":..,"time":..}
void json_format_headers(std::string& out, const MessageHeaders& headers);
void null_format_headers(std::string& out, const MessageHeaders& headers);
// "text: key=value key=value", written as they are.
void standard_format_content(std::string& out, const MessageContent& content);
// {"msg":..,"params":[{name:value},..]}
void json_format_content(std::string& out, const MessageContent& content);
void null_format_content(std::string& out, const MessageContent& content);
// Control bytes become blanks and bytes 0x7F and above '?'; the length stays.
std::string& logging_escape(std::string& s);

class Emitter {
 public:
  Emitter() = default;
  virtual ~Emitter() = default;
  virtual void formatHeaders(std::string& out, const MessageHeaders& headers) const {
    standard_format_headers(out, headers);
  }
  virtual void formatContent(std::string& out, const MessageContent& content) const {
    standard_format_content(out, content);
  }
  virtual void processMessage(const LogMessage& message);
  virtual void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) = 0;

  // "stdout", "stderr" or "syslog" (identity "quarvel" when ident is null); null otherwise.
  static Emitter* make_emitter(const char* name, const char* ident);
};

class FileEmitter : public Emitter {
 public:
  // Writes to an open stream it does not own; noFlush skips the flush after each line.
  FileEmitter(FILE* stream, bool noFlush) : stream_(stream), noFlush_(noFlush) {}
  void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) override;

 private:
  FILE* stream_;
  bool noFlush_;
};

// Where syslog lines go; tests install their own, as no syslog daemon runs there.
class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  virtual void open(const char* ident, int option, int facility) = 0;
  virtual void write(int priority, const char* line) = 0;
  virtual void close() = 0;
};
// Installs a sink for emitters made afterwards; null restores the system log.
void set_syslog_sink(SyslogSink* sink);

class SyslogEmitter : public Emitter {
 public:
  explicit SyslogEmitter(const char* ident);
  ~SyslogEmitter() override;
  void formatHeaders(std::string& out, const MessageHeaders& headers) const override {
    levelonly_format_headers(out, headers);
  }
  void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) override;

 private:
  std::string ident_;  // the system keeps a pointer to it while the log is open
  SyslogSink* sink_;
};

}  // namespace BasicLog
