/*
 * Finds the Docker containers or k3s pods on the host, matches them with port groups and policy
 * devices, reports them, and keeps registered network namespaces joined to their containers. A
 * periodic run scans, reports, publishes addresses and then checks namespaces; the cache's
 * pre-update hook repeats the scan and address steps. `mutex` guards the shared maps and is
 * released before the platform or the cache is called, since both can call back. `migrationMutex`
 * lets one namespace migration run at a time and is taken before `mutex`.
 */
#include "map2/features/AgileDevicesFeature.h"

#include <stdexcept>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/docker/K3s.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "map2/platform/DHCPClient.h"
#include "map2/platform/PortGroup.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

// Built during static initialization, which also constructs the RPC bindings. The order against
// globals in other source files is not fixed, so the constructor cannot count on those being
// ready.
AgileDevicesFeaturePluggableImpl AgileDevicesFeaturePluggableImpl_ementation;

namespace {
// With a start position of 0, rfind tests just the beginning and does not search the rest of the
// text.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Used for both the removal of the old namespace and the mount for the new one in
// migrateNamespace; the two steps have to agree on this path.
std::string sysfsPathOf(const std::string& netns) {
  return DeviceUtils::getStatePath("ns") + "/" + netns;
}

// At most three names, then how many more.
std::string shortList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) out += (i == 0 ? "" : ",") + names[i];
  // The number counts all names, including those listed: a, b, c, d, e gives "a,b,c (5 items)".
  if (names.size() > 3) out += " (" + std::to_string(names.size()) + " items)";
  return out;
}

// The result is null when no port group is found or when only the Platform default answers.
std::shared_ptr<PortGroup> portGroupOf(const std::string& netns) {
  return PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getPortGroupByNetNS)(netns);
}
}  // namespace

// Each binding's lambda captures `this`, so the object must stay at its address for as long as the
// bindings exist.
AgileDevicesFeaturePluggableImpl::AgileDevicesFeaturePluggableImpl()
    : podInitializeBinding("lan_proc_pod_initialize",
                           [this](JsonRpcMessage* m) { handleLanProcPodInitialize(m); }),
      podStatusBinding("lan_proc_pod_status", [this](JsonRpcMessage* m) { handleLanProcPodStatus(m); }),
      podShutdownBinding("lan_proc_pod_shutdown",
                         [this](JsonRpcMessage* m) { handleLanProcPodShutdown(m); }) {}

// Returns the first candidate path that exists as a socket; an empty string means that there is no
// Docker. The check is made at each call, so a Docker that appears or vanishes later is noticed.
std::string AgileDevicesFeaturePluggableImpl::getDockerSocket() {
  for (const char* path : {"/var/run/docker.sock", "/etc/docker.sock"})
    if (FileUtils::sockExists(path)) return path;
  return std::string();
}

void AgileDevicesFeaturePluggableImpl::initialize(const Settings&, const PlatformConfig*) {
  const bool haveDocker = !getDockerSocket().empty();
  const bool haveK3s = DeviceUtils::getContainerOrchestrator() == "k3s";
  if (haveDocker || haveK3s) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_INFO, "Enabling container scanning for agile devices")
        .add("have_docker", haveDocker)
        .add("have_k3s", haveK3s);
    // The device prefixes are loaded before the periodic job is added, so that its first run can
    // already match addresses to port groups.
    loadPortGroupMap();
    PluggablePeriodical::add(this, 10, std::string(), 10);
    DeviceUtils::addCapability("device_agility", true);
  }
  // Registered even without Docker or k3s, because injectAgileIPs also serves the port group
  // entries, which need no containers.
  M2Client::getInstance()->getCache()->registerPreUpdateHook([this](int types) { injectAgileIPs(types); });
  qvl::ScopedLock lock(mutex);
  // Set last. If the hook runs before this point, fetchIPsFromContainers sees false and loads the
  // device prefixes itself.
  initialized = true;
}

// The order matters: the scan refreshes the maps that discovery and the address step read. A
// failed scan skips the whole run, so nothing is reported from stale data and the namespaces wait
// for the next run.
void AgileDevicesFeaturePluggableImpl::doPeriodic(const std::string&) {
  if (!scanContainers()) return;
  containerDiscovery(false, nullptr);
  fetchIPsFromContainers();
  checkDockerNamespaceContainers();
}

// An empty container name removes the entry. checkDockerNamespaceContainers looks at the map again
// just before it migrates, so a removal during its run still takes effect for namespaces it has
// not reached.
void AgileDevicesFeaturePluggableImpl::registerNetworkNamespace(const std::string& netns,
                                                                const std::string& container) {
  qvl::ScopedLock lock(mutex);
  if (container.empty()) {
    namespaceContainers.erase(netns);
  } else {
    namespaceContainers[netns] = container;
  }
}

std::map<std::string, std::string> AgileDevicesFeaturePluggableImpl::getNamespaceContainers() const {
  qvl::ScopedLock lock(mutex);
  return namespaceContainers;
}

// Both values are read under one lock, so the name and the namespace belong to the same pod.
std::pair<std::string, std::string> AgileDevicesFeaturePluggableImpl::getLanProcPod() const {
  qvl::ScopedLock lock(mutex);
  return {lanProcPod, lanProcPodNamespace};
}

// Ties the name `netns` to the container's own network namespace, creating the container if Docker
// does not know it. When Docker or the container is unavailable, an ordinary namespace is created
// instead, so that the port group can work at once. Only a failure while joining the container's
// namespace, or a failed fallback, gives false.
bool AgileDevicesFeaturePluggableImpl::createNetworkNamespace(const std::string& container,
                                                              const std::string& netns,
                                                              const std::string& sysfsPath) {
  // Recorded before anything can fail. After a fallback the entry lets
  // checkDockerNamespaceContainers find the container later and migrate the plain namespace into
  // it.
  registerNetworkNamespace(netns, container);
  const std::string socket = getDockerSocket();
  if (socket.empty()) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "AgileDevices::createNetworkNamespace Docker not available, falling back to created namespace");
    return LXNS::createNamespace(netns, sysfsPath);
  }
  DockerAPI api(socket);
  auto [status, json] = api.getContainer(container);
  // Only 404 leads to creation. Other error statuses fall through to the common check below, which
  // logs them and falls back.
  if (status == 404) {
    auto [created, answer] = api.createContainer(container);
    if (created >= 400) {
      QVL_LOG(
          docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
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
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "AgileDevices::createNetworkNamespace Docker container create warnings")
          .add("warnings", warnings->toString());
    const int started = api.startContainer(id);
    // Docker answers 304 for a container that already runs; being below 400, it counts as started.
    if (started >= 400) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "AgileDevices::createNetworkNamespace Unable to start Docker container, falling back to create "
              "namespace")
          .add("container_id", id)
          .add("http_status", started)
          .add("response", std::string(api.getContent()));
      return LXNS::createNamespace(netns, sysfsPath);
    }
    // Read again after the start, as the status and the sandbox key of the earlier answer, if
    // there was one, do not describe a running container.
    std::tie(status, json) = api.getContainer(id);
  }
  // Fetched after the last assignment to json, because these pointers refer to its content.
  const JsonHash* state = json.getObjectValue("State");
  const JsonHash* settings = json.getObjectValue("NetworkSettings");
  const std::string containerStatus = state == nullptr ? std::string() : state->getStringValue("Status");
  const std::string sandbox = settings == nullptr ? std::string() : settings->getStringValue("SandboxKey");
  // A container that exists but is stopped ends here too: it is not started in this method. The
  // periodic check starts it and then migrates the namespace.
  if (status >= 400 || state == nullptr || settings == nullptr || containerStatus != "running" ||
      sandbox.empty()) {
    QVL_LOG(
        docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
        "AgileDevices::createNetworkNamespace Docker container unavailable, falling back to create namespace")
        .add("container", container)
        .add("http_status", status)
        .add("container_status", containerStatus)
        .add("sandbox_key", sandbox)
        .add("response", std::string(api.getContent()));
    return LXNS::createNamespace(netns, sysfsPath);
  }
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
          "AgileDevices::createNetworkNamespace associating network namespace with container")
      .add("sandbox_key", sandbox)
      .add("name", netns);
  try {
    // Registration and mount both happen while the thread is inside the container's namespace, so
    // `netns` becomes a further name for that namespace. If registration fails, the sysfs mount is
    // not tried.
    LXNS::ScopedNamespace inside(sandbox, "createNetworkNamespace");
    return LXNS::registerNamespace(netns) && LXNS::mountNamespaceSysfs(netns, sysfsPath);
  } catch (const std::exception& e) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to join docker network namespace")
        .add("container", container)
        .add("sandbox_key", sandbox)
        .add("what", e.what())
        .addErrno();
    return false;
  }
}

// Brings each registered container to the running state and migrates its namespace when the
// registered name and the container's sandbox have drifted apart, for example after a restart. A
// container that fails is skipped and tried again in the next run, without holding up the others.
void AgileDevicesFeaturePluggableImpl::checkDockerNamespaceContainers() {
  const std::string socket = getDockerSocket();
  if (socket.empty()) return;
  // Held for the whole pass and taken before `mutex`, the same order as in setupPodLanProc. A pod
  // therefore cannot take over the LAN namespace halfway through the pass.
  qvl::ScopedLock order(migrationMutex);
  std::map<std::string, std::string> entries;
  {
    qvl::ScopedLock lock(mutex);
    if (!lanProcPod.empty()) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "AgileDevices::checkDockerNamespaceContainers LAN proc pod active: skipping Docker checks")
          .add("lan_proc_pod", lanProcPod);
      return;
    }
    // A copy, so that the slow Docker calls below run without `mutex` and do not block other users
    // of the maps.
    entries = namespaceContainers;
  }
  for (const auto& [netns, container] : entries) {
    DockerAPI api(socket);
    auto [status, json] = api.getContainer(container);
    if (status == 404) {
      auto [created, answer] = api.createContainer(container);
      if (created >= 400) {
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
                "AgileDevices::checkDockerNamespaceContainers failed to create container")
            .add("container", container)
            .add("http_status", created)
            .add("response", std::string(api.getContent()));
        continue;
      }
      // 201 is the status for a container that was created just now; other statuses below 400 go
      // on without a log entry.
      if (created == 201)
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_INFO,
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
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "AgileDevices::checkDockerNamespaceContainers unable to start container")
            .add("container_id", id)
            .add("http_status", started)
            .add("response", std::string(api.getContent()));
        continue;
      }
      // 204 means that this call started the container, while 304 means it was running already and
      // is not worth a log entry.
      if (started == 204)
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "AgileDevices::checkDockerNamespaceContainers started container")
            .add("container", container)
            .add("netns", netns);
      std::tie(status, json) = api.getContainer(id);
      // The assignment above replaced json, so the earlier state pointer no longer refers to valid
      // content and has to be fetched again.
      state = json.getObjectValue("State");
    }
    const JsonHash* settings = json.getObjectValue("NetworkSettings");
    // A container that is still not running has no namespace to join; the next run looks at it
    // again.
    if (status != 200 || state == nullptr || state->getStringValue("Status") != "running" ||
        settings == nullptr)
      continue;
    const std::string sandbox = settings->getStringValue("SandboxKey");
    // The usual case: the name already refers to the container's namespace. Without this test each
    // run would take the port group's links down and move them for nothing.
    if (sandbox.empty() || LXNS::sameNamespace(netns, sandbox)) continue;
    {
      // The port group may have let the container go meanwhile.
      qvl::ScopedLock lock(mutex);
      auto it = namespaceContainers.find(netns);
      if (it == namespaceContainers.end() || it->second != container) continue;
    }
    migrateNamespace(netns, container, sandbox);
  }
}

// Rebinds `netns` to the namespace at `target` and takes the port group's links along. They go
// from the old namespace to the default one, the name is deleted and registered again inside the
// target, and the links follow. Callers hold migrationMutex but not `mutex`. The container
// argument appears only in log entries, so setupPodLanProc can pass a pod name.
bool AgileDevicesFeaturePluggableImpl::migrateNamespace(const std::string& netns,
                                                        const std::string& container,
                                                        const std::string& target) {
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AgileDevicesFeature::migrateNamespace")
      .add("netns", netns)
      .add("container", container)
      .add("sandbox_key", target);
  const std::shared_ptr<PortGroup> group = portGroupOf(netns);
  if (group == nullptr) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "AgileDevices::migrateNamespace unable to find port group")
        .add("netns", netns);
    return false;
  }
  const std::string sysfsPath = sysfsPathOf(netns);
  // Records the links that leave the old namespace, so that exactly these are moved on to the new
  // one.
  std::vector<std::string> moved;
  try {
    LXNS::ScopedNamespace old(netns, "migrateNamespace");
    Netlink netlink;
    std::vector<Netlink::LinkInfo> links;
    netlink.readLinks(links);
    for (const Netlink::LinkInfo& link : links) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "AgileDevices::migrateNamespace in old netns, shutting down iface")
          .add("netns", netns)
          .add("scoped_ns", old)
          .add("iface", link.ifname);
      // Comes before the filter, so links that stay behind are taken down as well.
      netlink.setLinkUpDown(link.ifname, false);
      // hip5 passes, and so does eth1 if the port group has it. hipbr5 also starts with "hip" but
      // is held back by the second test, and lo is skipped unless the group lists it.
      if ((!startsWith(link.ifname, "hip") && !group->hasInterface(link.ifname)) ||
          startsWith(link.ifname, "hipbr"))
        continue;
      moved.push_back(link.ifname);
      // The bridge stays in the old namespace, so a link attached to it is detached before it
      // leaves.
      if (startsWith(link.master_ifname, "hipbr")) netlink.setLinkMaster(link.ifname, std::string());
      netlink.setLinkNS(link.ifname, "default");
    }
  } catch (const std::exception& e) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "AgileDevices::migrateNamespace failed enter old namespace")
        .add("what", e.what())
        .addErrno();
    return false;
  }
  // Has to follow the moves, because virtual links left in a network namespace are destroyed with
  // it, and precede the registration below, which uses the same name again.
  LXNS::deleteNamespace(netns, sysfsPath);
  // A netlink socket works on the namespace in which it was opened. This one is made outside the
  // target, where the moved links now wait, so that setLinkNS can find them.
  Netlink netlink;
  std::vector<Netlink::LinkInfo> here;
  netlink.readLinks(here);
  try {
    LXNS::ScopedNamespace inside(target, "migrateNamespace");
    if (!LXNS::registerNamespace(netns) || !LXNS::mountNamespaceSysfs(netns, sysfsPath)) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "AgileDevices::migrateNamespace unable to register new netns")
          .add("netns", netns)
          .add("container", container)
          .addErrno();
      return false;
    }
  } catch (const std::exception& e) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "AgileDevices::migrateNamespace failed enter new namespace for register")
        .add("what", e.what())
        .addErrno();
    return false;
  }
  for (const std::string& name : moved) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE,
            "AgileDevices::migrateNamespace moving interface to container namespace")
        .add("netns", netns)
        .add("iface", name);
    // `netns` already names the target here, which is why the registration has to come first. A
    // link that cannot be moved is logged and the loop goes on with the rest.
    if (!netlink.setLinkNS(name, netns))
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "AgileDevices::migrateNamespace unable to move interface to netns")
          .add("netns", netns)
          .add("iface", name)
          .addErrno();
  }
  try {
    LXNS::ScopedNamespace inside(target, "migrateNamespace");
    for (const std::string& name : moved) {
      // Only the hip links are brought up here. The group's other interfaces are left to the port
      // group reconfiguration requested at the end.
      if (!startsWith(name, "hip")) continue;
      // Opened inside the target, unlike the object above, because the links now have to be found
      // there.
      Netlink inner;
      inner.setLinkUpDown(name, true);
    }
  } catch (const std::exception& e) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "AgileDevices::migrateNamespace failed enter new namespace for set link")
        .add("sandbox_key", target)
        .add("what", e.what())
        .addErrno();
    return false;
  }
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "AgileDevices::migrateNamespace complete")
      .add("netns", netns)
      .add("container", container)
      .add("ifaces", shortList(moved));
  // The callers still hold migrationMutex, but `mutex` must be free: the platform can call back
  // into methods that take it, such as registerNetworkNamespace.
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::reconfigurePortGroups)(
      false, "Docker netns changed");
  return true;
}

bool AgileDevicesFeaturePluggableImpl::findLanProcNetns(std::string& netns) {
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AgileDevicesFeature::findLanProcNetns");
  if (PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getLanProcNetNS)(
          netns))
    return true;
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
          "AgileDevices::findLanProcNetns unable to find port group");
  // A failed lookup must not leave the caller with a name it had before.
  netns.clear();
  return false;
}

bool AgileDevicesFeaturePluggableImpl::setupPodLanProc(const std::string& podName,
                                                       const std::string& podNamespace) {
  std::string podNetns;
  // Done before a lock is taken or the pod is recorded, so a pod whose namespace cannot be found
  // leaves the present state as it was.
  if (!k3s::podNetns(podName, podNamespace, podNetns)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "setupPodLanProc: error getting pod network namespace")
        .add("pod_name", podName)
        .add("pod_namespace", podNamespace);
    return false;
  }
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_INFO, "AgileDevices setup Pod LAN Proc")
      .add("pod_name", podName)
      .add("pod_namespace", podNamespace)
      .add("pod_netns", podNetns);
  qvl::ScopedLock order(migrationMutex);
  std::string netns;
  findLanProcNetns(netns);
  {
    qvl::ScopedLock lock(mutex);
    // Recorded before the migration. From here on the status request answers "ready" for this pod,
    // and checkDockerNamespaceContainers stands back so that it does not pull the namespace
    // towards a Docker container.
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
    // -32602 is the JSON-RPC code for invalid params. As the reply is sent here, the handlers
    // simply return on false and must not answer a second time.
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
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodInitialize")
      .add("pod_name", name)
      .add("pod_namespace", ns);
  // Answered before the setup, so the sender does not wait for the migration. The reply only
  // confirms receipt; the result goes to the log, and the sender can ask with the status request.
  message->replyResult("{}");
  const bool result = setupPodLanProc(name, ns);
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodInitialize done")
      .add("pod_name", name)
      .add("pod_namespace", ns)
      .add("result", result);
}

void AgileDevicesFeaturePluggableImpl::handleLanProcPodStatus(JsonRpcMessage* message) {
  std::string name;
  std::string ns;
  if (message == nullptr || !podOf(message, name, ns)) return;
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodStatus")
      .add("pod_name", name)
      .add("pod_namespace", ns);
  bool ready = false;
  {
    qvl::ScopedLock lock(mutex);
    // Name and namespace must both match, since a pod name is unique only within its Kubernetes
    // namespace.
    ready = lanProcPod == name && lanProcPodNamespace == ns;
  }
  message->replyResult(ready ? R"({"status":"ready"})" : R"({"status":"pending"})");
}

void AgileDevicesFeaturePluggableImpl::handleLanProcPodShutdown(JsonRpcMessage* message) {
  std::string name;
  std::string ns;
  if (message == nullptr || !podOf(message, name, ns)) return;
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "handleLanProcPodShutdown")
      .add("pod_name", name)
      .add("pod_namespace", ns);
  bool same = false;
  {
    qvl::ScopedLock lock(mutex);
    same = lanProcPod == name && lanProcPodNamespace == ns;
    // Cleared only for the pod that is recorded, so a late shutdown from a replaced pod cannot
    // drop its successor. Once the name is empty, the periodic Docker checks resume.
    if (same) {
      lanProcPod.clear();
      lanProcPodNamespace.clear();
    }
  }
  message->replyResult(same ? R"({"status":"ok"})" : R"({"status":"unknown"})");
}

namespace {
// An unconfirmed report is sent again in full by the next run.
class ContainerDiscoveryStatusHandler : public M2StatusHandler {
 public:
  // The message callback does nothing because a confirmed report needs no action; only the timeout
  // and cancel paths below change state.
  explicit ContainerDiscoveryStatusHandler(int timeoutSecs)
      : M2StatusHandler(
            nullptr, [](const M2Message*, const M2Message*) {}, timeoutSecs, true) {}
  void timedOut() override { reset(); }
  void cancelled() override { reset(); }

 private:
  // Goes through the feature wrapper instead of keeping a pointer, so the handler holds no
  // reference to the feature while it waits.
  static void reset() {
    PluggableFeature<AgileDevicesFeatureInterface>::getWrapper (
        &AgileDevicesFeatureInterface::resetDeviceDiscovery)();
  }
};

std::shared_ptr<const PlatformConfig> platformConfig() {
  return PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getPlatformConfig)();
}

// Passes force as true, unlike the request at the end of migrateNamespace.
void reconfigure(const std::string& reason) {
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::reconfigurePortGroups)(
      true, reason);
}

IPCidr hostPrefix(const IPAddress& address) {
  return IPCidr(address, address.addressFamily() == AF_INET ? 32 : 128);
}
}  // namespace

// Fills one of the two maps: pods when the orchestrator is k3s, even if a Docker socket exists
// too, and otherwise containers. False means that the state is unknown, not that nothing runs, so
// callers must keep their earlier data.
bool AgileDevicesFeaturePluggableImpl::scanContainers(std::map<std::string, DockerContainer>& containerMap,
                                                      std::map<std::string, Pod>& podMap) {
  containerMap.clear();
  podMap.clear();
  if (DeviceUtils::getContainerOrchestrator() == "k3s") {
    std::string out;
    std::string line;
    if (!k3s::run(k3s::listPodsArgs(DeviceUtils::getHostName()), out, line)) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "scanContainers: error running kubectl")
          .add("cmd", line);
      return false;
    }
    JsonHash parsed;
    // The array belongs to `parsed`, which therefore has to live until the loop below is done.
    const JsonArray* items = JsonUtil::parse(out, parsed) ? parsed.getArrayValue("items") : nullptr;
    if (items == nullptr) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "scanContainers: error parsing kubectl result JSON")
          .add("len", out.size())
          .add("kubectl_out", out);
      return false;
    }
    for (unsigned i = 0; i < items->size(); ++i) {
      const JsonHash* item = (*items)[i] == nullptr ? nullptr : (*items)[i]->asObject();
      if (item == nullptr || item->getStringValue("kind") != "Pod") continue;
      Pod pod(item);
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "scanContainers: scanned container")
          .add("id", pod.id)
          .add("pod.name", pod.name)
          .add("ipaddr", pod.ips.empty() ? std::string() : pod.ips.front().toString())
          .add("pod.created", pod.created)
          .add("pod.running", pod.running)
          .add("pod.image", pod.image);
      podMap.emplace(pod.id, std::move(pod));
    }
    return true;
  }
  const std::string socket = getDockerSocket();
  if (socket.empty()) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "scanContainers: No docker socket found");
    return false;
  }
  DockerAPI api(socket);
  auto [status, list] = api.listContainers("");
  if (status != 200) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "scanContainers: docker API call failed")
        .add("url", api.getURL())
        .add("http_status", status)
        .add("error", api.getError())
        .add("path", socket);
    return false;
  }
  if (list == nullptr) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "scanContainers: error parsing result JSON")
        .add("url", api.getURL())
        .add("response_body", std::string(api.getContent()));
    return false;
  }
  for (unsigned i = 0; i < list->size(); ++i) {
    const JsonHash* item = (*list)[i] == nullptr ? nullptr : (*list)[i]->asObject();
    if (item == nullptr) continue;
    // If an id came twice, emplace would keep the first entry.
    containerMap.emplace(item->getStringValue("Id"), DockerContainer(item));
  }
  return true;
}

// Takes over a new scan and tells the platform if something changed. True means that the scan
// worked, whether or not it found a change, and is what lets doPeriodic and injectAgileIPs go on.
bool AgileDevicesFeaturePluggableImpl::scanContainers() {
  std::map<std::string, DockerContainer> scannedContainers;
  std::map<std::string, Pod> scannedPods;
  // The stored maps stay untouched after a failed scan, so a short Docker or kubectl outage does
  // not look like the removal of all containers.
  if (!scanContainers(scannedContainers, scannedPods)) return false;
  bool containersChanged = false;
  bool podsChanged = false;
  {
    qvl::ScopedLock lock(mutex);
    // Compared by value with the last scan. The flags carry the outcome out of the locked block,
    // since the platform may be called only after it.
    if (scannedContainers != containers) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
              "Docker container changes detected will update overlay port groups");
      containers = std::move(scannedContainers);
      containersChanged = true;
    }
    if (scannedPods != pods) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
              "Pod changes detected will update overlay port groups");
      pods = std::move(scannedPods);
      podsChanged = true;
    }
  }
  // The platform is called without `mutex`: its network manager calls back.
  if (containersChanged) reconfigure("containers changed");
  if (podsChanged) {
    reconfigure("pods changed");
    // The networking script is run for k3s only, and not before the device is onboarded.
    if (DeviceUtils::getContainerOrchestrator() == "k3s" &&
        PluggableFeature<ProvisioningFeatureInterface>::getWrapper(
            &ProvisioningFeatureInterface::isOnboarded)())
      DeviceUtils::runCmd("/usr/bin/velomar-networking.sh agile_devices_update", true, nullptr);
  }
  return true;
}

std::map<std::string, DockerContainer> AgileDevicesFeaturePluggableImpl::getContainers() const {
  qvl::ScopedLock lock(mutex);
  return containers;
}

// Replaces the whole map. fetchIPsFromContainers rebuilds the same map from the policy, so the
// later of the two wins.
void AgileDevicesFeaturePluggableImpl::setAgileDeviceIds(const std::map<std::string, int64_t>& ids) {
  qvl::ScopedLock lock(mutex);
  agileDeviceIds = ids;
}

// Ignores which parts changed and reloads the prefixes in full.
void AgileDevicesFeaturePluggableImpl::platformUpdated(int, const PlatformConfig*) {
  loadPortGroupMap();
}

void AgileDevicesFeaturePluggableImpl::loadPortGroupMap() {
  if (!DeviceUtils::havePlatformConfig()) return;
  // The platform is asked before the lock is taken, because it may call back into this feature.
  const std::shared_ptr<const PlatformConfig> config = platformConfig();
  qvl::ScopedLock lock(mutex);
  loadPortGroupMap(config);
}

// The caller must hold `mutex`. The maps are emptied first, so with a null configuration they stay
// empty and the matchPortGroup overloads answer -1.
void AgileDevicesFeaturePluggableImpl::loadPortGroupMap(const std::shared_ptr<const PlatformConfig>& config) {
  devicePrefixes4.clear();
  devicePrefixes6.clear();
  if (config == nullptr) return;
  std::vector<LinkConfig> links;
  config->getLinks(links);
  for (const LinkConfig& link : links) {
    if (link.getRole() != "device") continue;
    std::vector<IPConfig> ipConfigs;
    link.getIPConfigs(ipConfigs);
    for (const IPConfig& ip : ipConfigs) {
      // Only static addresses of links with the device role are used, so a device port group
      // without one never matches a container.
      if (!ip.isValid() || ip.getProto() != "static") continue;
      const IPCidr prefix(ip.getIPAddr());
      if (!prefix.isValid()) continue;
      (prefix.addressFamily() == AF_INET ? devicePrefixes4 : devicePrefixes6)
          .emplace(link.getID(), prefix.normalized());
    }
  }
}

int AgileDevicesFeaturePluggableImpl::matchPortGroup(const IPCidr& prefix, int hint) const {
  const auto& map = prefix.addressFamily() == AF_INET ? devicePrefixes4 : devicePrefixes6;
  for (const auto& [id, stored] : map)
    if (stored.includes(prefix) && (hint == -1 || hint == id)) return id;
  return -1;
}

int AgileDevicesFeaturePluggableImpl::matchPortGroup(const DockerContainer& container, int hint) const {
  for (const auto& [name, network] : container.networks) {
    if (!network.ip.isValid()) continue;
    const int id = matchPortGroup(hostPrefix(network.ip), hint);
    // Tries the container's networks in turn and takes the first that matches; ids of 0 and below
    // count as no match.
    if (id > 0) return id;
  }
  return -1;
}

// Does not look at the pod's addresses. Without a hint the first group with a valid IPv4 device
// prefix is taken; with one, the hint is returned if that group has an IPv4 prefix. Groups with
// IPv6 prefixes only are not considered, and the result is then -1.
int AgileDevicesFeaturePluggableImpl::matchPortGroup(const Pod&, int hint) const {
  for (const auto& [id, prefix] : devicePrefixes4) {
    if (hint == -1 && prefix.isValid()) return id;
    if (hint != -1 && id == hint) return hint;
  }
  return -1;
}

// Compares with all names of each container. The pointer leads into `containers`, so it may be
// used only while the caller holds `mutex`; the next scan can replace the map.
const DockerContainer* AgileDevicesFeaturePluggableImpl::lookupContainerByName(
    const std::string& name) const {
  for (const auto& [id, container] : containers)
    for (const std::string& n : container.names)
      if (n == name) return &container;
  return nullptr;
}

// As with containers, the result points into the guarded map and must not be kept after `mutex` is
// released.
const Pod* AgileDevicesFeaturePluggableImpl::lookupPodByName(const std::string& name) const {
  for (const auto& [id, pod] : pods)
    if (pod.name == name) return &pod;
  return nullptr;
}

// Forgets what has been reported, so the next containerDiscovery treats each container and pod as
// new.
void AgileDevicesFeaturePluggableImpl::resetDeviceDiscovery() {
  qvl::ScopedLock lock(mutex);
  reportedContainers.clear();
  reportedPods.clear();
}

std::set<IPAddress> AgileDevicesFeaturePluggableImpl::discoverAgileDevices() {
  std::set<IPAddress> addresses;
  // Docker is scanned afresh and a failure gives an empty set. On k3s the pods of the last scan
  // are used, so the answer can be as old as that scan.
  if (DeviceUtils::getContainerOrchestrator() != "k3s" && !scanContainers()) return addresses;
  containerDiscovery(true, &addresses);
  return addresses;
}

// Adds an entry for each container and pod worth reporting and notes it as reported straight away.
// The caller must hold `mutex` and restore the earlier notes if the message is not sent.
void AgileDevicesFeaturePluggableImpl::buildDiscoveryInfos(bool force, bool autoDetect,
                                                           std::set<IPAddress>* addresses,
                                                           DeviceDiscoveryInfos& infos) {
  // Shared by both loops: pods are reported in the same Docker part of the message as containers.
  auto addDocker = [](DeviceDiscoveryInfo* info, const std::string& id, int64_t created,
                      const std::string& image, const std::map<std::string, std::string>& labels) {
    DeviceDiscoveryInfoDocker* docker = info->mutable_docker();
    docker->set_id(id);
    docker->set_created_at(static_cast<uint64_t>(created));
    docker->set_image(image);
    for (const auto& [key, value] : labels) (*docker->mutable_labels())[key] = value;
  };
  for (const auto& [id, container] : containers) {
    if (container.names.empty()) continue;
    const std::string& name = container.names.front();
    // A container whose first name is exactly this is left out, even when force is set.
    if (name == "vl820vc") continue;
    if (!force) {
      auto reported = reportedContainers.find(name);
      // Compared by value, so a container is reported again once its data differs from the last
      // report.
      if (reported != reportedContainers.end() && reported->second == container) continue;
    }
    auto known = agileDeviceIds.find(name);
    // A container without a policy device is reported only on a forced run or with auto-detection
    // switched on.
    if (known == agileDeviceIds.end() && !force && !autoDetect) continue;
    const int portGroup = matchPortGroup(container, -1);
    // Left before it is noted as reported, so the container is tried again in later runs and
    // appears once a prefix matches.
    if (portGroup <= 0) continue;
    DeviceDiscoveryInfo* info = infos.add_infos();
    info->set_port_group(static_cast<uint32_t>(portGroup));
    info->set_ident(name);
    if (known != agileDeviceIds.end()) info->set_device_id(static_cast<uint64_t>(known->second));
    const DockerNetwork* network = container.getContainerNetwork();
    if (network != nullptr && network->ip.isValid()) {
      info->set_ip(network->ip.toByteString());
      if (addresses != nullptr) addresses->insert(network->ip);
    }
    // The six raw bytes need the explicit length, since a MAC address may contain a zero byte that
    // would end a C string early.
    if (network != nullptr && network->mac.isValid())
      info->set_mac(std::string(reinterpret_cast<const char*>(network->mac.bytes()), 6));
    addDocker(info, id, container.created, container.image, container.labels);
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Discovered container")
        .add("ident", name)
        .add("device_id", known == agileDeviceIds.end() ? -1 : known->second)
        .add("container_ip", network == nullptr ? std::string() : network->ip.toString())
        .add("container_mac", network == nullptr ? std::string() : network->mac.toString())
        .add("port_group", portGroup)
        .add("container_id", id)
        .add("image", container.image);
    reportedContainers[name] = container;
  }
  for (const auto& [id, pod] : pods) {
    if (pod.name.empty()) continue;
    if (!force) {
      auto reported = reportedPods.find(pod.name);
      if (reported != reportedPods.end() && reported->second == pod) continue;
    }
    auto known = agileDeviceIds.find(pod.name);
    if (known == agileDeviceIds.end() && !force && !autoDetect) continue;
    const int portGroup = matchPortGroup(pod, -1);
    if (portGroup <= 0) continue;
    DeviceDiscoveryInfo* info = infos.add_infos();
    info->set_port_group(static_cast<uint32_t>(portGroup));
    info->set_ident(pod.name);
    if (known != agileDeviceIds.end()) info->set_device_id(static_cast<uint64_t>(known->second));
    // Only the first address is reported, whereas fetchIPsFromContainers goes through all
    // addresses of a pod until one matches.
    const IPAddress address = pod.ips.empty() ? IPAddress() : pod.ips.front();
    if (address.isValid()) {
      info->set_ip(address.toByteString());
      if (addresses != nullptr) addresses->insert(address);
    }
    addDocker(info, id, pod.created, pod.image, pod.labels);
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Discovered container (pod)")
        .add("ident", pod.name)
        .add("device_id", known == agileDeviceIds.end() ? -1 : known->second)
        .add("pod_ip", address.isValid() ? address.toString() : std::string())
        .add("port_group", portGroup)
        .add("container_id", id)
        .add("image", pod.image);
    reportedPods[pod.name] = pod;
  }
}

// Reports new or changed containers and pods, or all that qualify when force is set. The notes of
// what was reported stay changed only if the message is handed over; otherwise the next run has to
// send the same entries again.
void AgileDevicesFeaturePluggableImpl::containerDiscovery(bool force, std::set<IPAddress>* addresses) {
  // The cache runs this feature's hook under its own lock: it is asked
  // before `mutex` is taken, never under it.
  M2Client* client = M2Client::getInstance();
  M2::M2Cache* agileCache = client->getCache();
  const bool autoDetect =
      agileCache->getBoolValue(M2Utils::makeVantorChannel("attributes"), "device_auto_detect");
  M2Connection* connection = client->getConnection();
  const bool canSend =
      connection != nullptr && connection->isConnectedWithSession() && client->isDeviceManaged();
  const int64_t peerId = agileCache->getLocalPeerID();
  auto message = std::make_unique<M2MessagePB>();
  std::map<std::string, DockerContainer> savedContainers;
  std::map<std::string, Pod> savedPods;
  {
    qvl::ScopedLock lock(mutex);
    // Snapshots from before buildDiscoveryInfos changes the originals; both failure paths below
    // put them back.
    savedContainers = reportedContainers;
    savedPods = reportedPods;
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AgileDevices::containerDiscovery")
        .add("force_reporting", force)
        .add("auto_detect", autoDetect)
        .add("containers", containers.size())
        .add("pods", pods.size());
    buildDiscoveryInfos(force, autoDetect, addresses, *message->mutable_device_infos());
    // Tested only after the build, so discoverAgileDevices gets its addresses even without a
    // connection.
    if (!canSend) {
      reportedContainers = std::move(savedContainers);
      reportedPods = std::move(savedPods);
      return;
    }
  }
  // Nothing to restore here: an entry is noted as reported only when an info was added for it.
  if (message->device_infos().infos_size() == 0) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Not sending empty device infos");
    return;
  }
  message->set_id(static_cast<uint64_t>(peerId));
  // release() gives up the message whatever the result, so it must not be used afterwards. An
  // immediate failure restores the snapshots, while a report that times out after 10 seconds is
  // dealt with by the handler, which clears the notes.
  if (!connection->publish(message.release(), new ContainerDiscoveryStatusHandler(10), 1)) {
    qvl::ScopedLock lock(mutex);
    reportedContainers = std::move(savedContainers);
    reportedPods = std::move(savedPods);
  }
}

namespace {
M2::M2Cache* agileCache() {
  return M2Client::getInstance()->getCache();
}

// A device without a port group yields -1, which matchPortGroup reads as "any group" and
// getPortGroupIP refuses.
int portGroupHint(const JsonHash& device) {
  return static_cast<int>(device.getLongValue("port_group").value_or(-1));
}

// Lists each forward with the outer port as src and the inner one as dst: 8080 forwarded to 80
// gives src 8080 and dst 80. The new array is handed to the JSON entry that the caller builds.
JsonArray* portsOf(const std::map<PortForward::Source, uint16_t>& forwards) {
  auto* ports = new JsonArray();
  for (const auto& [source, inside] : forwards) {
    auto* port = new JsonHash();
    port->add("ip", source.ip.toString());
    port->add("proto", source.proto);
    port->add("src", static_cast<long>(source.port));
    port->add("dst", static_cast<long>(inside));
    ports->push_back(port);
  }
  return ports;
}
}  // namespace

// Runs as the cache's pre-update hook and ignores the type bits. A failed scan skips just the
// container half; the port group addresses are refreshed in any case.
void AgileDevicesFeaturePluggableImpl::injectAgileIPs(int) {
  if (scanContainers()) fetchIPsFromContainers();
  fetchIPsFromOverlayPGs();
}

// Publishes the attribute agile_ips, which gives address, port group and forwarded ports for each
// policy device that is found as a pod or container. The device ids used by buildDiscoveryInfos
// are rebuilt on the way.
bool AgileDevicesFeaturePluggableImpl::fetchIPsFromContainers() {
  std::unique_ptr<JsonHash> devices(agileCache()->get(M2Utils::makeVantorChannel("devices")));
  // The cache answers an empty object for a channel it does not hold.
  if (devices == nullptr || devices->isEmpty()) return true;
  // The lambda confines the lock to this one read, so that the platform can be asked on the next
  // line without it.
  const bool needPrefixes = [this] {
    qvl::ScopedLock lock(mutex);
    return !initialized;
  }();
  const std::shared_ptr<const PlatformConfig> config =
      needPrefixes && DeviceUtils::havePlatformConfig() ? platformConfig() : nullptr;
  JsonHash result;
  // Belongs to `result` once added; the raw pointer is kept just to fill it below.
  auto* agileIps = new JsonHash();
  result.add("agile_ips", agileIps);
  {
    qvl::ScopedLock lock(mutex);
    // Started afresh, so devices that have left the policy disappear from the map.
    agileDeviceIds.clear();
    std::map<std::string, const JsonHash*> byIdent;
    for (const auto& [key, node] : devices->getMap()) {
      const JsonHash* device = node == nullptr ? nullptr : node->asObject();
      if (device == nullptr) continue;
      const std::string& ident = device->getStringValue("ident");
      // Entries with these prefixes stand for port groups, not containers, and are handled by
      // fetchIPsFromOverlayPGs.
      if (ident.empty() || startsWith(ident, "pg_net:") || startsWith(ident, "pg_ip:")) continue;
      agileDeviceIds[ident] = M2Utils::parseID(key);
      // Points into `devices`, which must therefore outlive this map.
      byIdent[ident] = device;
    }
    if (agileDeviceIds.empty()) {
      QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "No agile devices found in policy");
      return true;
    }
    if (config != nullptr) loadPortGroupMap(config);
    for (const auto& [ident, device] : byIdent) {
      const int hint = portGroupHint(*device);
      IPAddress address;
      int group = -1;
      // Doubles as the sign of a match: it is set only together with a matching address and stays
      // null if none fits. It points into the pod or container, so it is valid only under `mutex`.
      const std::map<PortForward::Source, uint16_t>* forwards = nullptr;
      // Pods are looked up first, so a container is considered only if no pod has that name.
      if (const Pod* pod = lookupPodByName(ident)) {
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Found pod for agile device")
            .add("ident", ident)
            .add("running", pod->running);
        for (const IPAddress& ip : pod->ips) {
          if (!ip.isValid()) continue;
          group = matchPortGroup(hostPrefix(ip), hint);
          if (group > 0) {
            address = ip;
            forwards = &pod->portForwards;
            break;
          }
        }
      } else if (const DockerContainer* container = lookupContainerByName(ident)) {
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Found container for agile device")
            .add("ident", ident)
            .add("running", container->running);
        for (const auto& [name, network] : container->networks) {
          if (!network.ip.isValid()) continue;
          group = matchPortGroup(hostPrefix(network.ip), hint);
          if (group > 0) {
            address = network.ip;
            forwards = &container->portForwards;
            break;
          }
        }
      } else {
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "Can't find container").add("ident", ident);
        continue;
      }
      if (forwards == nullptr) {
        QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "No address match found").add("ident", ident);
        continue;
      }
      auto* entry = new JsonHash();
      entry->add("ip_priv", address.toString());
      entry->add("pg", static_cast<long>(group));
      entry->add("ports", portsOf(*forwards));
      agileIps->add(ident, entry);
    }
  }
  // The cache is called without `mutex`: it runs this feature's hook under its own lock.
  if (agileCache()->updateLocalAttributes(result)) agileCache()->scheduleConfigUpdate(14, false);
  return true;
}

// Chooses one address for a port group from its configuration; an invalid IPCidr means that there
// is none. It touches no member guarded by `mutex` and asks the platform, so it is to be called
// without that lock.
IPCidr AgileDevicesFeaturePluggableImpl::getPortGroupIP(int portGroup) {
  if (portGroup < 1) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPortGroupIP() - invalid port group ID")
        .add("pgid", portGroup);
    return IPCidr();
  }
  const std::shared_ptr<const PlatformConfig> config = platformConfig();
  if (config == nullptr) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPortGroupIP() - invalid platform configuration");
    return IPCidr();
  }
  const JsonArray* links = config->getLinks();
  // Selects the link by id and goes on to its address list; for port group 3 the path is
  // "[id=3]/ip_configs".
  const JsonNode* found =
      links == nullptr ? nullptr : links->find("[id=" + std::to_string(portGroup) + "]/ip_configs", nullptr);
  const JsonArray* ipConfigs = found == nullptr ? nullptr : found->asArray();
  if (ipConfigs == nullptr) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "No ip_config found for port group")
        .add("pgid", portGroup);
    return IPCidr();
  }
  IPCidr taken;
  for (unsigned i = 0; i < ipConfigs->size(); ++i) {
    const JsonNode* ipConfig = (*ipConfigs)[i];
    if (ipConfig == nullptr) continue;
    const std::string& proto = ipConfig->getStringValue("proto");
    if (proto == "static") {
      const IPCidr prefix(ipConfig->getStringValue("ipaddr"));
      if (prefix.isValid() && (!taken.isValid() || prefix.addressFamily() == AF_INET)) taken = prefix;
      if (taken.addressFamily() == AF_INET) break;
    } else if (proto == "dhcp") {
      DHCPClient::Binding binding;
      if (PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getDHCPBinding)(
              portGroup, binding)) {
        // A DHCP binding ends the search and also replaces a static IPv6 address found earlier.
        // Without a binding the loop goes on to the next configuration.
        taken = binding.address;
        break;
      }
    }
  }
  return taken;
}

// Publishes the attribute pg_ips for policy entries that stand for a port group. The result is
// that of the attribute update, and false if the cache holds no devices; overlayDHCPEvent uses it
// to decide on a policy update.
bool AgileDevicesFeaturePluggableImpl::fetchIPsFromOverlayPGs() {
  std::unique_ptr<JsonHash> devices(agileCache()->get(M2Utils::makeVantorChannel("devices")));
  if (devices == nullptr || devices->isEmpty()) return false;
  JsonHash result;
  auto* pgIps = new JsonHash();
  result.add("pg_ips", pgIps);
  // Remembers the answer per port group for this call, failures included, so several entries for
  // one group cost a single lookup and agree with each other.
  std::map<int, IPCidr> prefixes;
  for (const auto& [key, node] : devices->getMap()) {
    const JsonHash* device = node == nullptr ? nullptr : node->asObject();
    if (device == nullptr) continue;
    const std::string& ident = device->getStringValue("ident");
    const bool net = startsWith(ident, "pg_net:");
    if (!net && !startsWith(ident, "pg_ip:")) continue;
    const int group = portGroupHint(*device);
    auto it = prefixes.find(group);
    if (it == prefixes.end()) it = prefixes.emplace(group, getPortGroupIP(group)).first;
    if (!it->second.isValid()) continue;
    auto* entry = new JsonHash();
    entry->add("ip_priv", net ? it->second.normalized().toString() : it->second.address().toString());
    entry->add("pg", static_cast<long>(group));
    pgIps->add(ident, entry);
  }
  return agileCache()->updateLocalAttributes(result);
}

// The binding is not read: all port group addresses are worked out again. An update is scheduled
// only if the attribute update returned true, so DHCP events without effect do not cause one.
void AgileDevicesFeaturePluggableImpl::overlayDHCPEvent(const DHCPClient::Binding&) {
  if (!fetchIPsFromOverlayPGs()) return;
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
          "Agile device IP changes detected (overlay DHCP event)- will regenerate HIP policy");
  agileCache()->scheduleConfigUpdate(12, false);
}
