// Registration of a service's threads with the heartbeat monitor, a local
// service outside this program, over one datagram socket shared by the
// process. Each thread registers with a rate in seconds and then sends a
// heartbeat at least every three quarters of it.
#pragma once

#include <cstdint>
#include <string>

#include "vantor-common/qvl-basic/rpc/UdpBase.h"

class HbClient {
 public:
  HbClient() = default;
  HbClient(const std::string& thread, int rate) : thread(thread), rate(rate) {}
  virtual ~HbClient() = default;

  void configure(const std::string& thread, int rate);
  void registerClient();
  void unregisterClient();
  void suspendHeartbeats();
  void resumeHeartbeats();
  // True when a heartbeat went out or none was due to anyone; false when
  // it was not yet due or the send failed.
  bool heartBeat();

  // Sets the service and the monitor's address, and clears what an earlier
  // run of the service left registered.
  static bool init(const std::string& service, const SockAddr& destination);
  static void tearDown();
  static bool isConfigured() { return !service.empty(); }
  static bool unregisterService(const std::string& service);

  static std::string service;
  static UdpClient udpSock;

 protected:
  // "<service>/<thread>"
  std::string path() const;

  std::string thread;
  // The heartbeat text: "<service>/<thread> <rate>".
  std::string key;
  int32_t rate = -1;
  // Wall-clock seconds of the last registration or heartbeat.
  int64_t lastSent = 0;
};
