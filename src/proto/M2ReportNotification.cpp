/*
 * Packs a report as base64 inside JSON params and unpacks it on the receiving side. The method
 * name, not the data, decides which envelope member is parsed into, so both sides must agree on
 * it. Each rejection goes through refuse, which counts it, logs the reason and yields null.
 */
#include "proto/M2ReportNotification.h"

#include <atomic>
#include <cstdint>
#include <sstream>
#include <vector>

#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

std::atomic<uint64_t> refusedCount{0};

const std::shared_ptr<BasicLog::Source>& logSource() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src;
}

std::unique_ptr<M2MessagePB> refuse(const char* why, const std::string& method) {
  ++refusedCount;
  QVL_LOG(logSource().get(), QVL_LOGLEVEL_ERROR, "report notification dropped")
      .add("method", method)
      .add("reason", why);
  return nullptr;
}

}  // namespace

std::string M2ReportNotification::params(const google::protobuf::MessageLite& msg) {
  // Serialised bytes are binary, which JSON text cannot carry directly, hence the base64. A
  // message with nothing set serialises to no bytes, and receive refuses the empty text that
  // results.
  const std::string wire = msg.SerializeAsString();
  std::ostringstream data;
  CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), data);
  JsonHash params;
  params.add("data", data.str());
  return params.toString();
}

std::unique_ptr<M2MessagePB> M2ReportNotification::receive(const std::string& method, const JsonNode* params,
                                                           uint64_t id) {
  auto envelope = std::make_unique<M2MessagePB>();
  // Points into the envelope, which keeps ownership. The mutable call also selects the member, so
  // the parse below fills the envelope in place.
  google::protobuf::MessageLite* report;
  if (method == "sa_stats") {
    report = envelope->mutable_sa_stats();
  } else if (method == "overlay_flows") {
    report = envelope->mutable_overlay_flows();
  } else if (method == "velomar_event") {
    report = envelope->mutable_velomar_event();
  } else {
    return refuse("unknown method", method);
  }
  if (params == nullptr || params->getType() != 0) return refuse("no params", method);
  const JsonNode* data = params->get("data");
  if (data == nullptr || data->getType() != 1) return refuse("no data", method);
  const std::string text = data->getValue();
  if (text.empty()) return refuse("empty data", method);
  std::vector<unsigned char> raw;
  if (CryptoUtils::qvl_base64Decode(text.data(), text.size(), raw) == 0)
    return refuse("data is not base64", method);
  // ParseFromArray takes its size as an int, so the bound is checked before the cast.
  if (raw.size() > static_cast<size_t>(INT32_MAX) ||
      !report->ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
    return refuse("data does not parse", method);
  }
  envelope->set_id(id);
  return envelope;
}

uint64_t M2ReportNotification::refused() {
  return refusedCount.load();
}
