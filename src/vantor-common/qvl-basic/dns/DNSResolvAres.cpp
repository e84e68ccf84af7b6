/*
 * Carries DNS questions over a c-ares channel. `submit_query` passes the score board to c-ares as
 * the callback argument, `process_queries` waits on the channel's sockets and lets c-ares work,
 * and `ares_query_cb` then turns the reply into records for the board or drops the question, on
 * the same thread. Failures that point at the channel raise the error flag, on which the next pass
 * destroys and remakes it. The channel is made on demand from the stored name servers, interface
 * and source address, so these survive a rebuild. The setters lock the mutex; the query calls
 * expect it held.
 */
#include "vantor-common/qvl-basic/dns/DNSResolvAres.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vantor-common/qvl-basic/dns/DNSLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr int kTimeoutMs = 3000;
constexpr uint32_t kNegativeTTL = 3600;
constexpr int kStatusBadName = 8;
constexpr const char* kResolvConf = "/etc/resolv.conf";

using Question = DNSResolvAres::Question;

// Words an operator reads in a warning about a name that was not found.
std::string failureText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return "no such name";
    case ARES_ENODATA:
    // Success belongs here because a good reply can still hold no usable record.
    case ARES_SUCCESS:
      return "no answer";
    case ARES_EREFUSED:
      return "refused";
    case ARES_ESERVFAIL:
      return "server failure";
    case ARES_ETIMEOUT:
      return "no reply";
    case ARES_ECONNREFUSED:
      return "no reply (connection refused)";
    default:
      return ares_strerror(status);
  }
}
}  // namespace

// Throws when the reply is malformed. Otherwise it yields at least one record: the answers, or a
// single one without data that stands for their absence. The question is read back from the reply
// itself.
std::vector<DNSRR> DNSResolvAres::readReply(const uint8_t* reply, int length, int status, Question& q) {
  if (reply == nullptr || length < 12) throw std::out_of_range("p is out of range");
  const uint8_t* end = reply + length;
  const uint8_t* p = reply + 12;
  q.name = DNSRR::getDname(reply, end, p);
  q.type = DNSRR::get16(reply, end, p);
  q.cls = DNSRR::get16(reply, end, p);
  int ancount = 0;
  const uint8_t* answers = DNSRR::find_rr(reply, end, ancount, 0);
  if (status != ARES_SUCCESS && status != ARES_ENODATA && status != ARES_ENOTFOUND) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "ares_query_cb")
        .add("qname", q.name)
        .add("qtype", DNSRR::getTypeStr(q.type))
        .add("answers", ancount)
        .add("ares_status", status);
  }
  std::vector<DNSRR> records;
  if (answers != nullptr && ancount > 0) {
    p = answers;
    for (int i = 0; i < ancount; ++i) records.push_back(DNSRR::parse_rr(reply, end, p, 0));
    return records;
  }
  uint32_t ttl = kNegativeTTL;
  int nscount = 0;
  const uint8_t* authority = DNSRR::find_rr(reply, end, nscount, 1);
  if (authority != nullptr && nscount > 0) {
    DNSRR soa = DNSRR::parse_rr(reply, end, authority, 0);
    // The seventh SOA value replaces the default: 900 there gives a negative record of 900
    // seconds, while a reply whose first authority record is no SOA keeps 3600.
    if (soa.getType() == DNSRR::RR_SOA) ttl = std::get<6>(soa.getSOA());
  }
  records.emplace_back(q.name, q.type, q.cls, ttl, DNSRR::Bytes{}, get_monotonic_time());
  return records;
}

namespace {

void ares_query_cb(void* arg, int status, int, unsigned char* reply, int length) {
  auto* board = static_cast<DNSResolvScoreBoard*>(arg);
  if (reply == nullptr) {
    // A question dropped on purpose (a stop) is no fault of the channel.
    const bool cancelled = status == ARES_ECANCELLED || status == ARES_EDESTRUCTION;
    QVL_LOG(dns_detail::logsrc(), cancelled ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_WARN,
            "ares_query_cb return an error")
        .add("ares_status", status);
    if (!cancelled) DNSResolv::noteFailure(failureText(status));
    // These statuses say nothing against the channel. Others, such as a time-out, raise the error
    // flag so that the next pass rebuilds it.
    const bool benign =
        cancelled || status == ARES_ENOMEM || status == kStatusBadName || status == ARES_ENOTFOUND;
    DNSResolv::dropQuestion(board, !benign);
    return;
  }
  Question q;
  std::vector<DNSRR> records;
  // An exception must not travel through the C frames of c-ares, so a malformed reply ends here.
  // The channel is kept.
  try {
    records = DNSResolvAres::readReply(reply, length, status, q);
  } catch (const std::exception& e) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_query_cb received malformed DNS packet")
        .add("alen", length)
        .add("ares_status", status)
        .add("error", e.what());
    DNSResolv::noteFailure("malformed reply");
    DNSResolv::dropQuestion(board, false);
    return;
  }
  // The negative record is still delivered below; this keeps the reason for the calling thread.
  if (std::none_of(records.begin(), records.end(), [](const DNSRR& r) { return r.isValid(); }))
    DNSResolv::noteFailure(failureText(status));
  DNSResolv::answer(board, q.name, q.type, q.cls, records);
}
}  // namespace

// c-ares calls back for each open question while the channel is destroyed, so this has to happen
// while the object is still whole.
DNSResolvAres::~DNSResolvAres() {
  qvl::ScopedLock guard(mutex_);
  if (channel_ != nullptr) {
    ares_destroy(channel_);
    channel_ = nullptr;
    ares_library_cleanup();
  }
}

void DNSResolvAres::cancel_queries() {
  // Each question's callback runs in here and frees its share of the board.
  if (channel_ != nullptr) ares_cancel(channel_);
}

// Needs a channel. An empty interface or an address of neither family leaves that setting as it
// is, so the two can be set apart.
void DNSResolvAres::bindLocal(const std::string& iface, const IPAddress& ip) {
  if (!iface.empty()) ares_set_local_dev(channel_, iface.c_str());
  if (ip.addressFamily() == AF_INET) {
    in_addr a{};
    ip.copyTo(a);
    // c-ares wants IPv4 in host order: the usual loopback address becomes 0x7f000001.
    ares_set_local_ip4(channel_, ntohl(a.s_addr));
  } else if (ip.addressFamily() == AF_INET6) {
    ares_set_local_ip6(channel_, ip.addr6());
  }
}

// Does nothing when a channel exists. The stored settings are applied to each new one, which is
// how they carry over a rebuild.
bool DNSResolvAres::initialize() {
  if (channel_ != nullptr) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolv is already initialized");
    return true;
  }
  int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_library_init:")
        .add("status", ares_strerror(status));
    return false;
  }
  ares_options options{};
  options.timeout = kTimeoutMs;
  options.tries = 1;
  // Without NOCHECKRESP c-ares swallows SERVFAIL and REFUSED replies, and
  // they must still give a negative record.
  options.flags = ARES_FLAG_NOCHECKRESP;
  // c-ares reads just the options named in this mask.
  status = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
  if (status != ARES_SUCCESS) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_init_options:")
        .add("status", ares_strerror(status));
    channel_ = nullptr;
    ares_library_cleanup();
    return false;
  }
  bindLocal(localInterface_, localIP_);
  // c-ares read the file just now; without it the channel asks 127.0.0.1,
  // which is nobody's configuration.
  struct stat file {};
  // A missing file counts, one that cannot be read does not. Servers chosen by the caller leave
  // the mark as it was.
  if (!chosenServers_) noResolvConf_ = ::stat(kResolvConf, &file) != 0 && errno == ENOENT;
  if (!nameservers_.empty()) {
    ares_addr_node* chain = makeAddrList(nameservers_);
    if (chain == nullptr) {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNSResolvAres::initialize failed to allocate memory");
      return false;
    }
    status = ares_set_servers(channel_, chain);
    if (status != ARES_SUCCESS)
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_set_servers:")
          .add("status", ares_strerror(status));
    // c-ares keeps a copy, so the chain is freed on success and failure alike.
    freeAddrList(chain);
  }
  if (!usingLoopbackDnsResolver()) {
    bindLocal(localInterface_, localIP_);
    return true;
  }
  // A resolver on this host cannot be reached from a socket bound to another interface, so the
  // local settings give way to loopback ones. The second call below names no interface and adds
  // just the IPv6 source.
  if (!localInterface_.empty() || localIP_.isValid()) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "DNSResolvAres::initialize loopback DNS resolver configured, ignoring specified local interface "
            "and/or "
            "source IP")
        .add("local_iface", localInterface_)
        .add("source_ip", localIP_);
  }
  bindLocal("lo", IPAddress::loop4);
  bindLocal("", IPAddress::loop6);
  return true;
}

void DNSResolvAres::submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) {
  if (channel_ == nullptr) initialize();
  if (!registerQuestion(board, name, type)) return;
  std::vector<IPAddress> servers;
  // Noted for each question before its outcome is known, so a later failure can name the servers.
  // The fallback mark applies just when the caller chose none.
  if (channel_ != nullptr && getNameservers(servers)) noteServers(servers, !chosenServers_ && noResolvConf_);
  if (channel_ == nullptr) {
    // No channel would ever answer: drop the question so the board is freed.
    noteFailure("no resolver (c-ares did not start)");
    dropQuestion(board, false);
    return;
  }
  // The callback owns the question's reference from here and may run before this returns, for
  // instance on a bad name.
  ares_query(channel_, name.c_str(), DNSRR::RR_IN, type, ares_query_cb, board);
}

bool DNSResolvAres::process_queries() {
  // Destroying the channel ends the other open questions too: their callbacks run with a
  // destruction status and drop them. The new channel starts with none, so this pass then returns
  // false.
  if (error_) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "DNSResolvAres::process_queries error flag raised, recreating ares channel");
    if (channel_ != nullptr) {
      ares_destroy(channel_);
      channel_ = nullptr;
      ares_library_cleanup();
    }
    error_ = false;
  }
  if (channel_ == nullptr) initialize();
  if (channel_ == nullptr) return false;
  fd_set readers;
  fd_set writers;
  FD_ZERO(&readers);
  FD_ZERO(&writers);
  const int nfds = channel_ != nullptr ? ares_fds(channel_, &readers, &writers) : 0;
  // No sockets to watch means that no question is in flight, which ends the loop in `query`.
  if (nfds == 0) return false;
  timeval maxWait{0, 100000};
  timeval wait = maxWait;
  // c-ares picks the shorter of its next time-out and the cap: 40 ms stays 40 ms, 3 s becomes 100
  // ms, so that `query` can look for a stop.
  if (channel_ != nullptr) wait = *ares_timeout(channel_, &maxWait, &wait);
  select(nfds, &readers, &writers, nullptr, &wait);
  // Called even when select saw nothing, since this is also where c-ares handles time-outs.
  ares_process(channel_, &readers, &writers);
  return true;
}

// Expects `out` empty: servers read from the channel are appended, and the whole vector is then
// stored. From then on the stored list is returned and given to later channels. Takes no lock, as
// `submit_query` calls it with the mutex held.
bool DNSResolvAres::getNameservers(std::vector<IPAddress>& out) {
  if (channel_ == nullptr) initialize();
  if (!nameservers_.empty()) {
    out = nameservers_;
    return true;
  }
  if (channel_ == nullptr) return false;
  ares_addr_node* servers = nullptr;
  if (!getServers(servers)) return false;
  printAddrList(servers, &out);
  ares_free_data(servers);
  nameservers_ = out;
  return true;
}

bool DNSResolvAres::setNameservers(const std::vector<IPAddress>& list) {
  qvl::ScopedLock guard(mutex_);
  // Stored before the channel is looked at, as `initialize` applies it.
  nameservers_ = list;
  chosenServers_ = !list.empty();
  if (channel_ == nullptr) return initialize();
  // An empty list leaves the channel as it is; the next channel takes the
  // host's servers.
  if (list.empty()) return false;
  ares_addr_node* chain = makeAddrList(list);
  if (chain == nullptr) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNSResolv::setNameservers failed to allocate memory");
    return false;
  }
  int status = ares_set_servers(channel_, chain);
  freeAddrList(chain);
  if (status != ARES_SUCCESS) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_set_servers:")
        .add("status", ares_strerror(status));
    return false;
  }
  return true;
}

bool DNSResolvAres::setLocalInterface(const std::string& name) {
  qvl::ScopedLock guard(mutex_);
  localInterface_ = name;
  if (channel_ == nullptr) return initialize();
  if (usingLoopbackDnsResolver()) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "DNSResolvAres::setLocalInterface loopback DNS resolver configured, ignoring specified local "
            "interface")
        .add("iface", name);
    // The name is kept though refused, and a later channel without a loopback resolver will use
    // it.
    return false;
  }
  ares_set_local_dev(channel_, name.c_str());
  return true;
}

bool DNSResolvAres::setLocalIP(const IPAddress& ip) {
  qvl::ScopedLock guard(mutex_);
  localIP_ = ip;
  if (channel_ == nullptr) return initialize();
  if (usingLoopbackDnsResolver()) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "DNSResolvAres::setLocalIP loopback DNS resolver configured, ignoring specified local IP")
        .add("ip", ip);
    return false;
  }
  bindLocal("", ip);
  return true;
}

// On success the caller frees the list with `ares_free_data`; callers also have to allow for a
// null list.
bool DNSResolvAres::getServers(ares_addr_node*& servers) {
  const int status = ares_get_servers(channel_, &servers);
  if (status == ARES_SUCCESS) return true;
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_get_servers:").add("status", ares_strerror(status));
  return false;
}

bool DNSResolvAres::usingLoopbackDnsResolver() {
  if (channel_ == nullptr) return false;
  ares_addr_node* servers = nullptr;
  if (!getServers(servers)) return false;
  if (servers == nullptr) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_get_servers returned a null DNS servers")
        .add("status", ares_strerror(ARES_SUCCESS));
    return false;
  }
  bool loopback = false;
  for (ares_addr_node* n = servers; n != nullptr; n = n->next) {
    IPAddress a = n->family == AF_INET    ? IPAddress(n->addr.addr4)
                  : n->family == AF_INET6 ? IPAddress(AF_INET6, &n->addr.addr6)
                                          : IPAddress();
    // One loopback server among several is enough.
    loopback = loopback || a.isLoopBack();
  }
  ares_free_data(servers);
  return loopback;
}

// Checks that the channel gives out its servers and options; the servers are logged and the
// options dropped.
bool DNSResolvAres::verifyConfig() {
  if (channel_ == nullptr) return false;
  ares_addr_node* servers = nullptr;
  if (!getServers(servers)) return false;
  printAddrList(servers, nullptr);
  ares_free_data(servers);
  ares_options options{};
  int optmask = 0;
  int status = ares_save_options(channel_, &options, &optmask);
  if (status != ARES_SUCCESS) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ares_save_options:")
        .add("status", ares_strerror(status));
    return false;
  }
  ares_destroy_options(&options);
  return true;
}

// Null means a failed allocation or an empty list, so callers rule out the empty list first. The
// chain goes back through `freeAddrList`, as it comes from calloc and not from c-ares.
ares_addr_node* DNSResolvAres::makeAddrList(const std::vector<IPAddress>& list) {
  ares_addr_node* chain = nullptr;
  for (const IPAddress& a : list) {
    auto* node = static_cast<ares_addr_node*>(calloc(1, sizeof(ares_addr_node)));
    if (node == nullptr) {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "DNSResolvAres::makeAddrList failed to allocate memory");
      freeAddrList(chain);
      return nullptr;
    }
    if (a.addressFamily() == AF_INET) {
      node->family = AF_INET;
      memcpy(&node->addr.addr4, a.bytes(), 4);
    } else if (a.addressFamily() == AF_INET6) {
      node->family = AF_INET6;
      memcpy(&node->addr.addr6, a.bytes(), 16);
    } else {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "DNSResolvAres::makeAddrList invalid address")
          .add("address", a);
    }
    node->next = chain;
    chain = node;
  }
  return chain;
}

void DNSResolvAres::freeAddrList(ares_addr_node* chain) {
  while (chain != nullptr) {
    ares_addr_node* next = chain->next;
    free(chain);
    chain = next;
  }
}

// Logs each server and, with `out` given, appends it as an address parsed from its text. Entries
// of other families are skipped.
void DNSResolvAres::printAddrList(ares_addr_node* chain, std::vector<IPAddress>* out) {
  for (ares_addr_node* n = chain; n != nullptr; n = n->next) {
    if (n->family != AF_INET && n->family != AF_INET6) {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "DNSResolvAres::printAddrList invalid address");
      continue;
    }
    // Room for the longest IPv6 text and its final zero.
    char text[46] = {};
    ares_inet_ntop(n->family, &n->addr, text, sizeof(text));
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSResolvAres::printAddrList ")
        .add("nameserver", text);
    if (out != nullptr) {
      IPAddress a{std::string(text)};
      if (a.isValid()) out->push_back(a);
    }
  }
}
