// Follows the rtnetlink events of one or more network namespaces on a
// thread of its own ("netlink_mon") and hands each parsed link, address,
// route and neighbour change to the handlers set, with the name of the
// namespace it happened in. The monitor only listens.
//
// Handlers run on the monitor's thread with its lock held: a handler must
// not call the same monitor. Setters may be called from any thread; each
// one makes the thread reload (the idle handler runs, every socket is bound
// again with the groups of the handlers set). An unset handler adds no
// multicast groups and is never called.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

class Netlink::Monitor {
 public:
  // present: true for an object created or changed, false for one removed.
  using IdleHandler = std::function<void()>;
  using LinkHandler = std::function<void(const std::string& ns, const LinkInfo& link, bool present)>;
  using AddressHandler =
      std::function<void(const std::string& ns, const LinkInfo& link, const IPCidr& address, bool present)>;
  using RouteHandler = std::function<void(const std::string& ns, const Route& route, bool present)>;
  using NeighborHandler = std::function<void(const std::string& ns, const Neighbor& neighbor, bool present)>;

  class Implementation;

  // Throws std::system_error "Netlink::Monitor event_fd" when the control
  // descriptor cannot be made.
  Monitor();
  // Waits for a running handler to return.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The empty name is the calling thread's namespace. A name already
  // subscribed gets a new socket. Throws the namespace guard's
  // std::runtime_error when the namespace cannot be entered.
  Monitor& subscribeNetns(const std::string& name);
  Monitor& unsubscribeNetns(const std::string& name);
  // Called after every `seconds` of waiting, and at every reload.
  Monitor& idleHandler(unsigned seconds, IdleHandler handler);
  Monitor& linkHandler(LinkHandler handler);
  Monitor& addressHandler(AddressHandler handler);
  Monitor& routeHandler(RouteHandler handler);
  Monitor& neighborHandler(NeighborHandler handler);

 private:
  std::unique_ptr<Implementation> impl;
};
