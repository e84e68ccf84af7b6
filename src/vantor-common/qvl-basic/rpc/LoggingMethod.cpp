/*
 * Applies a request's changes in order, the global level first and then each named source, and
 * replies with the state of the whole logger as it stands afterwards. A request without usable
 * params therefore only reads. The first bad source entry sends an error and ends the walk. A rate
 * is stored as a whole number of microseconds per credit and turned back into a rate for the
 * reply, so the value reported can differ slightly from the one sent.
 */
#include "vantor-common/qvl-basic/rpc/LoggingMethod.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

JsonRpcDispatcher::Binding __jsonRpcStaticBinding_logging("logging",
                                                          [](JsonRpcMessage* m) { handleLoggingJRPC(m); });

namespace logging_method {

namespace {

constexpr int kInvalidParams = -32602;
constexpr double kMicrosPerSecond = 1000000.0;
// 2^63: the first period a signed 64-bit count cannot hold.
constexpr double kPeriodLimit = 9223372036854775808.0;

// The period of a rate, when the limiter can hold it and its credits.
std::optional<int64_t> periodOf(double rate, uint32_t initial, uint32_t burst) {
  // The fraction is cut off: a rate of 4 gives 250000, a rate of 3 gives 333333.
  const double period = std::trunc(kMicrosPerSecond / rate);
  // Checked before the cast, because converting a double outside the range of the integer type is
  // undefined. A rate of 1e-13 gives 1e19, above the limit, and is turned away.
  if (!std::isfinite(period) || period >= kPeriodLimit || period <= -kPeriodLimit) return std::nullopt;
  const auto cost = static_cast<int64_t>(period);
  if (cost > 0) {
    const uint64_t most = std::max(initial, burst);
    // Divides instead of multiplying, as the product itself could wrap. With initial 10 and burst
    // 20, most is 20 and the period may be at most 922337203685477580. The test for 0 guards the
    // division.
    if (most != 0 && static_cast<uint64_t>(cost) > std::numeric_limits<uint64_t>::max() / most)
      return std::nullopt;
  }
  return cost;
}

JsonNum* rateNumber(int64_t period) {
  char buf[64];
  // Without a format to_chars() writes the shortest text that reads back as the same double, which
  // fits well within 64 characters. A period of 333333 is shown as about 3.000003, not 3.
  auto res = std::to_chars(buf, buf + sizeof buf, kMicrosPerSecond / static_cast<double>(period));
  return new JsonNum(std::string(buf, res.ptr));
}

JsonHash* sourceState(BasicLog::Source& source) {
  auto* out = new JsonHash;
  qvl_loglevel local = source.local_log_level();
  out->add("level", local == QVL_LOGLEVEL_DEFAULT ? "<default>" : loglevel_fullname(local));
  const BasicLog::RatelimitConfig rl = source.getRatelimitConfig();
  // order_bits 0 stands for no limiter, and both ratelimit members are then left out. Otherwise
  // the array has the order parseRatelimit() reads, so a client can send it back.
  if (rl.order_bits != 0) {
    auto* arr = new JsonArray;
    arr->push_back(new JsonNum(static_cast<unsigned long>(rl.order_bits)));
    arr->push_back(rateNumber(rl.cost));
    arr->push_back(new JsonNum(static_cast<unsigned long>(rl.initial)));
    arr->push_back(new JsonNum(static_cast<unsigned long>(rl.burst)));
    out->add("ratelimit", arr);
    const BasicLog::RatelimitStats stats = source.getRatelimitStats();
    auto* st = new JsonHash;
    std::string created;
    standard_timestamp_from_monotonic(created, stats.created, false, 'T');
    st->add("created_at", created);
    st->add("buckets_total", stats.buckets_total);
    st->add("buckets_used", stats.buckets_used);
    st->add("buckets_active", stats.buckets_active);
    out->add("ratelimit_stats", st);
  }
  const BasicLog::SourceStats counts = source.getStats();
  out->add("squelched", counts.squelched);
  out->add("ratelimited", counts.ratelimited);
  out->add("emitted", counts.emitted);
  return out;
}

std::string stateText() {
  JsonHash result;
  result.add("level", loglevel_fullname(get_default_loglevel()));
  auto* sources = new JsonHash;
  for (const std::string& name : BasicLog::logsource_instance_list()) {
    // A name that no longer finds a source is left out of the reply.
    if (auto source = BasicLog::find_logsource(name.c_str())) sources->add(name, sourceState(*source));
  }
  result.add("sources", sources);
  return result.toString();
}

// False when the request must end with an error (already sent).
bool applySource(JsonRpcMessage* message, const std::string& name, const JsonNode* entry) {
  auto source = BasicLog::find_logsource(name.c_str());
  if (!source) {
    message->replyError(kInvalidParams, "invalid source name");
    return false;
  }
  const JsonHash* settings = entry ? entry->asObject() : nullptr;
  // The name was checked first, so an unknown source is an error even without settings, while a
  // known one whose entry is not an object is passed over.
  if (!settings) return true;
  const JsonNode* level = settings->get("level");
  const JsonString* levelText = level ? level->asStringValue() : nullptr;
  if (levelText && !levelText->getStr().empty()) {
    std::string text = levelText->getStr();
    string_tolower(text);
    // Both spellings are caught before parse_loglevel(); "<default>" is the one sourceState()
    // prints, so a reported level can be sent back.
    source->set_log_level(text == "default" || text == "<default>" ? QVL_LOGLEVEL_DEFAULT
                                                                   : parse_loglevel(text.c_str()));
  }
  const JsonNode* rlNode = settings->get("ratelimit");
  const JsonArray* rl = rlNode ? rlNode->asArray() : nullptr;
  if (!rl) return true;
  BasicLog::RatelimitConfig config{};
  double rate = 0.0;
  switch (parseRatelimit(*rl, config, rate)) {
    case RatelimitRequest::kInvalid:
      // The level above has already been set and stays, although the request ends in an error.
      message->replyError(kInvalidParams, "invalid source ratelimit config");
      return false;
    case RatelimitRequest::kRemove:
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_INFO, "handleLoggingJRPC disabling ratelimit")
          .add("log_source", name);
      source->setRatelimit({0, 0, 0, 0});
      return true;
    case RatelimitRequest::kInstall:
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_INFO, "handleLoggingJRPC enabling ratelimit")
          .add("log_source", name)
          .add("order_bits", config.order_bits)
          .add("rate", rate)
          .add("initial", config.initial)
          .add("burst", config.burst);
      source->setRatelimit(config);
      return true;
  }
  return true;
}

}  // namespace

// For [10, 5, 20, 40] the rate 5 goes to its own double and values[1] stays 0; the result is
// order_bits 10, cost 200000, initial 20 and burst 40. The cost is filled in only for kInstall, so
// config is to be used with that answer alone.
RatelimitRequest parseRatelimit(const JsonArray& array, BasicLog::RatelimitConfig& config, double& rate) {
  uint32_t values[4] = {0, 0, 0, 0};
  rate = 0.0;
  size_t count = 0;
  for (const JsonNode* element : array) {
    const JsonNum* num = element ? element->asNumValue() : nullptr;
    // A fifth element stops here, before it could be written past the end of values.
    if (!num || count == 4) return RatelimitRequest::kInvalid;
    if (count == 1)
      rate = num->doubleValue();
    else
      values[count] = static_cast<uint32_t>(num->intValue());
    ++count;
  }
  config = {values[0], 0, values[2], values[3]};
  // Tested before the rate, so [0, 0, 0, 0] removes the limiter and is not refused for its zero
  // rate. A short list such as [0] is invalid.
  if (count == 0 || (count == 4 && values[0] == 0)) return RatelimitRequest::kRemove;
  if (count != 4 || rate == 0.0) return RatelimitRequest::kInvalid;
  const std::optional<int64_t> period = periodOf(rate, values[2], values[3]);
  if (!period) return RatelimitRequest::kInvalid;
  config.cost = *period;
  return RatelimitRequest::kInstall;
}

}  // namespace logging_method

void handleLoggingJRPC(JsonRpcMessage* message) {
  const JsonNode* paramsNode = message->get("params");
  const JsonHash* params = paramsNode ? paramsNode->asObject() : nullptr;
  if (params) {
    const JsonNode* level = params->get("level");
    const JsonString* levelText = level ? level->asStringValue() : nullptr;
    if (levelText && !levelText->getStr().empty()) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_NOTICE, "handleLoggingJRPC setting runtime global log level")
          .add("level", levelText->getStr());
      set_default_loglevel(parse_loglevel(levelText->getStr().c_str()));
    }
    const JsonNode* sourcesNode = params->get("sources");
    const JsonHash* sources = sourcesNode ? sourcesNode->asObject() : nullptr;
    if (sources) {
      // applySource() has already replied when it returns false, so returning here keeps a second
      // reply from being sent.
      for (const auto& [name, entry] : sources->getMap())
        if (!logging_method::applySource(message, name, entry)) return;
    }
  }
  message->replyResult(logging_method::stateText());
}
