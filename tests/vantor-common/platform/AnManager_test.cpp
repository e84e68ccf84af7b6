/*
 * Drives AnManager against LED files and a state file inside a fake root, and reads those files
 * back to see what it did. A test first calls device() to choose the model and lay out the files,
 * then constructs the manager, because construction already writes the LED defaults. Flag changes
 * pick the active status by priority and show in the LEDs and the state file, while the status
 * LED's pattern moves forward tick by tick. Apart from the last test, which runs the real thread,
 * ticks are made by hand, so patterns can be compared step by step.
 */
#include "vantor-common/platform/annunciator/AnManager.h"

#include <gtest/gtest.h>
#include <functional>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "Background.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/annunciator/AnFactory.h"
#include "vantor-common/platform/annunciator/LedAnnunciator.h"

namespace {

namespace fs = std::filesystem;
using platform_test::FakeRoot;
using platform_test::ProductProbe;
using velomar::test::runInPrivateMounts;
using S = AnManager::SystemStatus;

// The factory test below ties this model code to the Led annunciator and the next one to Null.
const char* const kLedModel = "750e-202";
const char* const kNullModel = "940-201";
const char* const kState = "/var/state/annunciator";
// This order fixes the positions in the strings that leds() returns: "011000" means that fault and
// fault-relay-nc are on and the other four are off.
const char* const kAllLeds[] = {"status", "fault", "fault-relay-nc", "fault-relay-no", "map", "diag"};

std::string led(const char* name) {
  return std::string("/sys/class/leds/") + name + "/brightness";
}

// A device with the given LEDs (their files hold "x" until written) and a
// state folder.
void device(const std::string& model, std::initializer_list<const char*> leds,
            const char* productType = "vantor") {
  ProductProbe::set(productType, model);
  // Clears LEDs left from an earlier setup, so that a name missing from the list has no file and
  // shows as '-' in leds().
  fs::remove_all("/sys/class/leds");
  for (const char* name : leds) FakeRoot::write(led(name), "x\n");
  fs::create_directories("/var/state");
  // Tests check whether a call wrote the state file by its existence, so one from an earlier
  // manager must not remain.
  fs::remove(kState);
}

void inFakeRoot(const std::function<void()>& body) {
  runInPrivateMounts([&] {
    FakeRoot root("OpenWrt");
    body();
  });
}

// The LED files in role order, "x" for one not written since `mark`.
std::string leds() {
  std::string out;
  for (const char* name : kAllLeds) {
    if (!fs::exists(led(name))) {
      out += '-';
      continue;
    }
    const std::string text = FakeRoot::read(led(name));
    // The first character is enough, since a written value is a digit and a newline; '?' marks an
    // empty file.
    out += text.empty() ? '?' : text[0];
  }
  return out;
}

// Skips LEDs without a file. Writing there would create it and hide that the manager leaves
// missing LEDs alone.
void markLeds() {
  for (const char* name : kAllLeds)
    if (fs::exists(led(name))) FakeRoot::write(led(name), "x\n");
}

// What the status LED got at each tick: '1', '0', or 'x' for no write.
std::string statusWrites(AnManager& m, int ticks) {
  std::string out;
  for (int i = 0; i < ticks; ++i) {
    // Marked anew before each tick, so that a value left by an earlier tick is not taken for a new
    // write.
    FakeRoot::write(led("status"), "x\n");
    m.tickLocked();
    const std::string text = FakeRoot::read(led("status"));
    out += text.empty() ? '?' : text[0];
  }
  return out;
}

std::string stateLine(const std::string& key) {
  const std::string text = FakeRoot::read(kState);
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  // The value runs from after the '=' to the end of the line. For "annunciator.impl=Led" at offset
  // 0, the key has 16 characters and the newline is at 20, so the length is 20 - 0 - 16 - 1 = 3.
  // An empty value gives "", which stays distinct from "<missing>".
  return text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
}

// Leaves only operational set, so the blink patterns start from a quiet LED.
void toOperational(AnManager& m) {
  // A new manager has noUnderlayNetwork, noMapServer and operational set, so clearing the first
  // two is enough; the derived fault flag goes out with them.
  m.setStatus(AnManager::noUnderlayNetwork, false);
  m.setStatus(AnManager::noMapServer, false);
  ASSERT_EQ(m.getActiveStatus(), AnManager::operational);
}

TEST(AnManager, FactoryChoosesByModelCode) {
  VELOMAR_REQUIRE_ROOT();
  // Codes are matched as a whole: the entry with a trailing space falls to Null, just like the
  // unknown "x".
  const std::pair<const char*, const char*> cases[] = {
      {"750e-202", "Led"}, {"64-101", "Led"},     {"621g-s-201", "Led"}, {"750du-203", "Led"},
      {"940-201", "Null"}, {"952-301", "Null"},   {"820-201", "Null"},   {"820v-101", "Null"},
      {"x", "Null"},       {"750e-202 ", "Null"},
  };
  inFakeRoot([&] {
    for (const auto& [model, impl] : cases) {
      SCOPED_TRACE(model);
      device(model, {});
      // The factory hands over a raw pointer that the caller must free, hence the unique_ptr.
      std::unique_ptr<Annunciator> a(AnFactory::getInstance().getAnnunciator());
      EXPECT_EQ(a->textStatus(), impl);
      AnManager m;
      // Needed before the state can be read, because construction alone writes no file.
      m.update_with_lock();
      EXPECT_EQ(stateLine("annunciator.impl"), impl);
      EXPECT_EQ(stateLine("annunciator.interval_mu"), std::string(impl) == "Led" ? "150000" : "300000");
    }
  });
}

TEST(AnManager, FreshStateFile) {
  VELOMAR_REQUIRE_ROOT();
  inFakeRoot([] {
    device(kLedModel, {});
    {
      AnManager m;
      EXPECT_FALSE(fs::exists(kState)) << "construction writes no state";
      // Until the first update computes a status from the flags, the manager reports
      // unspecifiedError, even though that flag is not among those listed below.
      EXPECT_EQ(m.getActiveStatus(), AnManager::unspecifiedError);
      m.update_with_lock();
      // Comparing the whole file also pins the order of its lines. The source vnm2 is listed from
      // the start, while unspecifiedError is not yet in the state set.
      EXPECT_EQ(FakeRoot::read(kState),
                "annunciator.status=noMapServer\n"
                "annunciator.interval_mu=150000\n"
                "annunciator.stateSet=noUnderlayNetwork,noMapServer,fault,operational\n"
                "annunciator.unspecSources=vnm2\n"
                "annunciator.impl=Led\n");
      m.setUnspecifiedError("vnm2", false);
      EXPECT_EQ(stateLine("annunciator.unspecSources"), "");
      EXPECT_FALSE(m.checkStatusLocked(AnManager::unspecifiedError));
      // The sources form a sorted set behind one flag: zeta is added first but alpha is listed
      // first, and the flag appears once in the state set for both.
      m.setUnspecifiedError("zeta", true);
      m.setUnspecifiedError("alpha", true);
      EXPECT_EQ(stateLine("annunciator.unspecSources"), "alpha,zeta");
      EXPECT_EQ(stateLine("annunciator.stateSet"),
                "noUnderlayNetwork,noMapServer,unspecifiedError,fault,operational");
    }
    device(kNullModel, {}, "yrd");
    AnManager m;
    m.update_with_lock();
    // The initial source depends on the product type: yrdmapc for "yrd", where "vantor" gave vnm2
    // above.
    EXPECT_EQ(stateLine("annunciator.unspecSources"), "yrdmapc");
    // Without the state folder nothing is written.
    fs::remove_all("/var/state");
    m.setStatus(AnManager::noPKI, true);
    EXPECT_FALSE(fs::exists("/var/state"));
  });
}

TEST(AnManager, FlagsAndFault) {
  VELOMAR_REQUIRE_ROOT();
  struct Step {
    S status;
    bool on;
    // The expected fault flag after this step, which depends on the steps before it as well.
    bool fault;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // While noMapServer is set, fault follows noUnderlayNetwork alone in these cases; once it is
  // cleared, noUnderlayNetwork, blink, fastblink_red or rebooting raises it. In the last case,
  // clearing the network flag ends the fault, rebooting adds none because the manager is still
  // unreachable, and clearing noMapServer then lets rebooting count.
  const Case cases[] = {
      {"manager unreachable alone is no fault", {{AnManager::noUnderlayNetwork, false, false}}},
      {"manager unreachable hides what follows",
       {{AnManager::noUnderlayConfig, true, true}, {AnManager::noUnderlayNetwork, false, false}}},
      {"no underlay without manager is a fault",
       {{AnManager::noMapServer, false, true}, {AnManager::noUnderlayNetwork, false, false}}},
      {"blink is a fault",
       {{AnManager::noUnderlayNetwork, false, false},
        {AnManager::noMapServer, false, false},
        {AnManager::blink, true, true}}},
      {"fastblink_red is a fault",
       {{AnManager::noUnderlayNetwork, false, false},
        {AnManager::noMapServer, false, false},
        {AnManager::fastblink_red, true, true}}},
      {"rebooting after the manager",
       {{AnManager::noUnderlayNetwork, false, false},
        {AnManager::rebooting, true, false},
        {AnManager::noMapServer, false, true}}},
  };
  inFakeRoot([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      device(kNullModel, {});
      // A new manager for each case, so that its steps start from the same initial flags.
      AnManager m;
      for (const Step& s : c.steps) {
        m.setStatus(s.status, s.on);
        EXPECT_EQ(m.checkStatusLocked(s.status), s.on);
        EXPECT_EQ(m.checkStatusLocked(AnManager::fault), s.fault) << AnManager::toString(s.status);
      }
    }
    // The unspecified-error sources set their flag without touching fault.
    device(kNullModel, {});
    AnManager m;
    m.setStatus(AnManager::noUnderlayNetwork, false);
    EXPECT_FALSE(m.checkStatusLocked(AnManager::fault));
    m.setUnspecifiedError("vnm2", true);
    EXPECT_TRUE(m.checkStatusLocked(AnManager::unspecifiedError));
    EXPECT_FALSE(m.checkStatusLocked(AnManager::fault));
  });
}

TEST(AnManager, SameValueAndNamesAndOutOfRange) {
  VELOMAR_REQUIRE_ROOT();
  inFakeRoot([] {
    device(kNullModel, {});
    AnManager m;
    // noMapServer is already set in a new manager, so this is a repeat.
    m.setStatus(AnManager::noMapServer, true);
    EXPECT_FALSE(fs::exists(kState)) << "an unchanged flag runs nothing";

    // One character per status in numeric order, so that a single comparison shows whether a call
    // touched some flag.
    auto flags = [&m] {
      std::string out;
      for (int v = 0; v < AnManager::kNumStatuses; ++v)
        out += m.checkStatusLocked(static_cast<S>(v)) ? '1' : '0';
      return out;
    };
    const std::string before = flags();
    // Valid values are 0 to 13, so -1 and 14 are the nearest ones outside on either side.
    for (int bad : {-1, 14, 15, 1000, INT32_MIN}) {
      m.setStatus(static_cast<S>(bad), true);
      m.setStatusLocked(static_cast<S>(bad), false);
      EXPECT_FALSE(m.checkStatusExpired(static_cast<S>(bad), 0));
      EXPECT_FALSE(m.checkStatusLocked(static_cast<S>(bad)));
    }
    EXPECT_EQ(flags(), before);
    EXPECT_FALSE(fs::exists(kState));

    // The overload taking a name accepts a limited list, given below. Derived or internal statuses
    // such as fault, blink and operational are ignored, as is an empty name.
    m.setStatus("fault", true);
    m.setStatus("blink", true);
    m.setStatus("operational", false);
    m.setStatus("", true);
    EXPECT_EQ(flags(), before);
    EXPECT_FALSE(fs::exists(kState));
    m.setStatus(AnManager::fault, false);
    EXPECT_TRUE(m.checkStatusLocked(AnManager::fault)) << "fault follows the other flags";

    const std::pair<const char*, S> names[] = {
        {"noPKI", AnManager::noPKI},
        {"noMapServer", AnManager::noMapServer},
        {"factoryReset", AnManager::factoryReset},
        {"noUnderlayNetwork", AnManager::noUnderlayNetwork},
        {"noUnderlayConfig", AnManager::noUnderlayConfig},
        {"downloadFirmwareUpdate", AnManager::downloadFirmwareUpdate},
        {"updatingFirmware", AnManager::updatingFirmware},
        {"rebooting", AnManager::rebooting},
    };
    for (const auto& [name, value] : names) {
      // Cleared before it is set, because noMapServer and noUnderlayNetwork start out set and
      // setting them alone would prove nothing.
      m.setStatus(name, false);
      EXPECT_FALSE(m.checkStatusLocked(value)) << name;
      m.setStatus(name, true);
      EXPECT_TRUE(m.checkStatusLocked(value)) << name;
    }
  });
}

TEST(AnManager, Texts) {
  struct Case {
    int value;
    const char* text;
    const char* user;
  };
  const Case cases[] = {
      {0, "fastblink_red", ""},
      {1, "fastblink_green", "Diagnostic Mode"},
      {2, "blink", "Here I am"},
      {5, "noMapServer", "Dirigon unreachable"},
      {8, "factoryReset", "Factory reset-Press any key to set up"},
      {11, "rebooting", "Restarting..."},
      {12, "fault", ""},
      {13, "operational", "Velomar OK"},
      {14, "illegalValue(14)", ""},
      {-3, "illegalValue(-3)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(AnManager::toString(static_cast<S>(c.value)), c.text);
    EXPECT_STREQ(AnManager::toUserString(static_cast<S>(c.value)), c.user);
  }
  EXPECT_STRNE(AnManager::toUserString(AnManager::noPKI), "");
  // That is the 14 statuses less fault and fastblink_red, which do not take part in the choice;
  // the order table in the next test has the same 12.
  EXPECT_EQ(AnManager::numGen2Priorities(), 12);
}

TEST(AnManager, PriorityChoosesTheStatus) {
  VELOMAR_REQUIRE_ROOT();
  // Highest priority first. The loop below sets them all, then clears the active one each time, so
  // the next entry must take over.
  const S order[] = {AnManager::rebooting,
                     AnManager::updatingFirmware,
                     AnManager::downloadFirmwareUpdate,
                     AnManager::fastblink_green,
                     AnManager::factoryReset,
                     AnManager::noPKI,
                     AnManager::noMapServer,
                     AnManager::unspecifiedError,
                     AnManager::noUnderlayNetwork,
                     AnManager::noUnderlayConfig,
                     AnManager::blink,
                     AnManager::operational};
  inFakeRoot([&] {
    for (const char* model : {kLedModel, kNullModel}) {
      SCOPED_TRACE(model);
      device(model, {"status"});
      AnManager m;
      // Adds a source to raise the flag, since vnm2 is listed from the start without raising it.
      m.setUnspecifiedError("x", true);
      for (S s : order)
        if (s != AnManager::unspecifiedError) m.setStatus(s, true);
      // Stays set through the whole loop and yet does not become the active status.
      m.setStatus(AnManager::fastblink_red, true);
      for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(m.getActiveStatus(), order[i]) << i;
        EXPECT_EQ(stateLine("annunciator.status"), AnManager::toString(order[i]));
        if (order[i] == AnManager::unspecifiedError) {
          // The flag falls when its last source is gone, so both the initial vnm2 and the added x
          // must be cleared.
          m.setUnspecifiedError("vnm2", false);
          m.setUnspecifiedError("x", false);
        } else {
          m.setStatus(order[i], false);
        }
      }
      // Nothing listed is set: the last status stays.
      EXPECT_EQ(m.getActiveStatus(), AnManager::operational);
      EXPECT_TRUE(m.checkStatusLocked(AnManager::fastblink_red));
    }
  });
}

TEST(AnManager, LedFilesDefaultsAndWrites) {
  VELOMAR_REQUIRE_ROOT();
  inFakeRoot([] {
    device(kLedModel, {"status", "fault", "fault-relay-nc", "fault-relay-no", "map", "diag"});
    {
      AnManager m;
      EXPECT_EQ(leds(), "011000");
      for (const char* name : kAllLeds) EXPECT_EQ(FakeRoot::read(led(name)).size(), 2u) << name;
      markLeds();
      m.update_with_lock();  // fault set, manager unreachable
      // The status LED stays at "x" because an update does not write it here; its pattern is
      // played by the ticks.
      EXPECT_EQ(leds(), "x11000");
      toOperational(m);
      // Without a fault, both fault and fault-relay-nc go off and fault-relay-no comes on, as the
      // two relay LEDs oppose each other. The map LED lights too.
      EXPECT_EQ(leds(), "x00110");
      m.setFastBlink("diag", -99);
      // The fast blink lights diag at once and counts as a fault, so the fault LED and both relay
      // LEDs flip back, while map stays lit.
      EXPECT_EQ(leds(), "x11011");
      markLeds();
    }
    EXPECT_EQ(leds(), "011000") << "the defaults are written back";

    // Only the status LED exists: the others are never made.
    device(kLedModel, {"status"});
    AnManager m;
    toOperational(m);
    // The 0 is the default from construction; the ticks that follow light the LED once and then
    // have nothing to change.
    EXPECT_EQ(leds(), "0-----");
    EXPECT_EQ(statusWrites(m, 3), "1xx");
  });
}

TEST(AnManager, BlinkPatternsOverTicks) {
  VELOMAR_REQUIRE_ROOT();
  inFakeRoot([] {
    velomar::test::ManualClock clock(1'000'000'000, 1'700'000'000'000'000);
    velomar::test::ScopedClock installed(clock);
    device(kLedModel, {"status"});
    AnManager m;
    // From the start the unspecifiedError pattern plays until the first update.
    EXPECT_EQ(statusWrites(m, 4), "1x01");
    toOperational(m);
    EXPECT_EQ(statusWrites(m, 2), "xx") << "lit steady after a lit step writes nothing";

    // Ends at the first tick after start second + 5 + 1.
    m.setBlink(true, 5);
    EXPECT_EQ(m.getActiveStatus(), AnManager::blink);
    // An x repeats the previous level. Starting from a lit LED, the twelve ticks read on, on, off,
    // on, on, off and then six dark ones. The next check shows the pattern starting over with on,
    // on, off.
    EXPECT_EQ(statusWrites(m, 12), "xx01x0xxxxxx");
    EXPECT_EQ(statusWrites(m, 3), "1x0");
    // The clock starts on a whole second and the ticks above did not move it. After 6.999999
    // seconds the current second is 6, not yet past 5 + 1; one microsecond more makes it 7, and
    // the blink ends.
    clock.advance(6'999'999);
    m.tickLocked();
    EXPECT_EQ(m.getActiveStatus(), AnManager::blink);
    clock.advance(1);
    m.tickLocked();
    EXPECT_EQ(m.getActiveStatus(), AnManager::operational);
    EXPECT_FALSE(m.checkStatusLocked(AnManager::blink));

    // A blink without a pending expiry ends at the next tick.
    m.setStatus(AnManager::blink, true);
    EXPECT_EQ(m.getActiveStatus(), AnManager::blink);
    m.tickLocked();
    EXPECT_EQ(m.getActiveStatus(), AnManager::operational);
  });
}

TEST(AnManager, FastBlinkCounts) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    short count;
    int ticks;  // until the fast blink clears; 0: never
  };
  // One blink takes six ticks, so a count of 3 lasts 18. A count of 0 plays like 1, and -99 runs
  // on until something else stops it.
  const Case cases[] = {{3, 18}, {1, 6}, {0, 6}, {-99, 0}};
  inFakeRoot([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      device(kLedModel, {"status", "diag"});
      AnManager m;
      toOperational(m);
      m.setFastBlink("diag", c.count);
      EXPECT_EQ(m.getActiveStatus(), AnManager::fastblink_green);
      EXPECT_EQ(FakeRoot::read(led("diag")), "1\n");
      // Stops one tick short, so that the checks below catch a blink that ends too early as well
      // as one that ends late: for a count of 3, still active after 17 ticks and over after the
      // 18th.
      const int limit = c.ticks == 0 ? 600 : c.ticks - 1;
      for (int i = 0; i < limit; ++i) m.tickLocked();
      EXPECT_EQ(m.getActiveStatus(), AnManager::fastblink_green);
      if (c.ticks == 0) continue;
      m.tickLocked();
      EXPECT_EQ(m.getActiveStatus(), AnManager::operational);
      EXPECT_FALSE(m.checkStatusLocked(AnManager::fastblink_green));
      EXPECT_EQ(FakeRoot::read(led("diag")), "0\n");
    }

    // Held back by a higher status: no showing and no counting.
    device(kLedModel, {"status"});
    AnManager m;
    toOperational(m);
    m.setStatus(AnManager::rebooting, true);
    m.setFastBlink("diag", 1);
    EXPECT_EQ(m.getActiveStatus(), AnManager::rebooting);
    // Far more than the six ticks a single blink needs, so the flag would be gone if the count ran
    // on behind rebooting.
    for (int i = 0; i < 50; ++i) m.tickLocked();
    EXPECT_TRUE(m.checkStatusLocked(AnManager::fastblink_green));
    m.setStatus(AnManager::rebooting, false);
    EXPECT_EQ(m.getActiveStatus(), AnManager::fastblink_green);
    for (int i = 0; i < 6; ++i) m.tickLocked();
    EXPECT_EQ(m.getActiveStatus(), AnManager::operational);

    // The null annunciator ignores fast blinks.
    device(kNullModel, {"status"});
    AnManager n;
    n.setFastBlink("diag", 3);
    EXPECT_FALSE(n.checkStatusLocked(AnManager::fastblink_green));
    EXPECT_FALSE(fs::exists(kState));
  });
}

// Waits in real time, bounded with room for a loaded machine, for `done`.
bool eventually(const std::function<bool()>& done) {
  return velomar::test::waitFor(done, std::chrono::seconds(30));
}

TEST(AnManager, ThreadTicksOnTheInjectedClock) {
  VELOMAR_REQUIRE_ROOT();
  inFakeRoot([] {
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    device(kLedModel, {"status"});
    AnManager m;
    toOperational(m);
    // Set before the thread starts. Nothing in the test advances the clock, so the 30 seconds pass
    // through the thread's own sleeps on the manual clock.
    m.setBlink(true, 30);
    m.run();
    m.run();  // already running: nothing more
    EXPECT_TRUE(m.isRunning());
    EXPECT_TRUE(eventually([&] { return m.getActiveStatus() == AnManager::operational; }));
    // Ending the blink takes at least 30 seconds of clock time, which gives the lower bound:
    // 30,000,000 microseconds divided by the length of one tick.
    EXPECT_GE(clock.sleeps(), 30 * 1'000'000 / LedAnnunciator::kTickMicros);
    m.stop();
    EXPECT_FALSE(m.isRunning());
    EXPECT_TRUE(m.isShutdown());

    // A stop right after run() ends the thread, whenever it first runs.
    for (int i = 0; i < 200; ++i) {
      // A stopped manager can be run again. The repeated rounds vary how far the new thread has
      // come when stop() arrives, and isRunning() must be false as soon as stop() returns.
      m.run();
      m.stop();
      ASSERT_FALSE(m.isRunning()) << i;
    }
  });
}

}  // namespace
