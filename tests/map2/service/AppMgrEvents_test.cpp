// Requests to a host application's event sink.
#include "map2/service/AppMgrEvents.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "map2/feature/interfaces/UAuthFeature.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"

namespace {

// Requests made through the static functions of AppMgrEventsInterface end up in whichever sink is
// registered, and this one records them and gives a prepared answer. The registered sink is
// process-wide state, so SinkGuard sets it for one scope and clears it again. Requests for user
// authentication also ask the authentication feature for its providers, which uauth supplies once
// registered.
class TestSink : public AppMgrEventsInterface {
 public:
  bool onUserRequest(int kind, const std::map<std::string, std::string>& params, bool strict) override {
    requests.push_back({kind, params, strict});
    return answer;
  }
  // Code, level and text are joined into one string, such as "3/1 text", so a whole status can be
  // compared at once.
  void onStatus(int code, int level, const std::string& text) override {
    statuses.push_back(std::to_string(code) + "/" + std::to_string(level) + " " + text);
  }
  struct Request {
    int kind;
    std::map<std::string, std::string> params;
    bool strict;
  };
  bool answer = true;
  std::vector<Request> requests;
  std::vector<std::string> statuses;
};

// Stands in for the user-authentication feature, enabled only in a child.
class TestUAuth : public UAuthFeaturePluggable {
 public:
  std::map<std::string, std::string> getAuthProviders() const override { return providers; }
  void doPeriodic(const std::string&) override {}
  std::map<std::string, std::string> providers;
};
TestUAuth uauth;

// The destructor clears the sink rather than restoring an earlier one, so guards can't be nested.
// The sink has to be declared before its guard, so that it's unregistered before it's destroyed.
class SinkGuard {
 public:
  explicit SinkGuard(AppMgrEventsInterface* sink) { AppMgrEventsInterface::registerSink(sink); }
  ~SinkGuard() { AppMgrEventsInterface::registerSink(nullptr); }
};

TEST(AppMgrEvents, WithoutASinkEveryRequestIsFalse) {
  ASSERT_EQ(AppMgrEventsInterface::get(), nullptr) << "nothing in the system registers one";
  for (bool strict : {true, false}) {
    EXPECT_FALSE(AppMgrEventsInterface::RequestKeyfilePass(strict));
    EXPECT_FALSE(AppMgrEventsInterface::RequestUserToAuth(strict));
  }
}

TEST(AppMgrEvents, RequestsGoToTheRegisteredSink) {
  TestSink sink;
  SinkGuard guard(&sink);
  // A key file request has kind 0 and no parameters, and the sink's answer is passed on. With no
  // providers, a strict authentication request fails before it reaches the sink, which gets only a
  // status, so its prepared answer of true has no effect. A request that isn't strict goes out as
  // kind 1 with an empty list.
  const struct {
    const char* what;
    bool keyfile;
    bool strict;
    bool answer;
    bool result;
    int kind;  // -1: no request
    const char* providers;
    const char* status;
  } cases[] = {
      {"key file, strict", true, true, true, true, 0, nullptr, nullptr},
      {"key file, refused", true, false, false, false, 0, nullptr, nullptr},
      {"auth, strict, no providers", false, true, true, false, -1, nullptr,
       "3/1 No authentication providers are configured by Dirigon!"},
      {"auth, not strict, no providers", false, false, true, true, 1, "[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.requests.clear();
    sink.statuses.clear();
    sink.answer = c.answer;
    EXPECT_EQ(c.keyfile ? AppMgrEventsInterface::RequestKeyfilePass(c.strict)
                        : AppMgrEventsInterface::RequestUserToAuth(c.strict),
              c.result);
    if (c.kind < 0) {
      EXPECT_TRUE(sink.requests.empty());
    } else {
      ASSERT_EQ(sink.requests.size(), 1u);
      EXPECT_EQ(sink.requests[0].kind, c.kind);
      EXPECT_EQ(sink.requests[0].strict, c.strict);
      if (c.providers != nullptr) {
        EXPECT_EQ(sink.requests[0].params, (std::map<std::string, std::string>{{"providers", c.providers}}));
      } else {
        EXPECT_TRUE(sink.requests[0].params.empty());
      }
    }
    EXPECT_EQ(sink.statuses, c.status ? std::vector<std::string>{c.status} : std::vector<std::string>{});
  }
}

TEST(AppMgrEvents, ProvidersAreListedByDisplayNameInKeyOrder) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // Registering lasts for the rest of the process, so it's done inside the child; the other
    // cases rely on there being no providers.
    uauth.setRegistred();
    uauth.providers = {{"okta", "Okta \"SSO\""}, {"azure", ""}, {"google", "Google"}};
    TestSink sink;
    SinkGuard guard(&sink);
    EXPECT_TRUE(AppMgrEventsInterface::RequestUserToAuth(true));
    ASSERT_EQ(sink.requests.size(), 1u);
    // The order is that of the map keys: azure, google, okta. A provider with an empty display
    // name is listed by its key, and quotes within a name are escaped for JSON.
    EXPECT_EQ(sink.requests[0].params.at("providers"), R"(["azure","Google","Okta \"SSO\""])");
    EXPECT_TRUE(sink.statuses.empty());

    // Without a sink the providers change nothing.
    AppMgrEventsInterface::registerSink(nullptr);
    EXPECT_FALSE(AppMgrEventsInterface::RequestUserToAuth(true));
  });
}

}  // namespace
