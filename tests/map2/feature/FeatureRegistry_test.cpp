// The feature registry, enabled lookups and the call wrapper.
#include "map2/feature/PluggableFeature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// A test interface with one operation of every result kind a wrapper
// must default, in const and non-const form.
class ProbeFeatureInterface {
 public:
  // The key for the lookup. The pluggable class below inherits it, so interface and object meet
  // under the same name without repeating it.
  static const char* getName() { return "RegistryProbe"; }
  virtual void act(int value) = 0;
  virtual bool flag() const = 0;
  virtual int number() = 0;
  virtual long wide() = 0;
  virtual unsigned count() const = 0;
  virtual int* pointer() = 0;
  virtual std::string text(const std::string& prefix) = 0;
  virtual std::vector<int> list() = 0;
  virtual std::map<std::string, std::string> table() const = 0;
  virtual std::set<IPAddress> addresses() = 0;
  virtual std::shared_ptr<int> shared() = 0;
  virtual std::pair<std::string, IPAddress> source() = 0;
  // The argument can be moved but not copied, so this compiles through a wrapper only if the
  // wrapper forwards it without a copy.
  virtual std::string take(std::unique_ptr<std::string> moved) = 0;
  virtual void fail() = 0;
};

// A second interface the probe object does not implement.
class UnrelatedFeatureInterface {
 public:
  // Deliberately the same name as the probe's: the lookup finds an object, and only its type is
  // wrong for this interface.
  static const char* getName() { return "RegistryProbe"; }
  virtual int other() = 0;
};

// Joins the operations and the registry entry in one object. Constructing it registers it under
// the inherited name, if that name is still free.
class ProbeFeaturePluggable : public ProbeFeatureInterface, public PluggableFeature<ProbeFeaturePluggable> {
 public:
  explicit ProbeFeaturePluggable(int tag) : tag(tag) {}
  // Counts its runs, in this class and the ones below, so that tests can tell one initialisation
  // from several.
  void preInitialize() override { ++preInits; }
  void act(int value) override { acted = value; }
  bool flag() const override { return true; }
  int number() override { return tag; }
  // Needs more than 32 bits, so a wrapper that passed the result through an int would lose it.
  long wide() override { return 1L << 40; }
  unsigned count() const override { return 3; }
  // Points into the object itself, so a test can tell by the address which object answered.
  int* pointer() override { return &acted; }
  std::string text(const std::string& prefix) override { return prefix + "!"; }
  std::vector<int> list() override { return {1, 2}; }
  std::map<std::string, std::string> table() const override { return {{"a", "b"}}; }
  std::set<IPAddress> addresses() override { return {IPAddress("192.0.2.1")}; }
  std::shared_ptr<int> shared() override { return std::make_shared<int>(tag); }
  std::pair<std::string, IPAddress> source() override { return {"eth0", IPAddress("2001:db8::1")}; }
  std::string take(std::unique_ptr<std::string> moved) override { return *moved; }
  void fail() override { throw std::runtime_error("from the feature"); }

  // Tells the two probe objects apart: a call that yields 1 went to firstProbe, one that yields 2
  // to secondProbe.
  const int tag;
  int acted = 0;
  std::atomic<int> preInits{0};
};

// Two objects under one name: the first constructed stays registered.
ProbeFeaturePluggable firstProbe(1);
// Objects at namespace scope in one source file are constructed in the order of their definitions,
// so this one comes second and finds the name taken.
ProbeFeaturePluggable secondProbe(2);

// Registered and never enabled.
class DormantFeatureInterface {
 public:
  static const char* getName() { return "RegistryDormant"; }
  virtual std::string text() = 0;
};
// Has a working text(), so an empty string from the wrapper proves that the object was not called,
// although it is registered.
class DormantFeaturePluggable : public DormantFeatureInterface,
                                public PluggableFeature<DormantFeaturePluggable> {
 public:
  void preInitialize() override { ++preInits; }
  std::string text() override { return "dormant"; }
  std::atomic<int> preInits{0};
};
DormantFeaturePluggable dormant;

// Nobody registers under this name.
class AbsentFeatureInterface {
 public:
  static const char* getName() { return "RegistryAbsent"; }
  virtual int number() = 0;
};

// Enabled; its first lookups race.
class RacedFeatureInterface {
 public:
  static const char* getName() { return "RegistryRaced"; }
  virtual int number() = 0;
};
// Enabled by the test itself, just before its threads start, so that no earlier lookup can use up
// the first initialisation.
class RacedFeaturePluggable : public RacedFeatureInterface, public PluggableFeature<RacedFeaturePluggable> {
 public:
  void preInitialize() override {
    ++preInits;
    // Widens the window in which a second caller could start its own run.
    std::this_thread::yield();
  }
  int number() override { return 7; }
  // Atomic because several threads could enter preInitialize() at once if the registry failed to
  // hold them back, and the count must be right in just that case.
  std::atomic<int> preInits{0};
};
RacedFeaturePluggable raced;

// Enabled; preInitialize fails the first time.
class FlakyFeatureInterface {
 public:
  static const char* getName() { return "RegistryFlaky"; }
  virtual int number() = 0;
};
class FlakyFeaturePluggable : public FlakyFeatureInterface, public PluggableFeature<FlakyFeaturePluggable> {
 public:
  void preInitialize() override {
    // The count goes up before the throw, so the failed run is counted too: the first run makes it
    // 1 and throws, the second makes it 2 and returns.
    if (++preInits == 1) throw std::runtime_error("not yet");
  }
  int number() override { return 9; }
  std::atomic<int> preInits{0};
};
FlakyFeaturePluggable flaky;

// Made and ended inside a case, as the features end at exit.
class EndingFeatureInterface {
 public:
  static const char* getName() { return "RegistryEnding"; }
  virtual int number() = 0;
};
class EndingFeaturePluggable : public EndingFeatureInterface,
                               public PluggableFeature<EndingFeaturePluggable> {
 public:
  int number() override { return 5; }
};

using Probe = PluggableFeature<ProbeFeatureInterface>;

// Called by each test that needs the probe enabled, so these tests do not depend on one another's
// order. Enabling twice does no harm, as EnablingIsOneWay shows.
void enableProbe() {
  PluggableFeature<ProbeFeaturePluggable>::get()->setRegistred();
}

TEST(FeatureRegistry, FirstObjectUnderANameIsTheRegisteredOne) {
  // The object has several bases, and the registry holds the FeatureBase part, whose address may
  // differ from that of the whole object. The cast compares like with like.
  EXPECT_EQ(FeatureBase::get("RegistryProbe"), static_cast<FeatureBase*>(&firstProbe));
  EXPECT_EQ(PluggableFeature<ProbeFeaturePluggable>::get(), &firstProbe);
  EXPECT_EQ(FeatureBase::getFeatureList().count("RegistryProbe"), 1u);
  // Goes through the whole list, because the second object must not have been entered under some
  // other name either.
  for (const auto& [name, feature] : FeatureBase::getFeatureList()) EXPECT_NE(feature, &secondProbe) << name;
}

TEST(FeatureRegistry, UnknownNameIsNullAndLeavesTheRegistryAlone) {
  // Taken before the lookups. A lookup that inserted a null entry for an unknown name would still
  // return null, and only the size would give it away.
  const size_t before = FeatureBase::getFeatureList().size();
  EXPECT_EQ(FeatureBase::get("RegistryAbsent"), nullptr);
  EXPECT_EQ(PluggableFeature<AbsentFeatureInterface>::getFeatureIfEnabled(), nullptr);
  EXPECT_EQ(FeatureBase::getFeatureList().size(), before);
}

TEST(FeatureRegistry, DisabledFeatureYieldsDefaultsAndIsPreInitialisedOnce) {
  EXPECT_EQ(PluggableFeature<DormantFeaturePluggable>::get(), &dormant);
  EXPECT_EQ(dormant.preInits, 0) << "get() does not pre-initialise";
  // Three rounds of two lookups make six in all, yet preInits must end at 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PluggableFeature<DormantFeatureInterface>::getFeatureIfEnabled(), nullptr);
    // The object would answer "dormant", so the empty string is the wrapper's default.
    EXPECT_EQ(PluggableFeature<DormantFeatureInterface>::getWrapper(&DormantFeatureInterface::text)(), "");
  }
  EXPECT_EQ(dormant.preInits, 1);
  EXPECT_FALSE(dormant.isRegistred());
}

TEST(FeatureRegistry, EnablingIsOneWay) {
  ProbeFeaturePluggable* probe = PluggableFeature<ProbeFeaturePluggable>::get();
  probe->setRegistred();
  // The second call must leave the feature enabled; a setter that toggled would switch it off
  // again here.
  probe->setRegistred();
  EXPECT_TRUE(probe->isRegistred());
  EXPECT_EQ(Probe::getFeatureIfEnabled(), static_cast<ProbeFeatureInterface*>(&firstProbe));
}

TEST(FeatureRegistry, ObjectNotImplementingTheInterfaceIsNotFound) {
  // Enabled first, so that the null below can only come from the type and not from a feature that
  // is switched off.
  enableProbe();
  EXPECT_EQ(PluggableFeature<UnrelatedFeatureInterface>::getFeatureIfEnabled(), nullptr);
  EXPECT_EQ(PluggableFeature<UnrelatedFeatureInterface>::getWrapper(&UnrelatedFeatureInterface::other)(), 0);
}

TEST(FeatureRegistry, AbsentFeatureYieldsTheValueInitialisedResultOfEveryKind) {
  using A = ProbeFeatureInterface;
  // The same operations, looked up under a name nobody registered.
  class Stand : public A {
   public:
    // Hides the name inherited from the probe interface. The operations stay the same while the
    // lookup goes to a name with no object. The class stays abstract and is used only as a type.
    static const char* getName() { return "RegistryAbsent"; }
  };
  using W = PluggableFeature<Stand>;
  // The address of an inherited operation has the type of a member of A. The cast turns it into a
  // member of Stand, which is the type this wrapper is made for; the const operations need const
  // in the cast as well.
  W::getWrapper(static_cast<void (Stand::*)(int)>(&A::act))(5);
  EXPECT_FALSE(W::getWrapper(static_cast<bool (Stand::*)() const>(&A::flag))());
  EXPECT_EQ(W::getWrapper(static_cast<int (Stand::*)()>(&A::number))(), 0);
  EXPECT_EQ(W::getWrapper(static_cast<long (Stand::*)()>(&A::wide))(), 0L);
  EXPECT_EQ(W::getWrapper(static_cast<unsigned (Stand::*)() const>(&A::count))(), 0u);
  EXPECT_EQ(W::getWrapper(static_cast<int* (Stand::*)()>(&A::pointer))(), nullptr);
  EXPECT_EQ(W::getWrapper(static_cast<std::string (Stand::*)(const std::string&)>(&A::text))("x"), "");
  EXPECT_TRUE(W::getWrapper(static_cast<std::vector<int> (Stand::*)()>(&A::list))().empty());
  EXPECT_TRUE(
      W::getWrapper(static_cast<std::map<std::string, std::string> (Stand::*)() const>(&A::table))().empty());
  EXPECT_TRUE(W::getWrapper(static_cast<std::set<IPAddress> (Stand::*)()>(&A::addresses))().empty());
  EXPECT_EQ(W::getWrapper(static_cast<std::shared_ptr<int> (Stand::*)()>(&A::shared))(), nullptr);
  // Kept in a variable so that both halves of one result can be checked.
  const auto source =
      W::getWrapper(static_cast<std::pair<std::string, IPAddress> (Stand::*)()>(&A::source))();
  EXPECT_EQ(source.first, "");
  EXPECT_FALSE(source.second.isValid());
  // Nothing is called, so nothing throws.
  EXPECT_NO_THROW(W::getWrapper(static_cast<void (Stand::*)()>(&A::fail))());
}

TEST(FeatureRegistry, EnabledFeatureIsCalledThroughConstAndNonConstOperations) {
  enableProbe();
  Probe::getWrapper (&ProbeFeatureInterface::act)(42);
  EXPECT_EQ(firstProbe.acted, 42);
  EXPECT_TRUE(Probe::getWrapper(&ProbeFeatureInterface::flag)());
  // The value 1 is the tag of firstProbe, so this also shows that the wrapper calls the registered
  // object and not secondProbe.
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::number)(), 1);
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::wide)(), 1L << 40);
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::count)(), 3u);
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::pointer)(), &firstProbe.acted);
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::text)("hi"), "hi!");
  // The extra parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::list)(), (std::vector<int>{1, 2}));
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::table)().at("a"), "b");
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::addresses)().size(), 1u);
  EXPECT_EQ(*Probe::getWrapper(&ProbeFeatureInterface::shared)(), 1);
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::source)().second.toString(), "2001:db8::1");
  // A by-value argument is moved into the call.
  EXPECT_EQ(Probe::getWrapper(&ProbeFeatureInterface::take)(std::make_unique<std::string>("moved")), "moved");
}

TEST(FeatureRegistry, ExceptionOfTheOperationReachesTheCaller) {
  // Without this the wrapper would return quietly, as for any feature that is not enabled, and
  // there would be nothing to catch.
  enableProbe();
  EXPECT_THROW(Probe::getWrapper(&ProbeFeatureInterface::fail)(), std::runtime_error);
}

TEST(FeatureRegistry, FailedPreInitialisationIsTriedAgain) {
  flaky.setRegistred();
  // The first lookup makes preInits 1 and throws. The failure must not count as done: the next
  // lookup makes it 2 and succeeds, and the one after adds nothing.
  EXPECT_THROW(PluggableFeature<FlakyFeatureInterface>::getFeatureIfEnabled(), std::runtime_error);
  EXPECT_EQ(PluggableFeature<FlakyFeatureInterface>::getWrapper(&FlakyFeatureInterface::number)(), 9);
  EXPECT_EQ(PluggableFeature<FlakyFeatureInterface>::getWrapper(&FlakyFeatureInterface::number)(), 9);
  EXPECT_EQ(flaky.preInits, 2);
}

TEST(FeatureRegistry, ConcurrentFirstLookupsPreInitialiseOnce) {
  raced.setRegistred();
  constexpr int kThreads = 8;
  // A starting gate: each thread counts itself in and waits until all eight are there, so that the
  // first lookups fall close together.
  std::atomic<int> ready{0};
  std::atomic<int> reached{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // A caller that got past an unfinished initialisation with a default would see 0 and not be
      // counted, so the check covers the waiting threads too.
      if (PluggableFeature<RacedFeatureInterface>::getWrapper(&RacedFeatureInterface::number)() == 7)
        ++reached;
    });
  }
  // All threads must have ended before the counters are compared, or a late one could still change
  // them.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(raced.preInits, 1);
  EXPECT_EQ(reached, kThreads);
}

}  // namespace

// A feature whose object has ended (at exit, in an order no unit controls)
// is no longer found: another feature's destructor calling it gets the
// default instead of a destroyed object.
TEST(FeatureRegistry, AnEndedFeatureIsNoLongerFoundAndCallsToItDoNothing) {
  // Looks the feature up afresh on each call, so the same lambda can be used before and after the
  // object ends.
  const auto number = [] {
    return PluggableFeature<EndingFeatureInterface>::getWrapper(&EndingFeatureInterface::number)();
  };
  {
    // The inner block sets the end of the object's life; its destructor has run when the checks
    // below look for the name.
    EndingFeaturePluggable ending;
    ending.setRegistred();
    EXPECT_EQ(FeatureBase::get("RegistryEnding"), static_cast<FeatureBase*>(&ending));
    EXPECT_EQ(number(), 5);
  }
  EXPECT_EQ(FeatureBase::get("RegistryEnding"), nullptr);
  EXPECT_EQ(number(), 0);
  // The name is free again, and an object not registered under it leaves
  // the one that is alone when it ends.
  EndingFeaturePluggable second;
  { EndingFeaturePluggable third; }
  // The third object found the name taken and ended at once. If its destructor removed the entry
  // by name alone, this lookup would yield null.
  EXPECT_EQ(FeatureBase::get("RegistryEnding"), static_cast<FeatureBase*>(&second));
}
