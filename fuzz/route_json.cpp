// Routes read from outside JSON: never an exception, a valid target is kept
// normalized, and the JSON the route writes reads back as the same route,
// also when it is handed over as unparsed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/RawJson.h"
#include "vantor-common/qvl-basic/net/Route.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (node == nullptr) return 0;

  Route r(node.get());
  RawJson raw(text);
  require(Route(&raw) == r);
  (void)r.isValid();
  (void)r.toString();

  if (!r.getTarget().isValid()) return 0;
  require(r.getTarget() == r.getTarget().normalized());
  std::unique_ptr<JsonNode> written(JsonUtil::parse(r.toJson()));
  require(written != nullptr);
  require(Route(written.get()) == r);
  std::unique_ptr<JsonHash> asJson(r.asJson());
  require(Route(asJson.get()) == r);
  return 0;
}
