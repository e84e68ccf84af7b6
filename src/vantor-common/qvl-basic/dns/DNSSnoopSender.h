// The local address and port of the data plane's DNS snooping socket. The
// agent's snooper takes datagrams from that socket only: any other local
// program could otherwise have its "answers" stored as trusted.
#pragma once

#include <netinet/in.h>

namespace DNSSnoopSender {

// Publishes the bound address of the connected socket `fd`; false (and
// nothing published) when it cannot be read.
bool publish(int fd);
// Publishes the given address (IPv4, network byte order inside).
void publish(const sockaddr_in& address);
// No sender known: every snooped datagram is then refused.
void clear();
// True with the published address.
bool get(sockaddr_in& out);
// True when `from` is the published sender.
bool matches(const sockaddr_in& from);

}  // namespace DNSSnoopSender
