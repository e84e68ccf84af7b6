// The editions of the agent service, one per kind of device. An edition
// decides only which features the service enables, in which order.
#pragma once

#include "map2/service/HipService.h"

// Installable software agents.
class HipInstallable : public HipService {
 public:
  // The running service when it is an installable edition, else null.
  static HipInstallable* getInstance();

  void createInstance() override;

  // Tells the manager, marks the device unmanaged and removes the identity
  // files and the manager-sourced state; "device_id" too when asked.
  void doFactoryReset(bool cleanDeviceId);

  void registerFeaturesLinuxSolvix();
  // Lists of the agent on other systems; the Linux service never calls them.
  void registerFeaturesWinSolvix();
  void registerFeaturesMacOSSolvix();
  void registerFeaturesAndroidSolvix();
  void registerFeaturesiOSSolvix();
};

// The software agent on a host.
class Solvix : public HipInstallable {};

// The server agent: the same features as the host agent.
class Tarvix : public Solvix {
 public:
  void createInstance() override;
};

// Appliances that run the software as their firmware.
class Brontix : public HipService {
 public:
  void createInstance() override;
};

// The gateway appliance.
class Kestrix : public Brontix {};

// The management server appliance: its own short list, not the appliance one.
class HipDirigon : public Brontix {
 public:
  void createInstance() override;
};
