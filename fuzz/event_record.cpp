// Event records from outside bytes: as an event message, and as the flow a
// policy record is built from. Whatever parses renders as JSON, and as a
// CSV line that a quote-aware reader splits into exactly the 29 columns.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "map2/feature/VLEvent.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

namespace {

size_t quotedFieldCount(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  size_t fields = 1;
  bool quoted = false;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && line[i + 1] == '"') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      ++fields;
    } else if ((c == '\n' || c == '\r') && !quoted) {
      std::abort();  // a line end outside quotes splits the record
    }
  }
  if (quoted) std::abort();
  return fields;
}

void render(const VLEvent::Event& record) {
  std::ostringstream line;
  record.toCSV(7, line);
  if (quotedFieldCount(line.str()) != 29) std::abort();
  delete record.asJson();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto* message = new VelomarEvent;
  if (message->ParseFromString(bytes)) {
    const VLEvent::Event record(message);
    render(record);
    VLEvent::Event copy(record);
    copy.set(VLEvent::misc, bytes).set(VLEvent::src_ip, bytes).set(VLEvent::src_mac, bytes);
    render(copy);
  } else {
    delete message;
  }
  OverlayFlow flow;
  if (flow.ParseFromString(bytes)) render(VLEvent::PolicyEvent(flow, VelomarEvent_Severity_info));
  return 0;
}
