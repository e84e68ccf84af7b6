// What the data plane hands the protocol thread: received HIP control
// packets, the engines' messages (an idle SA, data for a peer without an
// SA, an expired SA) and the errors UDP sockets report for datagrams sent
// earlier. Everything here runs on the protocol thread.
#pragma once

#include <time.h>
// After <time.h>: the header uses struct timespec.
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cstdint>

struct _hip_assoc;
struct hip_proto_threadinfo;
struct pkt_buf;

// Path-error reasons of event 1024: a network, a host, a port or protocol
// that cannot be reached, a prohibition, a packet too big, anything else.
enum : int {
  HIP_PATH_ERR_NET = 1024,
  HIP_PATH_ERR_HOST = 1025,
  HIP_PATH_ERR_PORT = 1026,
  HIP_PATH_ERR_PROHIBITED = 1027,
  HIP_PATH_ERR_TOO_BIG = 1028,
  HIP_PATH_ERR_OTHER = 1029,
};

// The smallest and largest path MTU a packet-too-big report may set.
constexpr uint32_t HIP_PATH_MTU_MIN = 1280;
constexpr uint32_t HIP_PATH_MTU_MAX = 9064;

// What a UDP error report carries behind the quoted datagram.
struct udp_err_report {
  sock_extended_err ee;
  // The sender of the ICMP error; family 0 when the report has none.
  sockaddr_in6 offender;
};

// Reads the error record behind the quoted datagram: false when the buffer
// cannot hold it (the reader then left it out). An offender address that
// does not fit whole is left out too.
bool parse_udp_err_report(const pkt_buf* packet, udp_err_report* out);

// The path-error reason (1024 to 1029) of an extended error.
int sock_ee_reason(const sock_extended_err* ee);

// Handles one buffer from the data plane and takes it over: it is freed
// here unless the relay forwarded it.
void hip_handle_engine_pkt(hip_proto_threadinfo* pt, pkt_buf* packet);
// A UDP error report that belongs to the association: a path-error event
// and, for a packet too big, a lower path MTU announced to the peer.
void hip_handle_assoc_error_packet(hip_proto_threadinfo* pt, _hip_assoc* association, const pkt_buf* packet);
// Association walk: hands the report (`packet`) to each association whose
// first addresses are the report's.
int handle_engine_pkt_callback(hip_proto_threadinfo* pt, _hip_assoc* association, void* packet);
