// Builds container and pod records from arbitrary JSON (the first byte picks
// a container, a pod, or a pod's service description): nothing stops the
// parse, the records equal their copies, and every port forward kept is one
// the records promise (tcp or udp from a valid address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "map2/docker/DockerAPI.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkForwards(const std::map<PortForward::Source, uint16_t>& forwards) {
  for (const auto& [source, inside] : forwards) {
    require(source.proto == "tcp" || source.proto == "udp");
    require(source.ip.isValid());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  JsonHash json;
  JsonUtil::parse(text, json);
  switch (data[0] % 3) {
    case 0: {
      const DockerContainer container(&json);
      const DockerContainer copy = container;
      require(copy == container);
      checkForwards(container.portForwards);
      const DockerNetwork* network = container.getContainerNetwork();
      require((network == nullptr) == container.networks.empty());
      for (const std::string& name : container.names)
        require(name.empty() || name.front() != '/' || name.size() > 1);
      break;
    }
    case 1: {
      // A pod that is not running asks no command for its service.
      if (JsonHash* status = json.getObjectValue("status")) status->add("phase", "Pending");
      const Pod pod(&json);
      require(pod == Pod(pod));
      require(pod.portForwards.empty());
      break;
    }
    default: {
      Pod pod;
      pod.ips.emplace_back("10.42.0.7");
      pod.addServicePorts(text);
      checkForwards(pod.portForwards);
      for (const auto& [source, inside] : pod.portForwards)
        require(source.ip == IPAddress("0.0.0.0") && source.port > 0);
      break;
    }
  }
  return 0;
}
