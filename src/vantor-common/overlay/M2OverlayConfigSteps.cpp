// Load steps for devices and device groups, L4 and overlay policies and
// relay rules. They hold their places in the load order and succeed without
// effect until those parts of the model are built.
#include "vantor-common/overlay/M2OverlayConfig.h"

bool M2OverlayConfig::loadLocalDevices(const M2DataSource*) {
  return true;
}

bool M2OverlayConfig::loadDeviceGroups(const M2DataSource*) {
  return true;
}

bool M2OverlayConfig::loadL4Policies(const M2DataSource*) {
  return true;
}

bool M2OverlayConfig::loadOverlayPolicies(const M2DataSource*) {
  return true;
}

bool M2OverlayConfig::loadRelayPolicies(const M2DataSource*) {
  return true;
}

void M2OverlayConfig::injectBackhaulBypassPolicy() {}
