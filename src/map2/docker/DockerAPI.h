// A small client of the Docker engine's HTTP API over its unix socket, one
// blocking request at a time, and the records built from the engine's and
// Kubernetes' JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "map2/Curler.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class DockerAPI : public Curler {
 public:
  explicit DockerAPI(const std::string& socketPath);
  ~DockerAPI() override;

  // The array is null unless the engine answered 200 with an array.
  std::pair<int, std::unique_ptr<JsonArray>> listContainers(std::string_view filter);
  std::pair<int, JsonHash> getContainer(const std::string& id);
  // A container that only holds a network namespace: it sleeps, has no
  // network of its own and goes away when it stops.
  std::pair<int, JsonHash> createContainer(const std::string& name);
  int startContainer(const std::string& id);
  const std::string& getURL() const { return url; }

  // Names and ids that may go into a request path: what the engine itself
  // accepts as a container name. Others are refused with 400 unsent.
  static bool isSafeName(std::string_view name);
  // The body of a create request for the image.
  static std::string createBody(const std::string& image);

 private:
  // Runs the request for `path` (after the version) and answers its status.
  int run(const std::string& path, JsonHash& request);
  bool refuse(const std::string& name, const std::string& path);

  std::string socketPath;
  std::string url;
};

struct DockerNetwork {
  DockerNetwork() = default;
  DockerNetwork(const std::string& networkName, const JsonNode* node);
  bool operator==(const DockerNetwork& o) const { return name == o.name && ip == o.ip && mac == o.mac; }
  bool operator!=(const DockerNetwork& o) const { return !(*this == o); }

  std::string name;
  IPAddress ip;
  MACAddress mac;
};

struct DockerContainer {
  DockerContainer() = default;
  explicit DockerContainer(const JsonHash* json);
  // Creation time and published ports take no part.
  bool operator==(const DockerContainer& o) const;
  bool operator!=(const DockerContainer& o) const { return !(*this == o); }
  // The first network by name with an IPv4 address, else the first one.
  const DockerNetwork* getContainerNetwork() const;

  std::string id;
  int64_t created = 0;
  std::vector<std::string> names;
  bool running = true;
  std::string image;
  std::map<std::string, DockerNetwork> networks;
  std::map<std::string, std::string> labels;
  std::map<PortForward::Source, uint16_t> portForwards;
};

struct Pod {
  Pod() = default;
  // A running pod asks kubectl for its service's node ports.
  explicit Pod(const JsonHash* json);
  // Start time and node ports take no part.
  bool operator==(const Pod& o) const;
  bool operator!=(const Pod& o) const { return !(*this == o); }

  // Reads the node ports of a service description (kubectl's output).
  void addServicePorts(const std::string& serviceJson);

  std::string id;
  int64_t created = 0;
  std::string name;
  bool running = true;
  std::string image;
  std::vector<IPAddress> ips;
  std::map<std::string, std::string> labels;
  std::map<PortForward::Source, uint16_t> portForwards;
};

namespace docker_detail {
BasicLog::Source* logsrc();
}
