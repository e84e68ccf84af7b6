// Host network configuration from "platform.json": the underlay port groups
// written as systemd-networkd files, and the host's network service switched
// on or off through systemctl.
//
// NetWrangler is the abstract writer (its service is NetworkManager);
// NetWranglerSystemd writes one .network file per port group and beside it a
// .link file (wired) or a .netdev file (VLAN, bridge, bond). Every step is a
// virtual slot, so a subclass may replace any of them. One writer serves one
// thread at a time.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/net/Route.h"

class NetWrangler {
 public:
  // Runs one shell command line; true when it succeeded.
  using CommandRunner = std::function<bool(const std::string& command)>;

  // The process-wide writer, a NetWranglerSystemd made on first use.
  static NetWrangler* getInstance();
  // Replaces how enable() and disable() run their commands (the default goes
  // through the shell); an empty runner restores the default.
  static void setCommandRunner(CommandRunner runner);

  virtual ~NetWrangler();

  virtual void initialize(PlatformConfig* config);
  virtual void enable();
  virtual void disable();
  virtual void BindMacs();
  virtual std::string pathFor(int number, const std::string& name, const std::string& kind);
  virtual void create(Port& port, std::ofstream& networkFile, std::ofstream& deviceFile);
  virtual bool writeParents(Port& port, std::ostream& out);
  virtual void writePhy(Port& port, std::ostream& out);
  virtual void writeVlan(Port& port, std::ostream& out);
  virtual void writeBond(Port& port, std::ostream& out);
  virtual void writeBridge(Port& port, std::ostream& out);
  virtual void writeNetwork(std::ostream& out);
  virtual void writeOut(Port& port);
  virtual void writeParams(std::ostream& out, const std::vector<std::string>* names,
                           std::map<std::string, std::string> params);
  virtual bool Write();
  virtual void writeRoute(Route& route, std::ostream& out);
  virtual void writeRoutePolicy(Route& route, std::ostream& out);

 protected:
  // Through the installed runner; the result is only for the log.
  static bool runCommand(const std::string& command);
};

class NetWranglerSystemd : public NetWrangler {
 public:
  struct NetDhcpParameters {
    uint8_t dhcp4 = 0;
    uint8_t dhcp6 = 0;
    std::string clientIdentifier;
    uint8_t ipv6AcceptRA = 0;
    std::string gateway4;
    std::string gateway6;
    std::string reserved1;
    std::string reserved2;
    std::string reserved3;
    Route staticRoutes[2];
  };
  struct NetBridgeParameters {
    std::string values[6];
  };
  struct NetBondParameters {
    std::string values[19] = {"balance-rr", "layer2", "slow"};
  };

  NetWranglerSystemd();
  ~NetWranglerSystemd() override;
  NetWranglerSystemd(const NetWranglerSystemd&) = delete;
  NetWranglerSystemd& operator=(const NetWranglerSystemd&) = delete;

  void initialize(PlatformConfig* config) override;
  void enable() override;
  void disable() override;
  void BindMacs() override;
  std::string pathFor(int number, const std::string& name, const std::string& kind) override;
  void create(Port& port, std::ofstream& networkFile, std::ofstream& deviceFile) override;
  bool writeParents(Port& port, std::ostream& out) override;
  void writePhy(Port& port, std::ostream& out) override;
  void writeVlan(Port& port, std::ostream& out) override;
  void writeBond(Port& port, std::ostream& out) override;
  void writeBridge(Port& port, std::ostream& out) override;
  void writeNetwork(std::ostream& out) override;
  void writeOut(Port& port) override;
  void writeParams(std::ostream& out, const std::vector<std::string>* names,
                   std::map<std::string, std::string> params) override;
  bool Write() override;
  void writeRoute(Route& route, std::ostream& out) override;
  void writeRoutePolicy(Route& route, std::ostream& out) override;

  // The host's interfaces, those inside network namespaces included.
  void getInterfaceConfig(std::vector<NetInterface>& out);
  // False without "platform.json"; loads it once.
  bool getPlatformConfig();
  bool getPortConfig(std::vector<PortConfig>& out);
  // The bridges and bonds the interface belongs to and the VLANs built on it.
  std::vector<NetInterface> Child2Parent(const std::string& name);
  // Name and driver of the named interface as "platform.json" describes it.
  bool getInterfaces(const std::string& name, Port& port);

  // One interface of a link as a port record: the link's name, the host's
  // kind of the interface, the port's place and the IP configuration at the
  // interface's position (null: none, so no address settings).
  static void portFromLink(const LinkConfig& link, const PortConfig& port, const IfConfig& iface,
                           const IPConfig* ip, Port& out);

  // The folder the files go to; ends with "/". Tests point it elsewhere.
  const std::string& getNetworkDir() const { return networkDir; }
  void setNetworkDir(const std::string& dir);
  bool getBindMacs() const { return bindMacs != 0; }
  // A link name usable as part of a file name in networkDir and as a
  // value on one line of the files.
  static bool isPlainFileName(const std::string& name);

 protected:
  int32_t bindMacs = 0;
  std::string networkDir = "/etc/systemd/network/";
  int32_t fileOrder = 60;
  NetDhcpParameters dhcpParams;
  std::vector<std::string> bridgeParamNames;
  NetBridgeParameters bridgeParams;
  std::map<std::string, std::string> bridgeParamMap;
  std::vector<std::string> bondParamNames;
  NetBondParameters bondParams;
  std::map<std::string, std::string> bondParamMap;
  std::ofstream networkFile;
  std::ofstream deviceFile;
  PlatformConfig* loadedConfig = nullptr;
  PlatformConfig platformConfig;

 private:
  // Files of the running pass (the first open truncates, later ones append)
  // and of the pass before, whose leftovers the pass removes.
  std::set<std::string> passFiles_;
  std::set<std::string> writtenFiles_;
};
