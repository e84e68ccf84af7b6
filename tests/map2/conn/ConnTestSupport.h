// Test doubles of the manager socket's tests: the DNSCache, LinkManager,
// Provisioning, Monitor, WebsocketMapProxy and M2Client features as the
// tests set them, the main connection's link, a device folder with a key in
// the keystore, and a plain TCP peer.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/M2ClientFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/RunConfiguration.h"
#include "support/LiveFeature.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace conntest {

using velomar::test::feature;

// Cached answers by name; answers of active queries by interface and name.
// Every query is recorded.
class TestDNSCache : public DNSCacheFeaturePluggable {
 public:
  struct Query {
    std::string name;
    bool resolve;
    unsigned short family;
    std::vector<IPAddress> servers;
    std::string interfaceName;
    IPAddress source;
  };

  bool query(const std::string& name, std::vector<IPAddress>& results, bool resolve, unsigned short family,
             const std::vector<IPAddress>* servers, const std::string& interfaceName,
             const IPAddress* sourceAddress) override {
    std::lock_guard<std::mutex> lock(mutex);
    results.clear();
    queries.push_back({name, resolve, family, servers != nullptr ? *servers : std::vector<IPAddress>{},
                       interfaceName, sourceAddress != nullptr ? *sourceAddress : IPAddress()});
    if (auto it = cached.find(name); it != cached.end()) results = it->second;
    if (results.empty() && resolve) {
      auto perLink = underlay.find(interfaceName);
      if (perLink != underlay.end())
        if (auto hit = perLink->second.find(name); hit != perLink->second.end())
          for (const IPAddress& a : hit->second)
            if (family == 0 || a.addressFamily() == family) results.push_back(a);
    }
    return !results.empty();
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    cached.clear();
    underlay.clear();
    queries.clear();
  }

  std::mutex mutex;
  std::map<std::string, std::vector<IPAddress>> cached;
  std::map<std::string, std::map<std::string, std::vector<IPAddress>>> underlay;
  std::vector<Query> queries;
};

// DNS servers by link; the managed interfaces' names.
class TestLinkManager : public LinkManagerFeaturePluggable {
 public:
  void getInterfaceNames(std::vector<std::string>& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = names;
  }
  void getDNSServers(const std::string& interfaceName, unsigned short family,
                     std::vector<IPAddress>& servers) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = dns.find(interfaceName + "/" + std::to_string(family)); it != dns.end())
      servers = it->second;
  }
  std::mutex mutex;
  std::map<std::string, std::vector<IPAddress>> dns;  // "ifname/family"
  std::vector<std::string> names;
};

// The local end of the websocket proxy: the relay it uses now and the
// addresses it was given.
class TestWsProxy : public WebsocketMapProxyFeaturePluggable {
 public:
  bool isRunning() override { return running.load(); }
  std::string getActiveProxy() override {
    std::lock_guard<std::mutex> lock(mutex);
    return activeProxy;
  }
  std::string getActiveProxyURI() override { return "wss://proxy.example:9443"; }
  void addProxyAddress(const std::string& address) override {
    std::lock_guard<std::mutex> lock(mutex);
    added.push_back(address);
  }
  std::mutex mutex;
  std::vector<std::string> added;
  std::string activeProxy;
  std::atomic<bool> running{false};
};

// Counts requests to enter disconnected mode and runs `onEnter` for each.
class TestM2ClientFeature : public M2ClientFeaturePluggable {
 public:
  void enterDisconnectedMode() override {
    ++entered;
    if (onEnter) onEnter();
  }
  void doPeriodic(const std::string&) override {}
  std::atomic<int> entered{0};
  std::function<void()> onEnter;
};

class TestProvisioning : public ProvisioningFeaturePluggable {
 public:
  bool isZeroCertMode() override { return zeroCert.load(); }
  std::atomic<bool> zeroCert{false};
};

// Monitors made through the registered factories, by id; each run makes a
// run configuration and executes it.
class TestMonitor : public MonitorFeaturePluggable {
 public:
  using RunFactory = std::function<RunConfiguration*(Monitor* const&)>;
  using MonitorFactory = std::function<Monitor*(const std::string&, const JsonNode*)>;

  void registerMonitor(const std::string& type, const RunFactory& runFactory,
                       const MonitorFactory& monitorFactory) override {
    std::lock_guard<std::mutex> lock(mutex);
    factories[type] = {runFactory, monitorFactory};
  }
  void updateAndRunMonitor(const std::string& id, const JsonNode* definition) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("run " + id);
    auto it = factories.find(id);
    if (it == factories.end()) return;
    std::unique_ptr<Monitor> monitor(it->second.second(id, definition));
    Monitor* raw = monitor.get();
    std::unique_ptr<RunConfiguration> run(it->second.first(raw));
    if (run->isValid()) run->exec();
    run->update(raw);
    runs.push_back(run->getMonitorId());
    monitors[id] = std::move(monitor);
  }
  void clearAll(const std::string& prefix) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("clear " + prefix);
    for (auto it = monitors.begin(); it != monitors.end();)
      it = it->first.rfind(prefix, 0) == 0 ? monitors.erase(it) : std::next(it);
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    factories.clear();
    monitors.clear();
    calls.clear();
    runs.clear();
  }

  std::mutex mutex;
  std::map<std::string, std::pair<RunFactory, MonitorFactory>> factories;
  std::map<std::string, std::unique_ptr<Monitor>> monitors;
  std::vector<std::string> calls;
  std::vector<std::string> runs;
};

// The process's main connection as a test sets it: a client of its own,
// installed for the fixture's life, whose connection reads as connected and
// never shut down until the test says otherwise.
class TestMainConnection {
 public:
  class Connection : public M2Connection {
   public:
    using M2Connection::M2Connection;
    void setState(bool connected) { connectionState = connected ? CONNECTED : DISCONNECTED; }
    void setShutDown(bool on) { shutDown = on; }
    void setSource(int priority, const IPAddress& ip, const std::string& ifname) {
      qvl::ScopedLock lock(stateMutex);
      underlaySources[priority][ip.addressFamily() == AF_INET6 ? 1 : 0] = {ip, ifname};
    }
    void clearSources() {
      qvl::ScopedLock lock(stateMutex);
      underlaySources.clear();
    }
  };
  // Assigning true or false sets the connection's flag.
  struct Flag {
    std::function<void(bool)> set;
    Flag& operator=(bool on) {
      set(on);
      return *this;
    }
  };

  TestMainConnection()
      : client_([this](M2Client* owner) {
          connection_ = new Connection(owner);
          return connection_;
        }) {
    connection_->setState(true);
    M2Client::setInstance(&client_);
  }
  ~TestMainConnection() { M2Client::setInstance(nullptr); }

  void setSource(int priority, const std::string& address, const std::string& ifname) {
    connection_->setSource(priority, IPAddress(address), ifname);
  }
  void clearSources() { connection_->clearSources(); }

  Flag shutDown{[this](bool on) { connection_->setShutDown(on); }};
  Flag connected{[this](bool on) { connection_->setState(on); }};

 private:
  Connection* connection_ = nullptr;
  M2Client client_;
};

// Lines of "map2" down to TRACE, and the messages' texts.
class LogLines {
 public:
  LogLines() : source_(BasicLog::make_logsource_instance("map2")) {
    source_->set_log_level(QVL_LOGLEVEL_TRACE);
  }
  ~LogLines() { source_->set_log_level(QVL_LOGLEVEL_DEFAULT); }
  int count(const std::string& text) {
    int n = 0;
    for (const auto& l : capture_.snapshot()) n += l.content.rfind(text, 0) == 0;
    return n;
  }
  bool has(const std::string& text) { return count(text) > 0; }
  // Whether text shows anywhere in a line.
  bool shows(const std::string& text) {
    for (const auto& l : capture_.snapshot())
      if (l.content.find(text) != std::string::npos) return true;
    return false;
  }
  // The level of the first line that starts with text; DEFAULT when none does.
  qvl_loglevel level(const std::string& text) {
    for (const auto& l : capture_.snapshot())
      if (l.content.rfind(text, 0) == 0) return l.level;
    return QVL_LOGLEVEL_DEFAULT;
  }
  std::string line(const std::string& text) {
    for (const auto& l : capture_.snapshot())
      if (l.content.rfind(text, 0) == 0) return l.content;
    return std::string();
  }
  void clear() { capture_.clear(); }

 private:
  std::shared_ptr<BasicLog::Source> source_;
  GlobalCapture capture_;
};

// A configuration, state and run folder of the test's own.
class DeviceFolder {
 public:
  DeviceFolder()
      : dir("dev"),
        config_("QVL_CONFIG_DIR", dir.path().c_str()),
        state_("QVL_STATE_DIR", (dir.path() + "/state").c_str()),
        run_("QVL_RUN_DIR", dir.path().c_str()) {
    DeviceUtils::resetCachedVars();
    dir.write("device_id", "A1B2C3\n");
  }
  ~DeviceFolder() { DeviceUtils::resetCachedVars(); }

  // A new "device.key" in the active keystore.
  void makeDeviceKey() const {
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    ASSERT_NE(ks, nullptr);
    ASSERT_TRUE(ks->generateKey("device.key"));
  }

  velomar::test::TempDir dir;

 private:
  velomar::test::ScopedEnv config_;
  velomar::test::ScopedEnv state_;
  velomar::test::ScopedEnv run_;
};

// A listening TCP or unix socket made in the caller's namespace; one
// accepted peer at a time, served by a thread running `serve`.
class PlainPeer {
 public:
  // For sockaddr families AF_INET/AF_INET6 (port 0: any) or AF_UNIX.
  explicit PlainPeer(const SockAddr& at) {
    fd_ = ::socket(at.addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd_, at.getSA(), at.getSAlen()) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("bind");
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    address = at.addressFamily() == AF_UNIX ? at : SockAddr(ss);
  }
  ~PlainPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // Accepts one connection and runs `serve` with it on a thread, closing it after.
  // Returns once the thread runs: its start-up opens and closes descriptors
  // of its own, which a test that frees descriptor 0 must not race. It waits
  // in poll, not accept: a blocked accept already holds the lowest free
  // descriptor.
  void serveOne(std::function<void(int)> serve) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    thread_ = std::thread([this, serve = std::move(serve), &started] {
      started.set_value();
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 30000) != 1) return;
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      serve(peer);
      ::close(peer);
    });
    running.wait();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  SockAddr address;

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace conntest
