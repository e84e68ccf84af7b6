/*
 * Runs DNS look-ups as blocking calls on top of a replaceable back end. The overloads funnel into
 * the five-argument `query`, which makes one score board on the heap, hands each name and type to
 * `submit_query` and then pumps `process_queries` until it returns false. The board counts a
 * reference for each registered question; back ends give it back through `answer` or
 * `dropQuestion`, after which they must not touch the board. The resolver's mutex is held while
 * submitting and pumping, so look-ups on one resolver run one at a time. The stop test and the
 * last failure are kept per thread.
 */
#include "vantor-common/qvl-basic/dns/DNSResolv.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <utility>

#include "vantor-common/qvl-basic/dns/DNSLog.h"
#include "vantor-common/qvl-basic/dns/DNSResolvAres.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

const std::map<std::string, int> DNSResolv::rr_types = {
    {"A", 1},    {"NS", 2},    {"CNAME", 5}, {"SOA", 6},   {"PTR", 12}, {"MX", 15},
    {"TXT", 16}, {"AAAA", 28}, {"SRV", 33},  {"ANY", 255}, {"*", 255},
};

DNSResolvScoreBoard::DNSResolvScoreBoard(DNSResolv* resolver, const Callback& callback, long deadline)
    : resolver_(resolver), deadline_(deadline) {
  // Wrapped only when set: a lambda around an empty function would itself test as set and throw
  // when called.
  if (callback) callback_ = [callback](std::vector<DNSRR> records) { callback(records); };
}

DNSResolvScoreBoard::~DNSResolvScoreBoard() {
  {
    qvl::ScopedLock guard(mutex_);
    deadline_ = 0;
    open_.clear();
  }
  // The mutex is released before the members go, so it is never destroyed locked.
  cond_.notify_all();
}

// A repeated question adds no reference: submitting the same name, type and class twice raises the
// count by one, and the back end must then send it once.
bool DNSResolvScoreBoard::submitQuery(const std::string& name, int type, int cls) {
  qvl::ScopedLock guard(mutex_);
  bool added = open_.emplace(name, type, cls).second;
  if (added) ++refCount_;
  return added;
}

bool DNSResolvScoreBoard::processResponse(const std::string& name, int type, int cls,
                                          const std::vector<DNSRR>& records) {
  qvl::ScopedLock lock(mutex_);
  // With c-ares the key is read from the reply and may differ from what was asked. Such a response
  // still delivers its records and gives up a reference, as one was taken for each question sent.
  if (open_.erase(std::make_tuple(name, type, cls)) == 0) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "DNSResolvScoreBoard::processResponse unexpected response")
        .add("qname", name)
        .add("qtype", DNSRR::getTypeStr(static_cast<uint16_t>(type)))
        .add("qclass", DNSRR::getClassStr(static_cast<uint16_t>(cls)));
  }
  // Runs with the board's mutex held. An empty list skips the callback, so the asker sees nothing
  // for that question.
  if (!records.empty() && callback_) callback_(records);
  const bool last = --refCount_ == 0;
  if (open_.empty() || deadline_ < get_monotonic_time()) {
    lock.unlock();
    cond_.notify_all();
  }
  return last;
}

// Holds a reference of its own while it sleeps, so an answer cannot take the count to zero
// meanwhile. The time left is worked out afresh after each wake-up, and clearing the callback
// keeps later answers from reaching it. True means that the caller deletes the board.
bool DNSResolvScoreBoard::wait() {
  qvl::ScopedLock lock(mutex_);
  ++refCount_;
  for (long now = get_monotonic_time(); !open_.empty() && now < deadline_; now = get_monotonic_time())
    cond_.wait_for(lock, std::chrono::microseconds(deadline_ - now));
  --refCount_;
  callback_ = nullptr;
  return refCount_ == 0;
}

// Flags the resolver and also gives up the question's reference, so it replaces `decRefCount` and
// must not be paired with it.
bool DNSResolvScoreBoard::reportResolverError() {
  resolver_->reportResolverError();
  qvl::ScopedLock guard(mutex_);
  return --refCount_ == 0;
}

void DNSResolvScoreBoard::incRefCount() {
  qvl::ScopedLock guard(mutex_);
  ++refCount_;
}

int DNSResolvScoreBoard::decRefCount() {
  qvl::ScopedLock guard(mutex_);
  return --refCount_;
}

DNSResolv::~DNSResolv() = default;

namespace {
// Per thread, so one thread's stop or failure does not show in another. This relies on the back
// ends reporting on the thread that runs the look-up.
thread_local std::function<bool()> stopLookups;
thread_local DNSResolv::Failure lastLookupFailure;
}  // namespace

DNSResolv::Failure DNSResolv::lastFailure() {
  return lastLookupFailure;
}

// A successful look-up does not clear the outcome, so a caller clears it first to tell an old one
// from a new one.
void DNSResolv::clearLastFailure() {
  lastLookupFailure = Failure();
}

void DNSResolv::noteServers(const std::vector<IPAddress>& servers, bool noResolvConf) {
  lastLookupFailure.servers = servers;
  lastLookupFailure.noResolvConf = noResolvConf;
}

void DNSResolv::noteFailure(const std::string& outcome) {
  lastLookupFailure.outcome = outcome;
}

// The outer test is parked in the object and put back at the end, so scopes must end in reverse
// order on the thread that made them.
DNSResolv::StopScope::StopScope(std::function<bool()> stopped) : outer_(std::move(stopLookups)) {
  stopLookups = std::move(stopped);
}

DNSResolv::StopScope::~StopScope() {
  stopLookups = std::move(outer_);
}

bool DNSResolv::stopRequested() {
  return stopLookups && stopLookups();
}

bool DNSResolv::getNameservers(std::vector<IPAddress>&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSResolv: no DNS implementation to getNameservers");
  return false;
}

bool DNSResolv::setNameservers(const std::vector<IPAddress>&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSResolv: no DNS implementation to setNameservers");
  return false;
}

bool DNSResolv::setLocalInterface(const std::string&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSResolv: no DNS implementation to setLocalInterface");
  return false;
}

bool DNSResolv::setLocalIP(const IPAddress&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSResolv: no DNS implementation to setLocalIP");
  return false;
}

void DNSResolv::submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSResolv: no DNS implementation to handle query")
      .add("qname", name);
  // Answering at once with nothing gives the reference back; without that the board would not be
  // freed.
  if (registerQuestion(board, name, type)) answer(board, name, type, DNSRR::RR_IN, {});
}

bool DNSResolv::process_queries() {
  thread_sleep(1000000);
  return false;
}

bool DNSResolv::initialize() {
  return false;
}

// A failed start is not reported here; the c-ares `submit_query` tries again while there is no
// channel.
std::unique_ptr<DNSResolv> DNSResolv::createResolver() {
  auto resolver = std::make_unique<DNSResolvAres>();
  resolver->initialize();
  return resolver;
}

// Unknown names are dropped: {"A", "XYZ"} gives {1}. If none is known, nothing is asked and the
// callback does not run.
std::vector<int> DNSResolv::mapTypes(const std::vector<std::string>& names) {
  std::vector<int> codes;
  for (const auto& name : names) {
    auto it = rr_types.find(name);
    if (it != rr_types.end()) codes.push_back(it->second);
  }
  return codes;
}

void DNSResolv::reportResolverError() {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolv raising error flag");
  error_ = true;
}

bool DNSResolv::registerQuestion(DNSResolvScoreBoard* board, const std::string& name, int type) {
  return board->submitQuery(name, type, DNSRR::RR_IN);
}

void DNSResolv::answer(DNSResolvScoreBoard* board, const std::string& name, int type, int cls,
                       const std::vector<DNSRR>& records) {
  if (board->processResponse(name, type, cls, records)) delete board;
}

void DNSResolv::dropQuestion(DNSResolvScoreBoard* board, bool raiseError) {
  bool last = raiseError ? board->reportResolverError() : board->decRefCount() == 0;
  if (last) delete board;
}

void DNSResolv::query(const std::vector<std::string>& names, const std::vector<int>& types, long timeout,
                      const Callback& cb, bool) {
  if (stopRequested()) return;
  auto* board = new DNSResolvScoreBoard(this, cb, get_monotonic_time() + timeout);
  qvl::ScopedLock guard(mutex_);
  // A back end may answer inside `submit_query`. This extra reference keeps the board alive until
  // the last question is in: with two questions answered at once the count goes 1, 2, 1, 2, 1 and
  // then 0 below.
  board->incRefCount();
  for (const auto& name : names)
    for (int type : types) submit_query(board, name, type);
  // Zero means that nothing is in flight. Otherwise the open questions own the board, and it must
  // not be used from here on.
  if (board->decRefCount() == 0) {
    delete board;
    return;
  }
  // Each pass waits at most a tenth of a second: a stop is seen that soon.
  while (process_queries()) {
    if (!stopRequested()) continue;
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolv: look-up stopped")
        .add("qname", names.front());
    // In the c-ares back end this runs the open questions' callbacks, which give back the
    // references that keep the board alive.
    cancel_queries();
    break;
  }
}

std::vector<DNSRR> DNSResolv::query(const std::string& name, const std::string& type, long timeout) {
  auto it = rr_types.find(type);
  if (it == rr_types.end()) return {};
  return query(name, it->second, timeout);
}

std::vector<DNSRR> DNSResolv::query(const std::string& name, int type, long timeout) {
  return query(std::vector<std::string>{name}, std::vector<int>{type}, timeout);
}

std::vector<DNSRR> DNSResolv::query(const std::string& name, const std::vector<std::string>& types,
                                    long timeout) {
  return query(name, mapTypes(types), timeout);
}

std::vector<DNSRR> DNSResolv::query(const std::string& name, const std::vector<int>& types, long timeout) {
  return query(std::vector<std::string>{name}, types, timeout);
}

std::vector<DNSRR> DNSResolv::query(const std::vector<std::string>& names,
                                    const std::vector<std::string>& types, long timeout) {
  return query(names, mapTypes(types), timeout);
}

std::vector<DNSRR> DNSResolv::query(const std::vector<std::string>& names, const std::vector<int>& types,
                                    long timeout) {
  std::vector<DNSRR> out;
  // `out` is captured by reference, which relies on the core call not returning before the
  // questions are finished. Records come in the order of the answers, not of `names`.
  query(
      names, types, timeout,
      [&out](const std::vector<DNSRR>& rrs) { out.insert(out.end(), rrs.begin(), rrs.end()); }, true);
  return out;
}

void DNSResolv::query(const std::string& name, const std::vector<std::string>& types, long timeout,
                      const Callback& cb) {
  query(std::vector<std::string>{name}, mapTypes(types), timeout, cb, false);
}

void DNSResolv::query(const std::string& name, const std::vector<int>& types, long timeout,
                      const Callback& cb) {
  query(std::vector<std::string>{name}, types, timeout, cb, false);
}

void DNSResolv::query(const std::vector<std::string>& names, const std::vector<std::string>& types,
                      long timeout, const Callback& cb) {
  query(names, mapTypes(types), timeout, cb, false);
}

std::vector<IPAddress> DNSResolv::queryHost(const std::string& name, const std::vector<std::string>& types,
                                            long timeout) {
  return queryHost(name, mapTypes(types), timeout);
}

std::vector<IPAddress> DNSResolv::queryHost(const std::string& name, const std::vector<int>& types,
                                            long timeout) {
  std::vector<IPAddress> out;
  query(
      std::vector<std::string>{name}, types, timeout,
      [&out](const std::vector<DNSRR>& rrs) {
        for (const auto& rr : rrs) {
          // A question without answers can yield a record without data, and other record types may
          // hold no address; both are left out. Duplicates stay.
          if (!rr.isValid()) continue;
          IPAddress a = rr.getAddress();
          if (a.isValid()) out.push_back(a);
        }
      },
      true);
  return out;
}

bool DNSResolvOS::getNameservers(std::vector<IPAddress>&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolvOS: getNameservers unsupported");
  return false;
}

bool DNSResolvOS::setNameservers(const std::vector<IPAddress>&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolvOS: setNameservers unsupported");
  return false;
}

bool DNSResolvOS::setLocalInterface(const std::string&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolvOS: setLocalInterface unsupported");
  return false;
}

bool DNSResolvOS::setLocalIP(const IPAddress&) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSResolvOS: setLocalIP unsupported");
  return false;
}

// Answers before it returns, on failure too: the empty list then still gives the reference back.
void DNSResolvOS::submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) {
  if (!registerQuestion(board, name, type)) return;
  std::vector<DNSRR> records;
  if (type == DNSRR::RR_A || type == DNSRR::RR_AAAA) {
    addrinfo hints{};
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "M2 connect: name resolution error")
          .add("qname", name)
          .add("err", gai_strerror(rc));
    } else {
      // AF_UNSPEC brings both families, so each question keeps its own: an A query drops the IPv6
      // entries.
      const int family = type == DNSRR::RR_A ? AF_INET : AF_INET6;
      const long now = get_monotonic_time();
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == family && ai->ai_addr != nullptr)
          records.emplace_back(name, IPAddress(ai->ai_addr), now);
    }
    if (list != nullptr) freeaddrinfo(list);
  } else {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSResolvOS: unsupported query type")
        .add("qtype", DNSRR::getTypeStr(static_cast<uint16_t>(type)))
        .add("qname", name);
  }
  answer(board, name, type, DNSRR::RR_IN, records);
}

// Everything was answered during submission, so nothing is left to pump.
bool DNSResolvOS::process_queries() {
  return false;
}
