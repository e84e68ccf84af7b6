// Feeds outside JSON lines to the agent service as device-state messages.
// Lines alternate between a connection with a session and one without.
// After each: the set and the report hold only states that are objects with
// a "timestamp", error records carry their fixed keys (no empty
// "error_text"), a state that a message also removes is gone, and error
// records stay until a report went out, then are gone.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/service/HipService.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

class Link : public M2::ClientLink {
 public:
  bool isDeviceManaged() const override { return false; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  bool subscribe(const std::string&, const std::string&) override { return false; }
  bool hasSession() const override { return session; }
  void setConnectionError() override {}
  bool publish(const std::string&, std::unique_ptr<JsonHash> data) override {
    last = std::move(data);
    return session;
  }
  bool session = false;
  std::unique_ptr<JsonHash> last;
};

void checkStates(const JsonHash* states) {
  if (states == nullptr) std::abort();
  for (const auto& [name, node] : states->getMap()) {
    const JsonHash* state = node->asObject();
    if (state == nullptr || state->get("timestamp") == nullptr || state->get("timestamp")->getType() != 1)
      std::abort();
  }
}

void checkReport(const JsonHash& report) {
  const JsonHash* status = report.getObjectValue("vantor_status");
  if (status == nullptr) std::abort();
  checkStates(status->getObjectValue("states"));
  const JsonArray* errors = status->getArrayValue("error_msg");
  if (errors == nullptr) std::abort();
  for (unsigned i = 0; i < errors->size(); ++i) {
    const JsonHash* record = (*errors)[i]->asObject();
    if (record == nullptr) std::abort();
    for (const char* key : {"error_level", "msg", "timestamp", "state"}) {
      if (record->get(key) == nullptr) std::abort();
    }
    if (record->contains("error_text") && record->getStringValue("error_text").empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static Link link;
  M2::setClientLink(&link);
  std::unique_ptr<HipService> service = HipService::makeEdition("");
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  bool session = false;
  while (std::getline(in, line)) {
    link.session = session;
    session = !session;
    link.last.reset();
    JsonMessage message(line);
    const size_t errorsBefore = service->pendingErrorStates();
    const std::string removed = message.getStringValue("remove_state_name");
    service->sendVantorStates(&message);
    if (link.last == nullptr) std::abort();  // every message causes a report
    checkReport(*link.last);
    const std::unique_ptr<JsonHash> states = service->copyStates();
    checkStates(states.get());
    if (!removed.empty() && states->contains(removed)) std::abort();
    if (link.session && service->pendingErrorStates() != 0) std::abort();
    if (!link.session && service->pendingErrorStates() < errorsBefore) std::abort();
  }
  M2::setClientLink(nullptr);
  return 0;
}
