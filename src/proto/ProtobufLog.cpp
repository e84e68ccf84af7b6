// The protobuf runtime writes its complaints (a `string` field that is not
// UTF-8 while serialising, for one) to standard error by default; standard
// error belongs to the command line, so they go to the process logger.
#include <google/protobuf/stubs/logging.h>

#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

qvl_loglevel levelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return QVL_LOGLEVEL_INFO;
    case google::protobuf::LOGLEVEL_WARNING:
      return QVL_LOGLEVEL_WARN;
    default:
      return QVL_LOGLEVEL_ERROR;
  }
}

// "String field 'TStat.iface' contains invalid UTF-8 data when serializing
// ...": the dotted field name, or empty for any other message.
std::string fieldName(const std::string& text) {
  static const std::string kLead = "String field '";
  if (text.compare(0, kLead.size(), kLead) != 0) return {};
  size_t close = text.find('\'', kLead.size());
  if (close == std::string::npos) return {};
  return text.substr(kLead.size(), close - kLead.size());
}

void toProcessLogger(google::protobuf::LogLevel level, const char* filename, int line,
                     const std::string& message) {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  const qvl_loglevel ours = levelOf(level);
  if (!src->would_send(ours, filename, line)) return;
  BasicLog::LogMessageBuilder builder(src.get(), ours, "protobuf", __FILE__, __func__);
  const std::string field = fieldName(message);
  if (!field.empty()) builder.add("field", field);
  builder.add("message", message);
}

[[maybe_unused]] const bool installed = [] {
  google::protobuf::SetLogHandler(&toProcessLogger);
  return true;
}();

}  // namespace
