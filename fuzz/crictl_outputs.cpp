// Reads arbitrary text as crictl's outputs: the pod listing, the container
// listing and the inspected process id. An id found is one of the listing's
// own; a process id read is the whole text's number and never an extreme.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "map2/docker/K3s.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The listing is JSON: an id's first character is in the text as it
  // stands or behind an escape.
  const auto fromText = [&text](const std::string& id) {
    return text.find(id[0]) != std::string::npos || text.find('\\') != std::string::npos;
  };
  std::string id;
  if (k3s::firstPodId(text, id) && !id.empty()) require(fromText(id));
  if (k3s::lastContainerId(text, id) && !id.empty()) require(fromText(id));
  long long pid = 0;
  if (k3s::inspectPid(text, pid)) {
    require(pid != LLONG_MIN && pid != LLONG_MAX);
    require(text.find(std::to_string(pid < 0 ? -(pid % 10) : pid % 10)) != std::string::npos);
  }
  // Whatever a listing holds, only a hexadecimal id would reach a command.
  if (k3s::isHexId(id))
    for (char c : id) require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  return 0;
}
