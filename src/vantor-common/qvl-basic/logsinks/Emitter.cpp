/*
 * Formats log messages and writes them to a stdio stream or to syslog. processMessage builds the
 * header and content through the virtual format methods and hands both to send_one_line, where
 * each emitter here joins them, escapes the line and writes it. Syslog output goes through a
 * replaceable sink that an emitter picks up when it is constructed.
 */
#include "vantor-common/qvl-basic/log/Emitter.h"

#include <syslog.h>

#include <atomic>
#include <cstring>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace BasicLog {
namespace {

class SystemSyslog final : public SyslogSink {
 public:
  void open(const char* ident, int option, int facility) override { openlog(ident, option, facility); }
  // The fixed "%s" keeps percent signs in a message from being read as format directives.
  void write(int priority, const char* line) override { syslog(priority, "%s", line); }
  void close() override { closelog(); }
};

SystemSyslog systemSyslog;
std::atomic<SyslogSink*> syslogSink{&systemSyslog};

std::string localTimeText(int64_t timestamp) {
  std::string text;
  standard_timestamp(text, gmt_to_local(timestamp), true, ' ');
  return text;
}

}  // namespace

void standard_format_headers(std::string& out, const MessageHeaders& headers) {
  out = "[";
  out += loglevel_fullname(headers.loglevel());
  out += ' ';
  out += localTimeText(headers.timestamp());
  out += ']';
}

void levelonly_format_headers(std::string& out, const MessageHeaders& headers) {
  out = "[";
  out += loglevel_fullname(headers.loglevel());
  out += ']';
}

void json_format_headers(std::string& out, const MessageHeaders& headers) {
  JsonHash h;
  h.add("level", loglevel_fullname(headers.loglevel()));
  // This is the timestamp after the shift to local time, the same value the time text is made
  // from, not UTC.
  h.add("ticks", static_cast<long>(gmt_to_local(headers.timestamp())));
  h.add("time", localTimeText(headers.timestamp()));
  out = h.toString();
}

void null_format_headers(std::string& out, const MessageHeaders&) {
  out.clear();
}

void standard_format_content(std::string& out, const MessageContent& content) {
  out = content.text();
  if (content.paramCount() == 0) return;
  out += ':';
  for (const auto& [name, value] : content.params()) {
    out += ' ';
    // A null name prints as nothing, leaving "=value".
    out += name ? name : "";
    out += '=';
    out += value;
  }
}

void json_format_content(std::string& out, const MessageContent& content) {
  JsonHash h;
  h.add("msg", content.text());
  if (content.paramCount() > 0) {
    auto* params = new JsonArray;
    for (const auto& [name, value] : content.params()) {
      auto* one = new JsonHash;
      one->add(name ? name : "", value);
      params->push_back(one);
    }
    h.add("params", params);
  }
  out = h.toString();
}

void null_format_content(std::string& out, const MessageContent&) {
  out.clear();
}

std::string& logging_escape(std::string& s) {
  for (char& c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20)
      c = ' ';
    else if (b >= 0x7f)
      c = '?';
  }
  return s;
}

// Header and content are passed on unescaped, so every send_one_line must do the escaping itself.
void Emitter::processMessage(const LogMessage& message) {
  std::string header, content;
  formatHeaders(header, message.headers());
  formatContent(content, message.body());
  send_one_line(message.headers().loglevel(), header, content);
}

// The caller owns the emitter returned.
Emitter* Emitter::make_emitter(const char* name, const char* ident) {
  if (!name) return nullptr;
  if (std::strcmp(name, "stdout") == 0) return new FileEmitter(stdout, false);
  // The C library does not fully buffer stderr, so the explicit flush is skipped for it.
  if (std::strcmp(name, "stderr") == 0) return new FileEmitter(stderr, true);
  if (std::strcmp(name, "syslog") == 0) return new SyslogEmitter(ident ? ident : "quarvel");
  return nullptr;
}

void FileEmitter::send_one_line(qvl_loglevel, const std::string& header, const std::string& content) {
  std::string line = header + " " + content;
  // Escaping comes before the line end is added, as it would turn that into a blank too.
  logging_escape(line);
  std::fprintf(stream_, "%s\n", line.c_str());
  if (!noFlush_) std::fflush(stream_);
}

// Emitters keep the raw pointer and call close on it when destroyed, so a sink must outlive those
// made with it.
void set_syslog_sink(SyslogSink* sink) {
  syslogSink.store(sink ? sink : &systemSyslog);
}

// The sink is loaded once, so open, write and close reach the same one even if another is
// installed meanwhile. The name is copied first because open gets a pointer into that copy.
SyslogEmitter::SyslogEmitter(const char* ident)
    : ident_(ident ? ident : "quarvel"), sink_(syslogSink.load()) {
  sink_->open(ident_.c_str(), 0, LOG_USER);
}

SyslogEmitter::~SyslogEmitter() {
  sink_->close();
}

void SyslogEmitter::send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) {
  // A null level is not in the level table and would be reported as invalid; INFO gives priority
  // 6.
  if (level == QVL_LOGLEVEL_DEFAULT) level = QVL_LOGLEVEL_INFO;
  std::string line = header + " " + content;
  logging_escape(line);
  sink_->write(loglevel_to_syslog(level), line.c_str());
}

}  // namespace BasicLog
