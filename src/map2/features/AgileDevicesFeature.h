// The "AgileDevices" feature: overlay namespaces backed by Docker
// containers, checked every 10 seconds and moved onto a container's new
// namespace when it was recreated, and a k3s pod taking over the LAN-proc
// namespace through the local socket.
//
// Lock order: `mutex` guards the members only and is never held around a
// call into the platform feature, whose network manager calls
// registerNetworkNamespace and createNetworkNamespace under its own lock.
// `migrationMutex` orders the namespace checks and migrations among
// themselves; nothing the platform calls takes it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "map2/docker/DockerAPI.h"
#include "map2/feature/TimedFeatureInterface.h"
#include "map2/feature/interfaces/AgileDevicesFeature.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class AgileDevicesFeaturePluggableImpl : public AgileDevicesFeaturePluggable, public TimedFeatureInterface {
 public:
  AgileDevicesFeaturePluggableImpl();

  void registerNetworkNamespace(const std::string& netns, const std::string& container) override;
  bool createNetworkNamespace(const std::string& container, const std::string& netns,
                              const std::string& sysfsPath) override;
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void doPeriodic(const std::string& name) override;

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

  std::map<std::string, std::string> namespaceContainers;
  std::string lanProcPod;
  std::string lanProcPodNamespace;
  mutable std::mutex mutex;
  std::mutex migrationMutex;
  bool initialized = false;

  JsonRpcDispatcher::Binding podInitializeBinding;
  JsonRpcDispatcher::Binding podStatusBinding;
  JsonRpcDispatcher::Binding podShutdownBinding;
};

// The feature object, registered under "AgileDevices" before main.
extern AgileDevicesFeaturePluggableImpl AgileDevicesFeaturePluggableImpl_ementation;
