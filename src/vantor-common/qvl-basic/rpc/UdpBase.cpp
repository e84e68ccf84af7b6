/*
 * Opens non-blocking datagram sockets and sends packets through them. The constructor keeps
 * whatever createSocket returns, so an object can exist with descriptor -1, and a send through it
 * then returns -1. Both failure branches of send share one time gate, nextErrorLog, so a partial
 * send soon after a logged failure goes unlogged.
 */
#include "vantor-common/qvl-basic/rpc/UdpBase.h"

#include <sys/socket.h>

#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr int64_t kErrorLogInterval = 300000000;  // 300 seconds
}  // namespace

UdpBase::UdpBase(const SockAddr& address) : fd(createSocket(address)), addr(address) {}

UdpBase::~UdpBase() {
  if (fd != -1) OSUtils::closesocket(fd);
}

int UdpBase::createSocket(const SockAddr& address) {
  const int s = ::socket(address.addressFamily(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "failed to create socket").addSocketErrno();
    return -1;
  }
  // Port sharing means nothing to AF_UNIX sockets, which refuse the option.
  const int one = 1;
  const bool ip = address.addressFamily() == AF_INET || address.addressFamily() == AF_INET6;
  // A refusal is only logged; the socket is still returned and can send.
  if (ip && ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "setsockopt(SO_REUSEADDR) failed").addSocketErrno();
  }
  return s;
}

bool UdpBase::shouldLog() {
  const int64_t now = get_monotonic_time();
  // nextErrorLog starts at 0, so the first failure passes; one logged at 1,000,000 silences the
  // rest until 301,000,000.
  if (now < nextErrorLog) return false;
  nextErrorLog = now + kErrorLogInterval;
  return true;
}

int UdpBase::send(const void* data, size_t length, const SockAddr& to) {
  // The socket does not block, so a full send buffer fails here instead of waiting.
  const ssize_t sent = ::sendto(fd, data, length, 0, to.getSA(), to.getSAlen());
  if (sent < 0) {
    if (shouldLog())
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "UdpBase::send failed")
          .add("addr", to.toString())
          .addSocketErrno();
    return -1;
  }
  if (static_cast<size_t>(sent) != length) {
    if (shouldLog()) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "UdpBase::send() partial packet sent")
          .addInt("size", static_cast<long>(length))
          .addInt("sent_bytes", static_cast<long>(sent))
          .addErrno();
    }
    return -1;
  }
  return static_cast<int>(length);
}
