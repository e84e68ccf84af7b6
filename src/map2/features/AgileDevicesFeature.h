// The "AgileDevices" feature: Docker containers or k3s pods beside the
// agent, matched to the device port groups and reported to the manager as
// discovered devices; overlay namespaces backed by Docker containers, checked every 10 seconds and moved onto
// a container's new namespace when it was recreated, and a k3s pod taking over the LAN-proc namespace through
// the local socket.
//
// Lock order: `mutex` guards the members only and is never held around a
// call into the platform feature, whose network manager calls
// registerNetworkNamespace and createNetworkNamespace under its own lock.
// `migrationMutex` orders the namespace checks and migrations among
// themselves; nothing the platform calls takes it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "map2/docker/DockerAPI.h"
#include "map2/feature/TimedFeatureInterface.h"
#include "map2/feature/interfaces/AgileDevicesFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class DeviceDiscoveryInfos;

class AgileDevicesFeaturePluggableImpl : public AgileDevicesFeaturePluggable, public TimedFeatureInterface {
 public:
  AgileDevicesFeaturePluggableImpl();

  std::set<IPAddress> discoverAgileDevices() override;
  void resetDeviceDiscovery() override;
  void registerNetworkNamespace(const std::string& netns, const std::string& container) override;
  void overlayDHCPEvent(const DHCPClient::Binding& binding) override;
  bool createNetworkNamespace(const std::string& container, const std::string& netns,
                              const std::string& sysfsPath) override;
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void platformUpdated(int kind, const PlatformConfig* platform) override;
  void doPeriodic(const std::string& name) override;

  // One scan into the maps (both emptied first); false when it failed.
  static bool scanContainers(std::map<std::string, DockerContainer>& containerMap,
                             std::map<std::string, Pod>& podMap);
  // Scans and, on a change, has the port groups reconfigured.
  bool scanContainers();

  // Guards the members; a caller of the functions below that require it
  // takes it first.
  mutable qvl::Mutex mutex;
  // A port-group id, or -1; a hint of -1 takes any port group.
  int matchPortGroup(const IPCidr& prefix, int hint) const REQUIRES(mutex);
  int matchPortGroup(const DockerContainer& container, int hint) const REQUIRES(mutex);
  int matchPortGroup(const Pod& pod, int hint) const REQUIRES(mutex);
  // The report of the containers and pods not reported yet (all when
  // forced); their addresses go into `addresses` when given.
  void containerDiscovery(bool force, std::set<IPAddress>* addresses);
  // The infos of that report; the reported maps take in what they hold.
  void buildDiscoveryInfos(bool force, bool autoDetect, std::set<IPAddress>* addresses,
                           DeviceDiscoveryInfos& infos) REQUIRES(mutex);
  void loadPortGroupMap();

  // The configuration cache's hook before each policy or overlay rebuild.
  void injectAgileIPs(int types);
  // "agile_ips": the addresses of the agile devices of the "devices" channel.
  bool fetchIPsFromContainers();
  // "pg_ips": the addresses of the port-group devices; whether they changed.
  static bool fetchIPsFromOverlayPGs();
  // The static (IPv4 first) or DHCP address of a port group.
  static IPCidr getPortGroupIP(int portGroup);
  void setAgileDeviceIds(const std::map<std::string, int64_t>& ids);
  std::map<std::string, DockerContainer> getContainers() const;

  // "/var/run/docker.sock" or "/etc/docker.sock", whichever is a socket.
  static std::string getDockerSocket();

  // Recreates, starts and re-homes the containers behind the namespaces.
  void checkDockerNamespaceContainers();
  // Moves the port group of `netns` into the namespace at `target` and
  // registers that one under the name.
  bool migrateNamespace(const std::string& netns, const std::string& container, const std::string& target);
  bool setupPodLanProc(const std::string& podName, const std::string& podNamespace);

  std::map<std::string, std::string> getNamespaceContainers() const;
  std::pair<std::string, std::string> getLanProcPod() const;

 private:
  void handleLanProcPodInitialize(JsonRpcMessage* message);
  void handleLanProcPodStatus(JsonRpcMessage* message);
  void handleLanProcPodShutdown(JsonRpcMessage* message);
  bool findLanProcNetns(std::string& netns);

  void loadPortGroupMap(const std::shared_ptr<const PlatformConfig>& config) REQUIRES(mutex);
  const DockerContainer* lookupContainerByName(const std::string& name) const REQUIRES(mutex);
  const Pod* lookupPodByName(const std::string& name) const REQUIRES(mutex);

  std::map<std::string, DockerContainer> containers GUARDED_BY(mutex);
  std::map<std::string, DockerContainer> reportedContainers GUARDED_BY(mutex);
  std::map<std::string, Pod> pods GUARDED_BY(mutex);
  std::map<std::string, Pod> reportedPods GUARDED_BY(mutex);
  std::map<std::string, int64_t> agileDeviceIds GUARDED_BY(mutex);
  std::multimap<int, IPCidr> devicePrefixes4 GUARDED_BY(mutex);
  std::multimap<int, IPCidr> devicePrefixes6 GUARDED_BY(mutex);
  std::map<std::string, std::string> namespaceContainers GUARDED_BY(mutex);
  std::string lanProcPod GUARDED_BY(mutex);
  std::string lanProcPodNamespace GUARDED_BY(mutex);
  qvl::Mutex migrationMutex ACQUIRED_BEFORE(mutex);
  bool initialized = false;

  JsonRpcDispatcher::Binding podInitializeBinding;
  JsonRpcDispatcher::Binding podStatusBinding;
  JsonRpcDispatcher::Binding podShutdownBinding;
};

// The feature object, registered under "AgileDevices" before main.
extern AgileDevicesFeaturePluggableImpl AgileDevicesFeaturePluggableImpl_ementation;
