// The state behind a Netlink object: its lock, socket and interface cache.
#pragma once

#include <libmnl/libmnl.h>

#include <memory>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/linux/NetlinkParse.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"

class Netlink::Implementation {
 public:
  Implementation();
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  // Sends a built request; a request that outgrew its record is not sent.
  template <class Hdr>
  bool run(const nl_req<Hdr>& req, const nl_handler& handler) REQUIRES(mutex) {
    if (!req.fits()) {
      errno = EMSGSIZE;
      return false;
    }
    return do_request_response(nl.get(), req.nlh(), handler);
  }
  RTParse parser() REQUIRES(mutex) { return RTParse(cache, rtcache); }

  qvl::Mutex mutex;
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl GUARDED_BY(mutex);
  InterfaceCache cache GUARDED_BY(mutex);
  // Never destroyed: a monitor's thread may still parse routes while the
  // exit handlers run.
  static RTCache& rtcache;
};
