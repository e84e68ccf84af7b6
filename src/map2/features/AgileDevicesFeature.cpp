#include "map2/features/AgileDevicesFeature.h"

#include <stdexcept>
#include <vector>

#include "map2/docker/K3s.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

AgileDevicesFeaturePluggableImpl AgileDevicesFeaturePluggableImpl_ementation;

using docker_detail::logsrc;

namespace {
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string sysfsPathOf(const std::string& netns) {
  return DeviceUtils::getStatePath("ns") + "/" + netns;
}

// At most three names, then how many more.
std::string shortList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) out += (i == 0 ? "" : ",") + names[i];
  if (names.size() > 3) out += " (" + std::to_string(names.size()) + " items)";
  return out;
}

std::shared_ptr<PortGroup> portGroupOf(const std::string& netns) {
  return PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getPortGroupByNetNS)(netns);
}
}  // namespace

AgileDevicesFeaturePluggableImpl::AgileDevicesFeaturePluggableImpl()
    : podInitializeBinding("lan_proc_pod_initialize",
                           [this](JsonRpcMessage* m) { handleLanProcPodInitialize(m); }),
      podStatusBinding("lan_proc_pod_status", [this](JsonRpcMessage* m) { handleLanProcPodStatus(m); }),
      podShutdownBinding("lan_proc_pod_shutdown",
                         [this](JsonRpcMessage* m) { handleLanProcPodShutdown(m); }) {}

std::string AgileDevicesFeaturePluggableImpl::getDockerSocket() {
  for (const char* path : {"/var/run/docker.sock", "/etc/docker.sock"})
    if (FileUtils::sockExists(path)) return path;
  return std::string();
}

void AgileDevicesFeaturePluggableImpl::initialize(const Settings&, const PlatformConfig*) {
  const bool haveDocker = !getDockerSocket().empty();
  const bool haveK3s = DeviceUtils::getContainerOrchestrator() == "k3s";
  if (haveDocker || haveK3s) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Enabling container scanning for agile devices")
        .add("have_docker", haveDocker)
        .add("have_k3s", haveK3s);
    PluggablePeriodical::add(this, 10, std::string(), 10);
    DeviceUtils::addCapability("device_agility", true);
  }
  std::lock_guard<std::mutex> lock(mutex);
  initialized = true;
}

void AgileDevicesFeaturePluggableImpl::doPeriodic(const std::string&) {
  checkDockerNamespaceContainers();
}

void AgileDevicesFeaturePluggableImpl::registerNetworkNamespace(const std::string& netns,
                                                                const std::string& container) {
  std::lock_guard<std::mutex> lock(mutex);
  if (container.empty()) {
    namespaceContainers.erase(netns);
  } else {
    namespaceContainers[netns] = container;
  }
}

std::map<std::string, std::string> AgileDevicesFeaturePluggableImpl::getNamespaceContainers() const {
  std::lock_guard<std::mutex> lock(mutex);
  return namespaceContainers;
}

std::pair<std::string, std::string> AgileDevicesFeaturePluggableImpl::getLanProcPod() const {
  std::lock_guard<std::mutex> lock(mutex);
  return {lanProcPod, lanProcPodNamespace};
}

bool AgileDevicesFeaturePluggableImpl::createNetworkNamespace(const std::string& container,
                                                              const std::string& netns,
                                                              const std::string& sysfsPath) {
  registerNetworkNamespace(netns, container);
  const std::string socket = getDockerSocket();
  if (socket.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN,
            "AgileDevices::createNetworkNamespace Docker not available, falling back to created namespace");
    return LXNS::createNamespace(netns, sysfsPath);
  }
  DockerAPI api(socket);
  auto [status, json] = api.getContainer(container);
  if (status == 404) {
    auto [created, answer] = api.createContainer(container);
    if (created >= 400) {
      QVL_LOG(
          logsrc(), QVL_LOGLEVEL_ERROR,
          "AgileDevices::createNetworkNamespace Failed to create Docker container, falling back to create "
          "namespace")
          .add("container", container)
          .add("http_status", created)
          .add("response", std::string(api.getContent()));
      return LXNS::createNamespace(netns, sysfsPath);
    }
    const std::string id = answer.getStringValue("Id");
    if (const JsonArray* warnings = answer.getArrayValue("Warnings");
        warnings != nullptr && warnings->size() > 0)
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN,
              "AgileDevices::createNetworkNamespace Docker container create warnings")
          .add("warnings", warnings->toString());
    const int started = api.startContainer(id);
    if (started >= 400) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN,
              "AgileDevices::createNetworkNamespace Unable to start Docker container, falling back to create "
              "namespace")
          .add("container_id", id)
          .add("http_status", started)
          .add("response", std::string(api.getContent()));
      return LXNS::createNamespace(netns, sysfsPath);
    }
    std::tie(status, json) = api.getContainer(id);
  }
  const JsonHash* state = json.getObjectValue("State");
  const JsonHash* settings = json.getObjectValue("NetworkSettings");
  const std::string containerStatus = state == nullptr ? std::string() : state->getStringValue("Status");
  const std::string sandbox = settings == nullptr ? std::string() : settings->getStringValue("SandboxKey");
  if (status >= 400 || state == nullptr || settings == nullptr || containerStatus != "running" ||
      sandbox.empty()) {
    QVL_LOG(
        logsrc(), QVL_LOGLEVEL_ERROR,
        "AgileDevices::createNetworkNamespace Docker container unavailable, falling back to create namespace")
        .add("container", container)
        .add("http_status", status)
        .add("container_status", containerStatus)
        .add("sandbox_key", sandbox)
        .add("response", std::string(api.getContent()));
    return LXNS::createNamespace(netns, sysfsPath);
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG,
          "AgileDevices::createNetworkNamespace associating network namespace with container")
      .add("sandbox_key", sandbox)
      .add("name", netns);
  try {
    LXNS::ScopedNamespace inside(sandbox, "createNetworkNamespace");
    return LXNS::registerNamespace(netns) && LXNS::mountNamespaceSysfs(netns, sysfsPath);
  } catch (const std::exception& e) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Failed to join docker network namespace")
        .add("container", container)
        .add("sandbox_key", sandbox)
        .add("what", e.what())
        .addErrno();
    return false;
  }
}

void AgileDevicesFeaturePluggableImpl::checkDockerNamespaceContainers() {
  const std::string socket = getDockerSocket();
  if (socket.empty()) return;
  std::lock_guard<std::mutex> order(migrationMutex);
  std::map<std::string, std::string> entries;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!lanProcPod.empty()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE,
              "AgileDevices::checkDockerNamespaceContainers LAN proc pod active: skipping Docker checks")
          .add("lan_proc_pod", lanProcPod);
      return;
    }
    entries = namespaceContainers;
  }
  for (const auto& [netns, container] : entries) {
    DockerAPI api(socket);
    auto [status, json] = api.getContainer(container);
    if (status == 404) {
      auto [created, answer] = api.createContainer(container);
      if (created >= 400) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_NOTICE,
                "AgileDevices::checkDockerNamespaceContainers failed to create container")
            .add("container", container)
            .add("http_status", created)
            .add("response", std::string(api.getContent()));
        continue;
      }
      if (created == 201)
        QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO,
                "AgileDevices::checkDockerNamespaceContainers created missing container")
            .add("container", container)
            .add("netns", netns);
      std::tie(status, json) = api.getContainer(answer.getStringValue("Id"));
    }
    const std::string id = json.getStringValue("Id");
    const JsonHash* state = json.getObjectValue("State");
    if (status == 200 && !id.empty() && state != nullptr && state->getStringValue("Status") != "running") {
      const int started = api.startContainer(id);
      if (started >= 400) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN,
                "AgileDevices::checkDockerNamespaceContainers unable to start container")
            .add("container_id", id)
            .add("http_status", started)
            .add("response", std::string(api.getContent()));
        continue;
      }
      if (started == 204)
        QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "AgileDevices::checkDockerNamespaceContainers started container")
            .add("container", container)
            .add("netns", netns);
      std::tie(status, json) = api.getContainer(id);
      state = json.getObjectValue("State");
    }
    const JsonHash* settings = json.getObjectValue("NetworkSettings");
    if (status != 200 || state == nullptr || state->getStringValue("Status") != "running" ||
        settings == nullptr)
      continue;
    const std::string sandbox = settings->getStringValue("SandboxKey");
    if (sandbox.empty() || LXNS::sameNamespace(netns, sandbox)) continue;
    {
      // The port group may have let the container go meanwhile.
      std::lock_guard<std::mutex> lock(mutex);
      auto it = namespaceContainers.find(netns);
      if (it == namespaceContainers.end() || it->second != container) continue;
    }
    migrateNamespace(netns, container, sandbox);
  }
}

bool AgileDevicesFeaturePluggableImpl::migrateNamespace(const std::string& netns,
                                                        const std::string& container,
                                                        const std::string& target) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "AgileDevicesFeature::migrateNamespace")
      .add("netns", netns)
      .add("container", container)
      .add("sandbox_key", target);
  const std::shared_ptr<PortGroup> group = portGroupOf(netns);
  if (group == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "AgileDevices::migrateNamespace unable to find port group")
        .add("netns", netns);
    return false;
  }
  const std::string sysfsPath = sysfsPathOf(netns);
  std::vector<std::string> moved;
  try {
    LXNS::ScopedNamespace old(netns, "migrateNamespace");
    Netlink netlink;
    std::vector<Netlink::LinkInfo> links;
    netlink.readLinks(links);
    for (const Netlink::LinkInfo& link : links) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE,
              "AgileDevices::migrateNamespace in old netns, shutting down iface")
          .add("netns", netns)
          .add("scoped_ns", old)
          .add("iface", link.ifname);
      netlink.setLinkUpDown(link.ifname, false);
      if ((!startsWith(link.ifname, "hip") && !group->hasInterface(link.ifname)) ||
          startsWith(link.ifname, "hipbr"))
        continue;
      moved.push_back(link.ifname);
      if (startsWith(link.master_ifname, "hipbr")) netlink.setLinkMaster(link.ifname, std::string());
      netlink.setLinkNS(link.ifname, "default");
    }
  } catch (const std::exception& e) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "AgileDevices::migrateNamespace failed enter old namespace")
        .add("what", e.what())
        .addErrno();
    return false;
  }
  LXNS::deleteNamespace(netns, sysfsPath);
  Netlink netlink;
  std::vector<Netlink::LinkInfo> here;
  netlink.readLinks(here);
  try {
    LXNS::ScopedNamespace inside(target, "migrateNamespace");
    if (!LXNS::registerNamespace(netns) || !LXNS::mountNamespaceSysfs(netns, sysfsPath)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "AgileDevices::migrateNamespace unable to register new netns")
          .add("netns", netns)
          .add("container", container)
          .addErrno();
      return false;
    }
  } catch (const std::exception& e) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
            "AgileDevices::migrateNamespace failed enter new namespace for register")
        .add("what", e.what())
        .addErrno();
    return false;
  }
  for (const std::string& name : moved) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE,
            "AgileDevices::migrateNamespace moving interface to container namespace")
        .add("netns", netns)
        .add("iface", name);
    if (!netlink.setLinkNS(name, netns))
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
              "AgileDevices::migrateNamespace unable to move interface to netns")
          .add("netns", netns)
          .add("iface", name)
          .addErrno();
  }
  try {
    LXNS::ScopedNamespace inside(target, "migrateNamespace");
    for (const std::string& name : moved) {
      if (!startsWith(name, "hip")) continue;
      Netlink inner;
      inner.setLinkUpDown(name, true);
    }
  } catch (const std::exception& e) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
            "AgileDevices::migrateNamespace failed enter new namespace for set link")
        .add("sandbox_key", target)
        .add("what", e.what())
        .addErrno();
    return false;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_NOTICE, "AgileDevices::migrateNamespace complete")
      .add("netns", netns)
      .add("container", container)
      .add("ifaces", shortList(moved));
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::reconfigurePortGroups)(
      false, "Docker netns changed");
  return true;
}

bool AgileDevicesFeaturePluggableImpl::findLanProcNetns(std::string& netns) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "AgileDevicesFeature::findLanProcNetns");
  if (PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getLanProcNetNS)(
          netns))
    return true;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "AgileDevices::findLanProcNetns unable to find port group");
  netns.clear();
  return false;
}

bool AgileDevicesFeaturePluggableImpl::setupPodLanProc(const std::string& podName,
                                                       const std::string& podNamespace) {
  std::string podNetns;
  if (!k3s::podNetns(podName, podNamespace, podNetns)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "setupPodLanProc: error getting pod network namespace")
        .add("pod_name", podName)
        .add("pod_namespace", podNamespace);
    return false;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "AgileDevices setup Pod LAN Proc")
      .add("pod_name", podName)
      .add("pod_namespace", podNamespace)
      .add("pod_netns", podNetns);
  std::lock_guard<std::mutex> order(migrationMutex);
  std::string netns;
  findLanProcNetns(netns);
  {
    std::lock_guard<std::mutex> lock(mutex);
    lanProcPod = podName;
    lanProcPodNamespace = podNamespace;
  }
  return migrateNamespace(netns, podName, podNetns);
}

namespace {
// The pod named by the request, or false (answered) without params.
bool podOf(JsonRpcMessage* message, std::string& name, std::string& ns) {
  const JsonHash* params = message->getObjectValue("params");
  if (params == nullptr) {
    message->replyError(-32602, "missing params");
    return false;
  }
  name = params->getStringValue("pod_name");
  ns = params->getStringValue("pod_namespace");
  return true;
}
}  // namespace

void AgileDevicesFeaturePluggableImpl::handleLanProcPodInitialize(JsonRpcMessage* message) {
  std::string name;
  std::string ns;
  if (message == nullptr || !podOf(message, name, ns)) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodInitialize")
      .add("pod_name", name)
      .add("pod_namespace", ns);
  message->replyResult("{}");
  const bool result = setupPodLanProc(name, ns);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodInitialize done")
      .add("pod_name", name)
      .add("pod_namespace", ns)
      .add("result", result);
}

void AgileDevicesFeaturePluggableImpl::handleLanProcPodStatus(JsonRpcMessage* message) {
  std::string name;
  std::string ns;
  if (message == nullptr || !podOf(message, name, ns)) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodStatus")
      .add("pod_name", name)
      .add("pod_namespace", ns);
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready = lanProcPod == name && lanProcPodNamespace == ns;
  }
  message->replyResult(ready ? R"({"status":"ready"})" : R"({"status":"pending"})");
}

void AgileDevicesFeaturePluggableImpl::handleLanProcPodShutdown(JsonRpcMessage* message) {
  std::string name;
  std::string ns;
  if (message == nullptr || !podOf(message, name, ns)) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodShutdown")
      .add("pod_name", name)
      .add("pod_namespace", ns);
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    same = lanProcPod == name && lanProcPodNamespace == ns;
    if (same) {
      lanProcPod.clear();
      lanProcPodNamespace.clear();
    }
  }
  message->replyResult(same ? R"({"status":"ok"})" : R"({"status":"unknown"})");
}
