// Root of every agent feature and the process-wide registry the features
// enter from their static initialisers. Features are static singletons that
// live until exit and are never deleted through this base, so it has no
// virtual destructor.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"

class JsonArray;
class PlatformConfig;
class UnderlayAddressInfo;

class FeatureBase {
 public:
  using Registry = std::map<std::string, FeatureBase*, std::less<>>;
  using Settings = std::map<std::string, std::string>;

  // Broadcasts of the agent service, in slot order; all do nothing here.
  virtual void initialize(const Settings& settings, const PlatformConfig* platform);
  virtual void destroy();
  virtual void periodic();
  virtual void factoryReset();
  virtual void reload(const Settings& settings, const PlatformConfig* platform);
  virtual void handleSignal(int signal);
  virtual void bridgeUp();
  virtual void connected();
  virtual void disconnected();
  virtual void featureFlags(const JsonArray* flags);
  virtual void platformUpdated(int kind, const PlatformConfig* platform);
  virtual void runModeChanged(unsigned oldMode, unsigned newMode);
  virtual void underlayPortSelected(const std::vector<UnderlayAddressInfo>& addresses);
  virtual void preInitialize();

  // Enabled by the agent service for the running edition; never cleared.
  bool isRegistred() const { return enabled_.load(); }
  void setRegistred() { enabled_.store(true); }

  // preInitialize() at most once; a throw reaches the caller and the next
  // call tries again.
  void doPreInitializeIfNeeded() EXCLUDES(preInitMutex_);

  // Null for a name nobody registered; never changes the registry.
  static FeatureBase* get(std::string_view name);
  // Built on first use, so it exists before any feature's static
  // initialiser, whatever the order between units.
  static Registry& getFeatureList();

 protected:
  FeatureBase() = default;
  // Leaves the registry: at exit the features end in an order no unit
  // controls, and one's destructor may still call another through its
  // wrapper; an ended feature is no longer found, so such a call does
  // nothing instead of reaching a destroyed object.
  ~FeatureBase();
  FeatureBase(const FeatureBase&) = delete;
  FeatureBase& operator=(const FeatureBase&) = delete;

  // The first object under a name stays; a later one is silently left out.
  static void enter(const char* name, FeatureBase* feature);

 private:
  std::atomic<bool> enabled_{false};
  // A flag under a lock rather than std::call_once: a pre-initialisation
  // that throws is tried again, and an exception leaving call_once hangs
  // the next caller under some runtimes (ThreadSanitizer's pthread_once).
  qvl::Mutex preInitMutex_;
  bool preInitialized_ GUARDED_BY(preInitMutex_) = false;
};
