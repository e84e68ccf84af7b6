/*
 * Answers DNS questions over UDP from a table of rules keyed by name and type, on a thread that
 * waits for a query or a stop signal. The dnsPut functions and record builders produce wire bytes;
 * a record is kept without its owner name, which reply() puts in front as a pointer to the
 * question. The mutex guards rules, counts and sources, so a test can change rules while the
 * server runs. withTestDns sets up the network around it.
 */
#include "DnsTestServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "Netns.h"
#include "PrivateMounts.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace velomar::test {

void dnsPut16(DnsBytes& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

void dnsPut32(DnsBytes& m, uint32_t v) {
  dnsPut16(m, static_cast<uint16_t>(v >> 16));
  dnsPut16(m, static_cast<uint16_t>(v));
}

// Writes each label behind its length and ends with the zero-length root: "ns.test" becomes 2 "ns"
// 4 "test" 0. An empty name gives the root alone, and a trailing dot adds no extra label.
void dnsPutName(DnsBytes& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

// Everything in a resource record after the owner name: type, class 1 (Internet), TTL, data length
// and data.
DnsBytes dnsRecordTail(uint16_t type, uint32_t ttl, const DnsBytes& rdata) {
  DnsBytes m;
  dnsPut16(m, type);
  dnsPut16(m, 1);
  dnsPut32(m, ttl);
  dnsPut16(m, static_cast<uint16_t>(rdata.size()));
  m.insert(m.end(), rdata.begin(), rdata.end());
  return m;
}

DnsBytes dnsA(const std::string& ip, uint32_t ttl) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return dnsRecordTail(1, ttl, DnsBytes(b, b + 4));
}

DnsBytes dnsAAAA(const std::string& ip, uint32_t ttl) {
  in6_addr a{};
  inet_pton(AF_INET6, ip.c_str(), &a);
  return dnsRecordTail(28, ttl, DnsBytes(a.s6_addr, a.s6_addr + 16));
}

// The target is written in full, without compression, so the data does not depend on where the
// record lands in a message.
DnsBytes dnsSRV(uint16_t priority, uint16_t weight, uint16_t port, const std::string& target, uint32_t ttl) {
  DnsBytes rdata;
  dnsPut16(rdata, priority);
  dnsPut16(rdata, weight);
  dnsPut16(rdata, port);
  dnsPutName(rdata, target);
  return dnsRecordTail(33, ttl, rdata);
}

DnsTestServer::DnsTestServer(const std::string& netns, const std::string& address) {
  {
    // A socket stays in the network namespace it was created in, so only this call needs to run
    // inside; the bind below still acts on that namespace.
    LXNS::ScopedNamespace inside(netns, "DnsTestServer");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::pipe(stop_) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("DnsTestServer: cannot bind " + address);
  }
  thread_ = std::thread([this] { run(); });
}

DnsTestServer::~DnsTestServer() {
  if (::write(stop_[1], "x", 1) != 1) {
    // The poll below also ends on a closed pipe.
  }
  ::close(stop_[1]);
  // The thread uses both the socket and the pipe's read end, so those are closed only after it has
  // ended.
  thread_.join();
  ::close(stop_[0]);
  ::close(fd_);
}

// Replaces any earlier rule for the pair. Names must be given in lower case without a final dot,
// since reply() looks them up in that form.
void DnsTestServer::setRule(const std::string& name, uint16_t type, const Rule& rule) {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_[{name, type}] = rule;
}

int DnsTestServer::queries(const std::string& name, uint16_t type) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find({name, type});
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> DnsTestServer::sources() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sources_;
}

void DnsTestServer::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a stop wins over questions still waiting.
    if (fds[1].revents != 0) return;
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    DnsBytes out = reply(buf, static_cast<size_t>(n), text);
    if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

// Parses the question, counts it, then builds the answer from the matching rule. An empty result
// means that run() sends nothing, which covers both malformed queries and silent rules.
DnsBytes DnsTestServer::reply(const uint8_t* q, size_t len, const std::string& source) {
  // Only plain questions as resolvers send them: one name without pointers.
  if (len < 12) return {};
  std::string name;
  size_t off = 12;
  // Labels are at most 63 bytes; larger values mark compression pointers. The loop stops on one,
  // and the check for a zero byte after it then rejects the query.
  while (off < len && q[off] != 0 && q[off] < 64) {
    size_t label = q[off];
    if (off + 1 + label > len) return {};
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < label; ++i) name.push_back(static_cast<char>(tolower(q[off + 1 + i])));
    off += 1 + label;
  }
  // The root byte, type and class need five bytes. For "ns.test" the labels take 8, so off is 20
  // and the question ends at 25.
  if (off + 5 > len || q[off] != 0) return {};
  const size_t qend = off + 5;
  const uint16_t type = static_cast<uint16_t>((q[off + 1] << 8) | q[off + 2]);

  // A question without a rule gets NXDOMAIN.
  Rule rule;
  rule.reply = Reply::NxDomain;
  {
    // Counted before the silent case returns, so tests can see unanswered queries as well. The
    // rule is copied, which lets the reply be built without the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[{name, type}];
    sources_.push_back(source);
    auto it = rules_.find({name, type});
    if (it != rules_.end()) rule = it->second;
  }
  if (rule.reply == Reply::Silent) return {};

  const uint16_t rcode = rule.reply == Reply::NxDomain   ? 3
                         : rule.reply == Reply::ServFail ? 2
                         : rule.reply == Reply::Refused  ? 5
                                                         : 0;
  // A negative soaMinimum gives an NXDOMAIN without an SOA record.
  const bool soa = rule.reply == Reply::NxDomain && rule.soaMinimum >= 0;
  const bool answers = rule.reply == Reply::Answers;
  // The first two bytes are the query's id, which a resolver needs to match the reply to its
  // question.
  DnsBytes m(q, q + 2);
  // 0x8180 marks a response with recursion desired and available; the low four bits carry the
  // code, so NXDOMAIN gives 0x8183.
  dnsPut16(m, static_cast<uint16_t>(0x8180 | rcode));
  dnsPut16(m, 1);
  dnsPut16(m, static_cast<uint16_t>(answers ? rule.answers.size() : 0));
  dnsPut16(m, soa ? 1 : 0);
  dnsPut16(m, 0);
  // Only the question is echoed. Additional records in the query, such as EDNS options, are left
  // out, in line with the zero count above.
  m.insert(m.end(), q + 12, q + qend);
  if (answers) {
    for (const auto& tail : rule.answers) {
      // A compression pointer: the two top bits set and offset 12, where the question's name
      // starts right after the header.
      dnsPut16(m, 0xC00C);
      m.insert(m.end(), tail.begin(), tail.end());
    }
  }
  if (soa) {
    DnsBytes rdata;
    dnsPutName(rdata, "ns.test");
    dnsPutName(rdata, "admin.test");
    // Serial, refresh, retry and expire; the minimum follows. Resolvers keep a negative answer for
    // the lesser of that minimum and the record's own TTL, 300 here.
    for (uint32_t v : {1u, 7200u, 900u, 86400u}) dnsPut32(rdata, v);
    dnsPut32(rdata, static_cast<uint32_t>(rule.soaMinimum));
    dnsPut16(m, 0xC00C);
    DnsBytes tail = dnsRecordTail(6, 300, rdata);
    m.insert(m.end(), tail.begin(), tail.end());
  }
  return m;
}

void withTestDns(const std::string& resolver,
                 const std::function<void(DnsTestServer&, const std::string& clientIf)>& body) {
  runInPrivateMounts([&] {
    { std::ofstream("/run/dns-test-resolv.conf") << "nameserver " << resolver << "\n"; }
    // The bind mount covers resolv.conf without changing the file beneath it.
    if (::mount("/run/dns-test-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind /etc/resolv.conf";
      return;
    }
    TestNetns server("dnss");
    TestNetns client("dnsc");
    const std::string serverIf = uniqueIfName("dns");
    const std::string clientIf = uniqueIfName("dnc");
    VethPair link(&server, serverIf, &client, clientIf);
    server.ip({"addr", "add", "10.53.0.1/24", "dev", serverIf});
    client.ip({"addr", "add", "10.53.0.2/24", "dev", clientIf});
    // A new network namespace starts with its loopback interface down.
    client.ip({"link", "set", "lo", "up"});
    DnsTestServer dns(server.name(), "10.53.0.1");
    LXNS::ScopedNamespace inside(client.name(), "test");
    body(dns, clientIf);
  });
}

}  // namespace velomar::test
