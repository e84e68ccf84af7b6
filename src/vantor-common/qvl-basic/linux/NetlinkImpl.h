// The state behind a Netlink object: its lock, socket and interface cache.
#pragma once

#include <libmnl/libmnl.h>

#include <memory>
#include <mutex>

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
  bool run(const nl_req<Hdr>& req, const nl_handler& handler) {
    if (!req.fits()) {
      errno = EMSGSIZE;
      return false;
    }
    return do_request_response(nl.get(), req.nlh(), handler);
  }
  RTParse parser() { return RTParse(cache, rtcache); }

  std::mutex mutex;
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl;
  InterfaceCache cache;
  // Never destroyed: a monitor's thread may still parse routes while the
  // exit handlers run.
  static RTCache& rtcache;
};
