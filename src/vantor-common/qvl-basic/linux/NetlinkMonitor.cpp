/*
 * Watches routing netlink events of several namespaces on one worker thread and passes them to the
 * registered handlers. Callers change the settings under the mutex, set reload and write to an
 * eventfd; the worker then wakes, binds the event sockets again to match the handlers now set, and
 * goes back to waiting. It gives up the mutex only while it waits, so handlers run with the mutex
 * held and setters wait for them to finish. When the kernel drops events, the worker reads the
 * current state through a second socket and announces it through the same handlers.
 */
#include "vantor-common/qvl-basic/linux/NetlinkMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkImpl.h"
#include "vantor-common/qvl-basic/log/Summarize.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

constexpr unsigned kLinkGroups = RTMGRP_LINK;
constexpr unsigned kAddressGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
constexpr unsigned kRouteGroups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
constexpr unsigned kNeighborGroups = RTMGRP_NEIGH;
// Caps how many namespaces a control event's log line spells out.
constexpr unsigned kSummaryLimit = 10;

using SocketPtr = std::unique_ptr<mnl_socket, int (*)(mnl_socket*)>;

// Non-blocking, so drain can read until EAGAIN without stalling the worker. On failure the pointer
// is null and errno holds the cause.
SocketPtr openEventSocket() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return SocketPtr(nl, mnl_socket_close);
}

// Overflows closer together than this belong to one flood.
constexpr long kOverflowQuiet = 60L * 1000000L;

}  // namespace

// Holds the settings, the subscribed namespaces and the worker thread. Whatever callers and the
// worker share is guarded by mutex, while event_fd is fixed before the thread starts and closed
// after it has ended.
class Netlink::Monitor::Implementation {
 public:
  // One subscribed namespace: its event socket, a socket for the dumps that
  // follow lost events, and the cache of its interface names. All three
  // were made inside the namespace.
  struct NetNS {
    // Has to run on a thread that is inside the namespace, because a socket belongs for good to
    // the namespace it was created in. Throws std::system_error if either socket cannot be opened.
    explicit NetNS(const std::string& n) : name(n), nl(openEventSocket()), dump(nullptr, mnl_socket_close) {
      // Saved at once, since building the interface cache may overwrite the errno of the event
      // socket.
      const int err = errno;
      cache = std::make_unique<InterfaceCache>();
      if (!nl) throw std::system_error(err, std::generic_category(), "netlink socket");
      dump.reset(open_rtnl_socket());
      if (!dump) throw std::system_error(errno, std::generic_category(), "netlink socket");
      // Recorded only after the last check that throws, because an unfinished object gets no
      // destructor call to take the records back.
      tmstat_record_fd(getFD(), ("nl_mon netlink " + name).c_str());
      tmstat_record_fd(cache->getFD(), ("nl_mon ifcache " + name).c_str());
    }
    // This body runs before the members are destroyed, so the descriptors are still open when
    // their records are removed.
    ~NetNS() {
      if (cache) tmstat_record_fd_close(cache->getFD());
      if (nl) tmstat_record_fd_close(getFD());
    }
    NetNS(const NetNS&) = delete;
    NetNS& operator=(const NetNS&) = delete;

    int getFD() const { return nl ? mnl_socket_get_fd(nl.get()) : -1; }
    void subscribe(bool link, bool address, bool route, bool neighbor);
    // Announces every object of the kinds asked for again.
    void resync(const nl_handler& handler, bool link, bool address, bool route, bool neighbor);

    std::string name;
    SocketPtr nl;
    SocketPtr dump;
    std::unique_ptr<InterfaceCache> cache;
    // Lost events are told once a flood, not at every overflow.
    long lastOverflowNote = 0;
    // Overflows since the last warning, reported and reset to 0 by the next one.
    unsigned overflowsSinceNote = 0;
  };
  using NetNSMap = std::map<std::string, std::unique_ptr<NetNS>>;

  Implementation();
  ~Implementation();

  void subscribeNetns(const std::string& name) EXCLUDES(mutex);
  void unsubscribeNetns(const std::string& name) EXCLUDES(mutex);
  // One of the handlers below, named by its member.
  template <class T>
  void set(T Implementation::*field, T value, const char* whence) EXCLUDES(mutex) {
    qvl::ScopedLock lock(mutex);
    this->*field = std::move(value);
    // Which event groups a socket needs depends on which handlers are set, so the worker has to
    // bind again after each change.
    reload = true;
    wake_worker(whence);
  }
  void setIdle(unsigned seconds, IdleHandler handler) EXCLUDES(mutex);

  // Called on the worker with the mutex held.
  LinkHandler link_handler GUARDED_BY(mutex);
  AddressHandler address_handler GUARDED_BY(mutex);
  RouteHandler route_handler GUARDED_BY(mutex);
  NeighborHandler neighbor_handler GUARDED_BY(mutex);

 private:
  void wake_worker(const char* whence);
  void work() EXCLUDES(mutex);
  // Reads the control event; false when the thread must end.
  bool control(long& idleLeft, bool& resubscribe) REQUIRES(mutex);
  // Reads pending events of one namespace into buffer and passes them on. The caller keeps the
  // mutex, so neither the namespace nor the handlers can change meanwhile.
  void drain(NetNS& ns, std::vector<char>& buffer) REQUIRES(mutex);

  qvl::Mutex mutex;
  // Wakes the worker out of its wait for new settings or shutdown.
  int event_fd;
  bool shutdown GUARDED_BY(mutex) = false;
  // Tells a change of settings from a bare wake-up; set by callers and cleared by the worker in
  // control.
  bool reload GUARDED_BY(mutex) = false;
  // In seconds; the worker multiplies by 1000000 to match its clock.
  unsigned idle_interval GUARDED_BY(mutex) = 0;
  IdleHandler idle_handler GUARDED_BY(mutex);
  // Keyed by namespace name, so each name has at most one entry.
  NetNSMap namespaces GUARDED_BY(mutex);
  std::thread worker;
};

std::ostream& operator<<(std::ostream& out, const Netlink::Monitor::Implementation::NetNSMap::value_type& e) {
  return out << "{" << e.first << ", nl_fd: " << e.second->getFD() << ", ifc_fd: " << e.second->cache->getFD()
             << "}";
}

// Binding replaces the whole group mask, so this both adds and drops subscriptions. With only a
// link and a route handler the mask is 0x1 | 0x40 | 0x400 = 0x441; with no handler it is 0.
void Netlink::Monitor::Implementation::NetNS::subscribe(bool link, bool address, bool route, bool neighbor) {
  if (!nl) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Netlink::Monitor::NetNS::subscribe netlink socket net opened")
        .add("ns", name);
    return;
  }
  const unsigned groups = (link ? kLinkGroups : 0) | (address ? kAddressGroups : 0) |
                          (route ? kRouteGroups : 0) | (neighbor ? kNeighborGroups : 0);
  // The kernel picks the port id at the first bind; later binds must name
  // it, or it refuses them and the groups stay as they were.
  if (mnl_socket_bind(nl.get(), groups, mnl_socket_get_portid(nl.get())) < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Netlink::Monitor::NetNS::subscribe unable to bind")
        .add("ns", name)
        .addHex("groups", groups)
        .addSocketErrno();
    return;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
          "Netlink::Monitor::NetNS::subscribe resubscribing to netns")
      .add("ns", name)
      .addInt("nl_fd", getFD())
      .addHex("groups", groups);
}

// Dumps go over the separate dump socket, so their replies do not mix with events queued on the
// event socket. A receiver must expect objects it has already been told about.
void Netlink::Monitor::Implementation::NetNS::resync(const nl_handler& handler, bool link, bool address,
                                                     bool route, bool neighbor) {
  constexpr uint16_t kDump = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
  // Links first, so the later kinds find their interface names.
  if (link || address) {
    ifi_req req(RTM_GETLINK, kDump);
    do_request_response(dump.get(), req.nlh(), handler);
  }
  if (address) {
    ifa_req req(RTM_GETADDR, kDump);
    do_request_response(dump.get(), req.nlh(), handler);
  }
  if (route) {
    rtm_req req(RTM_GETROUTE, kDump);
    do_request_response(dump.get(), req.nlh(), handler);
  }
  if (neighbor) {
    ndm_req req(RTM_GETNEIGH, kDump);
    do_request_response(dump.get(), req.nlh(), handler);
  }
}

// The eventfd has to be ready before the thread starts, as the worker polls it from its first
// pass.
Netlink::Monitor::Implementation::Implementation() : event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (event_fd < 0) throw std::system_error(errno, std::generic_category(), "Netlink::Monitor event_fd");
  worker = std::thread([this] { work(); });
  tmstat_record_fd(event_fd, "nl_mon event_fd");
}

// Blocks until the worker has ended. The object must not be destroyed from one of its own
// handlers, as the worker would then wait for itself.
Netlink::Monitor::Implementation::~Implementation() {
  {
    qvl::ScopedLock lock(mutex);
    shutdown = true;
    wake_worker("~Implementation");
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
          "Netlink::Monitor sent shutdown request, waiting for thread");
  // Joined with the mutex released, since the worker needs it to see shutdown. The eventfd is
  // closed only afterwards, because the worker polls it until then.
  worker.join();
  tmstat_record_fd_close(event_fd);
  ::close(event_fd);
}

// The eventfd adds up writes until it is read, so several changes in quick succession can reach
// the worker as a single wake-up: two writes of 1 are read as one value of 2.
void Netlink::Monitor::Implementation::wake_worker(const char* whence) {
  const uint64_t one = 1;
  if (::write(event_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Netlink::Monitor failed to send wake event")
        .addInt("event_fd", event_fd)
        .add("whence", whence)
        .addErrno();
}

// Subscribing a name again replaces its entry with new sockets. Failure to open a socket is only
// logged, whereas an exception from entering the namespace reaches the caller.
void Netlink::Monitor::Implementation::subscribeNetns(const std::string& name) {
  qvl::ScopedLock lock(mutex);
  // Puts the calling thread inside the namespace while NetNS opens its sockets; the worker itself
  // never has to enter it.
  LXNS::ScopedNamespace in(name, "Netlink::Monitor::subscribeNetns");
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Netlink::Monitor::subscribeNetns").add("ns", name);
  try {
    // Built completely before it is stored, so a failure leaves an earlier subscription of the
    // same name in place.
    auto ns = std::make_unique<NetNS>(name);
    namespaces[name] = std::move(ns);
    reload = true;
    wake_worker("subscribeNetns");
  } catch (const std::system_error& e) {
    // The logger takes its error text from errno, so the code carried by the exception is put back
    // there.
    errno = e.code().value();
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Netlink::Monitor::subscribeNetns failed to open socket")
        .add("ns", name)
        .addSocketErrno();
  }
}

void Netlink::Monitor::Implementation::unsubscribeNetns(const std::string& name) {
  qvl::ScopedLock lock(mutex);
  // Destroys the sockets while the worker may be waiting on them; the wake-up makes it rebuild its
  // descriptor list. An unknown name removes nothing.
  namespaces.erase(name);
  reload = true;
  wake_worker("unsubscribeNetns");
}

void Netlink::Monitor::Implementation::setIdle(unsigned seconds, IdleHandler handler) {
  qvl::ScopedLock lock(mutex);
  idle_interval = seconds;
  idle_handler = std::move(handler);
  reload = true;
  wake_worker("idleHandler");
}

// Reading resets the eventfd counter, so one call answers all wake-ups so far. A failed read
// returns true, which keeps the worker running.
bool Netlink::Monitor::Implementation::control(long& idleLeft, bool& resubscribe) {
  uint64_t val = 0;
  if (::read(event_fd, &val, sizeof val) != static_cast<ssize_t>(sizeof val)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Netlink::Monitor failed to read eventfd")
        .addSocketErrno();
    return true;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Netlink::Monitor received control event")
      .add("val", val)
      .add("shutdown", shutdown)
      .add("reload", reload)
      .add("namespaces", BasicLog::Summarize<NetNSMap>(namespaces, "netns", kSummaryLimit));
  // Checked before reload, so a pending change is not carried out once shutdown is set.
  if (shutdown) return false;
  if (reload) {
    reload = false;
    // Every change of settings runs the idle work at once and starts its interval anew.
    if (idle_handler) idle_handler();
    idleLeft = static_cast<long>(idle_interval) * 1000000L;
    resubscribe = true;
  }
  return true;
}

// The parser gets a callback only for kinds that have a handler. The callbacks add the namespace
// name, which they hold by reference; this is valid because the entry cannot be erased while the
// mutex is held.
void Netlink::Monitor::Implementation::drain(NetNS& ns, std::vector<char>& buffer) {
  RTParse parse(*ns.cache, Netlink::Implementation::rtcache);
  const std::string& name = ns.name;
  // The parser calls these within this function, the mutex still held.
  const LinkHandler* link = &link_handler;
  const AddressHandler* address = &address_handler;
  const RouteHandler* route = &route_handler;
  const NeighborHandler* neighbor = &neighbor_handler;
  if (*link) parse.linkHandler([link, &name](const LinkInfo& l, bool present) { (*link)(name, l, present); });
  if (*address)
    parse.addressHandler([address, &name](const LinkInfo& l, const IPCidr& a, bool present) {
      (*address)(name, l, a, present);
    });
  if (*route)
    parse.routeHandler([route, &name](const Route& r, bool present) { (*route)(name, r, present); });
  if (*neighbor)
    parse.neighborHandler(
        [neighbor, &name](const Neighbor& n, bool present) { (*neighbor)(name, n, present); });
  const nl_handler handler = [&parse](const nlmsghdr* m) { return parse(m); };

  int ret = MNL_CB_OK;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(ns.nl.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An empty queue is the normal end and not an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ret = MNL_CB_OK;
        break;
      }
      if (errno != ENOBUFS) {
        QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
                "Netlink::Monitor failed to receive netlink message")
            .addSocketErrno();
        break;
      }
      // The kernel dropped events: announce the current state instead.
      ++ns.overflowsSinceNote;
      const long now = get_monotonic_time();
      // The gap is measured from the previous overflow, not from the previous warning. With
      // overflows at 1, 31, 81 and 151 seconds, the gaps of 30 and 50 stay silent, and the fourth,
      // after 70, warns with a count of 3.
      if (ns.lastOverflowNote == 0 || now - ns.lastOverflowNote >= kOverflowQuiet) {
        QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "Netlink::Monitor lost events in a flood, reading the whole state again")
            .add("ns", name)
            .addInt("overflows", static_cast<long>(ns.overflowsSinceNote));
        ns.overflowsSinceNote = 0;
      }
      // Updated at each overflow, whether or not it was logged, so a flood that goes on extends
      // its own silence.
      ns.lastOverflowNote = now;
      ns.resync(handler, bool(link_handler), bool(address_handler), bool(route_handler),
                bool(neighbor_handler));
      break;
    }
    const size_t len = static_cast<size_t>(n);
    // The length check comes first, so mnl_cb_run only sees data that passed it. Sequence and port
    // 0 switch off libmnl's matching against a request, which events do not have.
    ret = nl_datagram_ok(buffer.data(), len)
              ? mnl_cb_run(buffer.data(), len, 0, 0, cb_data, const_cast<nl_handler*>(&handler))
              : MNL_CB_ERROR;
    if (ret == MNL_CB_OK) break;
  }
  if (ret == MNL_CB_ERROR)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink:::Monitor received invalid Netlink message")
        .add("ns", name);
}

// Each pass rebuilds the descriptor list, waits without the mutex, then handles the control event
// before the namespace sockets. It returns only when control reports shutdown.
void Netlink::Monitor::Implementation::work() {
  thread_setname("netlink_mon");
  // A page, but at most 8192 bytes: 4096 stays 4096 and 65536 becomes 8192. If sysconf returns -1,
  // the cast makes it huge and the limit applies as well.
  std::vector<char> buffer(std::min<size_t>(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), 8192));
  qvl::ScopedLock lock(mutex);
  long idleLeft = static_cast<long>(idle_interval) * 1000000L;
  bool resubscribe = true;
  std::vector<pollfd> fds;
  for (;;) {
    // The eventfd is at index 0, and the namespace sockets follow from index 1.
    fds.assign(1, pollfd{event_fd, POLLIN, 0});
    for (auto& [name, ns] : namespaces) {
      fds.push_back(pollfd{ns->getFD(), POLLIN, 0});
      if (resubscribe)
        ns->subscribe(bool(link_handler), bool(address_handler), bool(route_handler), bool(neighbor_handler));
    }
    resubscribe = false;
    // Without an idle handler the wait has no deadline. With an interval of 30 seconds, an event
    // after 12 leaves 18 for the next wait, so steady traffic cannot put the idle work off for
    // ever.
    const bool idle = bool(idle_handler);
    lock.unlock();
    const long start = get_monotonic_time();
    // On the process clock, so a test clock decides when the idle work is due.
    const int rc = qvl::waitReadable(fds, idle ? start + idleLeft : INT64_MAX);
    // Saved before taking the lock and reading the clock, either of which may change errno.
    const int err = errno;
    lock.lock();
    // The time left carries over from one wait to the next.
    if (idle) idleLeft = std::max(0L, idleLeft - (get_monotonic_time() - start));
    if (rc < 0) {
      errno = err;
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Netlink::Monitor failed to select")
          .addSocketErrno();
      continue;
    }
    if (rc == 0) {
      // Asked again, because the handler may have been cleared while the mutex was free.
      if (idle_handler) idle_handler();
      idleLeft = static_cast<long>(idle_interval) * 1000000L;
      continue;
    }
    if ((fds[0].revents & POLLIN) && !control(idleLeft, resubscribe)) return;
    // A namespace changed while waiting has a new socket; it is served next pass.
    for (size_t i = 1; i < fds.size(); ++i) {
      // The kernel signals lost events as a socket error, so POLLERR has to lead to drain too,
      // where the read returns ENOBUFS.
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      for (auto& [name, ns] : namespaces)
        if (ns->getFD() == fds[i].fd) drain(*ns, buffer);
    }
  }
}

Netlink::Monitor::Monitor() : impl(std::make_unique<Implementation>()) {}

// Defined here because unique_ptr needs the complete Implementation to delete it.
Netlink::Monitor::~Monitor() = default;

// Like the other setters, returns the monitor so that calls can be chained; the worker applies the
// change after its next wake-up.
Netlink::Monitor& Netlink::Monitor::subscribeNetns(const std::string& name) {
  impl->subscribeNetns(name);
  return *this;
}

Netlink::Monitor& Netlink::Monitor::unsubscribeNetns(const std::string& name) {
  impl->unsubscribeNetns(name);
  return *this;
}

Netlink::Monitor& Netlink::Monitor::idleHandler(unsigned seconds, IdleHandler handler) {
  impl->setIdle(seconds, std::move(handler));
  return *this;
}

// An empty handler ends delivery of this kind, and the next bind drops its event group.
Netlink::Monitor& Netlink::Monitor::linkHandler(LinkHandler handler) {
  impl->set(&Implementation::link_handler, std::move(handler), "linkHandler");
  return *this;
}

Netlink::Monitor& Netlink::Monitor::addressHandler(AddressHandler handler) {
  impl->set(&Implementation::address_handler, std::move(handler), "addressHandler");
  return *this;
}

Netlink::Monitor& Netlink::Monitor::routeHandler(RouteHandler handler) {
  impl->set(&Implementation::route_handler, std::move(handler), "routeHandler");
  return *this;
}

Netlink::Monitor& Netlink::Monitor::neighborHandler(NeighborHandler handler) {
  impl->set(&Implementation::neighbor_handler, std::move(handler), "neighborHandler");
  return *this;
}
