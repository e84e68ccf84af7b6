/*
 * Carries saved port settings over to freshly found ports and fills in defaults. Saved ports are
 * matched either by slot, number and VLAN or by name, and a match overrides what discovery chose.
 * Saved VLAN and Wi-Fi ports with no counterpart can be added back, and default priorities follow
 * the order of the list.
 */
#include <iostream>

#include "vantor-common/platform/PlatformUtils.h"

// The result points into the vector, so it is valid only until the vector grows or is reordered.
// The copy functions below just test it for null before they push.
const Port* PlatformUtils::findInterfaceByPort(const std::vector<Port>& ports, unsigned slot, unsigned port,
                                               unsigned vlan) {
  for (const Port& p : ports) {
    if (static_cast<unsigned>(p.getSlotNum()) == slot && static_cast<unsigned>(p.getPortNum()) == port &&
        static_cast<unsigned>(p.getVlanID()) == vlan)
      return &p;
  }
  return nullptr;
}

const Port* PlatformUtils::findInterfaceByName(const std::vector<Port>& ports, const std::string& name) {
  for (const Port& p : ports)
    if (p.getName() == name) return &p;
  return nullptr;
}

void PlatformUtils::updatePortModesByPortNum(std::vector<Port>& ports, const std::vector<Port>& saved,
                                             const std::string& defaultMode) {
  for (Port& port : ports) {
    std::string mode = port.getMode().empty() ? defaultMode : port.getMode();
    std::string zone;
    std::string media;
    std::cout << "Port type: " << Port::portTypeStr(port.getType()) << " Port Prio: " << port.getPriority()
              << std::endl;
    // A match replaces the mode even when the saved one is empty. Without a match, zone and media
    // are cleared, while the priority is left alone either way.
    if (const Port* s = findInterfaceByPort(saved, port.getSlotNum(), port.getPortNum(), port.getVlanID())) {
      mode = s->getMode();
      zone = s->getZone();
      media = s->getMedia();
    }
    port.setMode(mode);
    port.setZone(zone);
    port.setMedia(media);
  }
}

void PlatformUtils::updatePortModesByName(std::vector<Port>& ports, const std::vector<Port>& saved,
                                          const std::string& defaultMode) {
  for (Port& port : ports) {
    std::string mode = port.getMode().empty() ? defaultMode : port.getMode();
    std::string zone;
    std::string media;
    // Unlike the merge by number, this one also writes the priority: a port with no saved entry is
    // reset to 0.
    int priority = 0;
    if (const Port* s = findInterfaceByName(saved, port.getName())) {
      mode = s->getMode();
      zone = s->getZone();
      priority = s->getPriority();
      media = s->getMedia();
    }
    port.setMode(mode);
    port.setZone(zone);
    port.setPriority(priority);
    port.setMedia(media);
  }
}

void PlatformUtils::copyVlanPorts(std::vector<Port>& ports, const std::vector<Port>& saved) {
  if (!DeviceUtils::haveCapability("port_vlan")) return;
  for (const Port& s : saved) {
    if (s.getType() != PORT_TYPE_VLAN) continue;
    // Because additions go into the same list, two saved entries with equal slot, number and VLAN
    // add just one port.
    if (findInterfaceByPort(ports, s.getSlotNum(), s.getPortNum(), s.getVlanID()) != nullptr) continue;
    // Built from the name and the settings copied here, so a saved address or MAC is not carried
    // over. copyWifiPorts, in contrast, copies the whole port.
    Port added(s.getName());
    added.setMode(s.getMode());
    added.setZone(s.getZone());
    added.setPriority(s.getPriority());
    added.setMedia(s.getMedia());
    added.setSlotNum(s.getSlotNum());
    added.setPortNum(s.getPortNum(), s.getVlanID());
    added.setType(PORT_TYPE_VLAN);
    ports.push_back(added);
  }
}

void PlatformUtils::copyWifiPorts(std::vector<Port>& ports, const std::vector<Port>& saved) {
  if (!DeviceUtils::haveCapability("wifi")) return;
  for (const Port& s : saved) {
    if (!isWifiDev(s.getName())) continue;
    if (findInterfaceByPort(ports, s.getSlotNum(), s.getPortNum(), s.getVlanID()) != nullptr) continue;
    ports.push_back(s);
  }
}

void PlatformUtils::setDefaultPriorities(std::vector<Port>& ports) {
  // Goes by list order: shared ports of type cell, wired, wired get 10, 0 and 20. Ports that are
  // not shared keep their priority.
  int next = 10;
  bool wiredTaken = false;
  for (Port& port : ports) {
    if (port.getMode() != "shared") continue;
    if (!wiredTaken && port.getType() == PORT_TYPE_WIRED) {
      port.setPriority(0);
      wiredTaken = true;
      continue;
    }
    port.setPriority(next);
    next += 10;
  }
}
