/*
 * Sends requests to the Docker engine and turns container and pod JSON into plain records. Each
 * request passes through run(), which fills in socket and URL, performs the transfer and returns
 * the HTTP status; the body is then read from the base class. Names that go into a path are
 * checked by refuse() first. The record constructors tolerate missing parts by leaving defaults,
 * and a running pod also queries kubectl to learn its port forwards.
 */
#include "map2/docker/DockerAPI.h"

#include <ctime>
#include <sstream>

#include "map2/docker/K3s.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace docker_detail {
BasicLog::Source* logsrc() {
  // Created on first use, which C++ makes thread-safe; the static shared pointer keeps the source
  // alive for the raw pointer handed out.
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}
}  // namespace docker_detail

namespace {
constexpr const char* kVersionPath = "v1.41";
constexpr long kListBodyLimit = 10485760;

// Gives callers a value to test when the member is absent; the port readers below use -1 for that.
long longOr(const JsonHash& json, const std::string& name, long fallback) {
  return json.getLongValue(name).value_or(fallback);
}

// A null object gives an empty map, and a label with a null value is kept with empty text.
std::map<std::string, std::string> labelsOf(const JsonHash* labels) {
  std::map<std::string, std::string> out;
  if (labels == nullptr) return out;
  for (const auto& [key, node] : labels->getMap())
    out[key] = node == nullptr ? std::string() : node->getValue();
  return out;
}

std::string namesText(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}
}  // namespace

DockerAPI::DockerAPI(const std::string& path) : socketPath(path) {}

DockerAPI::~DockerAPI() = default;

// Accepts 1 to 255 ASCII characters, the first a letter or digit. Since slash, question mark and
// percent sign are all excluded, a name cannot add a path segment or a query to the request:
// "web-1" passes, "-web" and "a/b" do not.
bool DockerAPI::isSafeName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// The image is the one variable part. The literals put no quotes around it, so encodeString() has
// to supply them along with the escaping.
std::string DockerAPI::createBody(const std::string& image) {
  std::ostringstream body;
  body << R"({"Hostname":"","Domainname":"","User":"","AttachStdout":false,"AttachStderr":false,)"
       << R"("Entrypoint":["/bin/sleep","infinity"],"Image":)";
  JsonUtil::encodeString(image, body, true);
  body << R"(,"NetworkDisabled":false,"StopTimeout":0,"HostConfig":{"AutoRemove":true,"NetworkMode":"none"},)"
       << R"("NetworkConfig":{"EndpointsConfig":{}}})";
  return body.str();
}

// The request must be complete before configure() reads it, so callers add method, headers and
// data first. A path such as "/containers/json" is sent as "/v1.41/containers/json". The body can
// be fetched with getContent() afterwards, until the next request.
int DockerAPI::run(const std::string& path, JsonHash& request) {
  url = std::string("http://localhost/") + kVersionPath + path;
  request.add("unix_socket", socketPath);
  request.add("url", url);
  configure(&request);
  doRequest();
  return getHttpStatus();
}

// True means the caller must stop. The URL is recorded even though nothing is sent, so getURL()
// names the refused request and not the one before it.
bool DockerAPI::refuse(const std::string& name, const std::string& path) {
  if (isSafeName(name)) return false;
  url = std::string("http://localhost/") + kVersionPath + path;
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DockerAPI refused an unsafe container name")
      .add("name", name);
  return true;
}

std::pair<int, std::unique_ptr<JsonArray>> DockerAPI::listContainers(std::string_view filter) {
  JsonHash request;
  request.add("max_response_body", kListBodyLimit);
  std::string path = "/containers/json";
  if (!filter.empty()) path += "?filter=" + std::string(filter);
  const int status = run(path, request);
  std::unique_ptr<JsonArray> list;
  if (status == 200) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(getContent()));
    // Ownership moves to the list only for an array; any other node stays with its unique pointer
    // and is freed here.
    if (node != nullptr && node->getType() == 2) list.reset(static_cast<JsonArray*>(node.release()));
  }
  return {status, std::move(list)};
}

// The body is parsed whatever the status, so an error answer from the engine can come back in the
// hash too. Callers have to look at the status before they read container fields.
std::pair<int, JsonHash> DockerAPI::getContainer(const std::string& id) {
  const std::string path = "/containers/" + id + "/json";
  if (refuse(id, path)) return {400, JsonHash()};
  JsonHash request;
  const int status = run(path, request);
  JsonHash answer;
  JsonUtil::parse(getContent(), answer);
  return {status, std::move(answer)};
}

std::pair<int, JsonHash> DockerAPI::createContainer(const std::string& name) {
  const std::string path = "/containers/create?name=" + name;
  if (refuse(name, path)) return {400, JsonHash()};
  std::string image =
      ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(), "netns_docker_image");
  // An unset or empty setting falls back to this image; it needs /bin/sleep, which the create body
  // names as entry point.
  if (image.empty()) image = "busybox";
  JsonHash request;
  request.add("method", "POST");
  auto* headers = new JsonArray();
  headers->push_back(std::string("Content-Type: application/json"));
  request.add("headers", headers);
  request.add("data", createBody(image));
  const int status = run(path, request);
  JsonHash answer;
  JsonUtil::parse(getContent(), answer);
  return {status, std::move(answer)};
}

int DockerAPI::startContainer(const std::string& id) {
  const std::string path = "/containers/" + id + "/start";
  if (refuse(id, path)) return 400;
  JsonHash request;
  request.add("method", "POST");
  return run(path, request);
}

// A null node leaves just the name. An address text that does not parse as a MAC leaves the
// default value, so it compares equal to a missing one.
DockerNetwork::DockerNetwork(const std::string& networkName, const JsonNode* node) : name(networkName) {
  if (node == nullptr) return;
  ip = IPAddress(node->getStringValue("IPAddress"));
  const MACAddress parsed(node->getStringValue("MacAddress"));
  if (parsed.isValid()) mac = parsed;
}

// Expects an entry as the engine's container list gives it, where the state is plain text. A null
// document leaves the defaults, in which running is true.
DockerContainer::DockerContainer(const JsonHash* json) {
  if (json == nullptr) return;
  id = json->getStringValue("Id");
  running = json->getStringValue("State") == "running";
  if (const JsonArray* list = json->getArrayValue("Names")) {
    for (unsigned i = 0; i < list->size(); ++i) {
      const JsonNode* n = (*list)[i];
      if (n == nullptr || n->getType() != 1) continue;
      std::string text = n->asString();
      // The engine lists names with a leading slash: "/web" is stored as "web".
      if (!text.empty() && text.front() == '/') text.erase(0, 1);
      names.push_back(text);
    }
  }
  created = longOr(*json, "Created", -1);
  image = json->getStringValue("Image");
  const JsonHash* settings = json->getObjectValue("NetworkSettings");
  if (const JsonHash* nets = settings == nullptr ? nullptr : settings->getObjectValue("Networks")) {
    for (const auto& [netName, node] : nets->getMap()) networks[netName] = DockerNetwork(netName, node);
  }
  labels = labelsOf(json->getObjectValue("Labels"));
  const JsonArray* ports = json->getArrayValue("Ports");
  if (ports == nullptr) return;
  for (unsigned i = 0; i < ports->size(); ++i) {
    const JsonHash* port = (*ports)[i] == nullptr ? nullptr : (*ports)[i]->asObject();
    if (port == nullptr) continue;
    const std::string& type = port->getStringValue("Type");
    const IPAddress ip(port->getStringValue("IP"));
    const long priv = longOr(*port, "PrivatePort", -1);
    const long pub = longOr(*port, "PublicPort", -1);
    // The address is part of the key, so the same public port on an IPv4 and an IPv6 address makes
    // two entries. For an equal key emplace() keeps the first: if 8080 leads to 80 and then to 81,
    // 80 stays and a warning is logged.
    if ((type == "tcp" || type == "udp") && ip.isValid()) {
      const PortForward::Source key(ip, type, static_cast<uint16_t>(pub));
      auto [it, added] = portForwards.emplace(key, static_cast<uint16_t>(priv));
      if (!added)
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "AgileDevices conflicting Docker container port forward")
            .add("names", namesText(names))
            .add("ip", ip.toString())
            .add("type", type)
            .add("pub_port", pub)
            .add("priv_port", priv)
            .add("existing", it->second);
    } else if (pub != -1 || ip.isValid()) {
      // Reached only with a public port or a valid address. A port that is exposed but not
      // published has neither and is passed over without a log line.
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "AgileDevices invalid Docker container port forward")
          .add("names", namesText(names))
          .add("json", port->toString());
    }
  }
}

// Names are compared in order, so the same names listed differently make the containers unequal.
bool DockerContainer::operator==(const DockerContainer& o) const {
  return id == o.id && names == o.names && running == o.running && networks == o.networks &&
         labels == o.labels && image == o.image;
}

// Points into this container's own map and is valid only while that entry exists; null when there
// are no networks.
const DockerNetwork* DockerContainer::getContainerNetwork() const {
  for (const auto& [name, net] : networks)
    if (net.ip.addressFamily() == AF_INET) return &net;
  return networks.empty() ? nullptr : &networks.begin()->second;
}

// Without a status object all fields keep their defaults. The order matters: the addresses and the
// final name must be known before the service is queried, because the name selects the service and
// addServicePorts() reads the addresses.
Pod::Pod(const JsonHash* json) {
  const JsonHash* status = json == nullptr ? nullptr : json->getObjectValue("status");
  if (status == nullptr) return;
  running = status->getStringValue("phase") == "Running";
  if (const JsonArray* list = status->getArrayValue("containerStatuses");
      list != nullptr && list->size() > 0) {
    // Id, image and name come from the first container alone, even if the pod has several.
    if (const JsonNode* first = (*list)[0]) {
      id = first->getStringValue("containerID");
      image = first->getStringValue("image");
      name = first->getStringValue("name");
    }
  }
  if (const JsonArray* list = status->getArrayValue("podIPs")) {
    for (unsigned i = 0; i < list->size(); ++i) {
      const JsonHash* entry = (*list)[i] == nullptr ? nullptr : (*list)[i]->asObject();
      if (entry != nullptr) ips.emplace_back(entry->getStringValue("ip"));
    }
  }
  std::tm broken{};
  strptime(status->getStringValue("startTime").c_str(), "%b %d %Y %H:%M:%S", &broken);
  created = static_cast<int64_t>(std::mktime(&broken)) * 1000;
  const JsonHash* metadata = json->getObjectValue("metadata");
  labels = labelsOf(metadata == nullptr ? nullptr : metadata->getObjectValue("labels"));
  // The "app" label goes before "run", and both before the container's name; an empty label counts
  // as absent. With app "shop" and run "web", the service asked for is "shop".
  if (auto app = labels.find("app"); app != labels.end() && !app->second.empty()) {
    name = app->second;
  } else if (auto runLabel = labels.find("run"); runLabel != labels.end() && !runLabel->second.empty()) {
    name = runLabel->second;
  }
  // A pod in another phase ends here with its data filled in but no port forwards, and no command
  // is run for it.
  if (!running) return;
  // The name comes from the pod's own labels: only a service name goes
  // into the command.
  if (!k3s::isLabelName(name)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Refused service name for kubectl")
        .add("service", name);
    return;
  }
  std::string out;
  std::string line;
  if (!k3s::run({"kubectl", "get", "services", name, "-n", k3s::kNamespace, "-o", "json"}, out, line)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to get service JSON from kubectl")
        .add("cmd", line);
    return;
  }
  addServicePorts(out);
}

// Adds to the forwards already present and needs the addresses filled in beforehand. Unreadable
// JSON or a missing ports array is logged and changes nothing.
void Pod::addServicePorts(const std::string& serviceJson) {
  JsonHash svc;
  if (!JsonUtil::parse(serviceJson, svc)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to parse service JSON")
        .add("svc_json_out", serviceJson);
    return;
  }
  // The dotted name is tried first; if it finds nothing, the same array is reached in two steps
  // through the spec object.
  const JsonArray* ports = svc.getArrayValue("spec.ports");
  if (ports == nullptr) {
    const JsonHash* spec = svc.getObjectValue("spec");
    ports = spec == nullptr ? nullptr : spec->getArrayValue("ports");
  }
  if (ports == nullptr) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Missing ports array in service JSON")
        .add("svc_json_out", serviceJson);
    return;
  }
  // Serves as a condition and in the log only: without a valid first address, no port of the
  // service is recorded.
  const IPAddress hostIP = ips.empty() ? IPAddress() : ips.front();
  for (unsigned i = 0; i < ports->size(); ++i) {
    const JsonHash* port = (*ports)[i] == nullptr ? nullptr : (*ports)[i]->asObject();
    if (port == nullptr) continue;
    const long hostPort = longOr(*port, "port", -1);
    const long nodePort = longOr(*port, "nodePort", -1);
    const long target = longOr(*port, "targetPort", -1);
    std::string proto = port->getStringValue("protocol");
    DeviceUtils::toLower(proto);
    // Kubernetes writes protocols in capitals, so the lowered text is compared and stored,
    // matching the form in container forwards. A service port without a node port reads as -1 and
    // is skipped.
    if ((proto != "tcp" && proto != "udp") || !hostIP.isValid() || hostPort <= 0 || nodePort <= 0) continue;
    // A node port is open on the node's addresses in general, hence the wildcard in the key. Node
    // port 30080 with target port 8080 is stored as wildcard, tcp, 30080 leading to 8080; the
    // service's own port is checked but not stored.
    const PortForward::Source key(IPAddress("0.0.0.0"), proto, static_cast<uint16_t>(nodePort));
    auto [it, added] = portForwards.emplace(key, static_cast<uint16_t>(target));
    if (added)
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Service port mapping")
          .add("service", name)
          .add("hostIP", hostIP.toString())
          .add("hostPort", hostPort)
          .add("nodePort", nodePort)
          .add("proto_lower", proto)
          .add("targetPort", target)
          .add("existing", !added);
  }
}

// The addresses are compared in order as well, so a changed order makes the pods unequal.
bool Pod::operator==(const Pod& o) const {
  return id == o.id && name == o.name && running == o.running && ips == o.ips && labels == o.labels &&
         image == o.image;
}
