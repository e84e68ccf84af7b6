/*
 * Tests the "logging" RPC method at two levels. One test feeds arrays straight to parseRatelimit;
 * the others start a server in a forked child, send it JSON through a client and check the reply.
 * Server and client share that child process, so a test can also set or read log levels directly,
 * beside what the reply says. Levels and limiters carry over from one request to the next within a
 * case, so the order of the requests matters.
 */
#include "vantor-common/qvl-basic/rpc/LoggingMethod.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "RpcTestSupport.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

using logging_method::parseRatelimit;
using logging_method::RatelimitRequest;
using rpctest::ServerHarness;
using velomar::test::runInPrivateMounts;

// Null means the text did not parse into an object, which callers must check before using it.
std::unique_ptr<JsonHash> parseObject(const std::string& text) {
  auto out = std::make_unique<JsonHash>();
  if (!JsonUtil::parse(text, *out)) return nullptr;
  return out;
}

struct ParseCaseLoggingMethod {
  const char* array;
  RatelimitRequest expected;
  // Compared only when expected is kInstall; the other rows leave it empty. The second value is
  // the cost, a period in microseconds: 1000000 divided by the rate and cut to a whole number, so
  // a rate of 10 gives 100000 and 3 gives 333333.
  BasicLog::RatelimitConfig config;  // when installed
};

TEST(LoggingMethod, RatelimitArrays) {
  // Rows worth tracing: 1000000 / 10.5 is 95238.09, kept as 95238, and the burst written 5e2 is
  // expected as 5, not 500. A rate of 2000000 gives 0.5, cut to 0, yet still counts as an install.
  // A first element of 0 removes the limiter whatever the rate, but only in an array of four.
  // 1e-13 gives 1e19, past the signed 64-bit limit of about 9.2e18; 1e-9 gives 1e15, which fits
  // until it is multiplied by 4294967295.
  const ParseCaseLoggingMethod cases[] = {
      {"[]", RatelimitRequest::kRemove, {}},
      {"[0, 5, 1, 1]", RatelimitRequest::kRemove, {}},
      {"[0, 0, 0, 0]", RatelimitRequest::kRemove, {}},
      {"[4, 10, 2, 5]", RatelimitRequest::kInstall, {4, 100000, 2, 5}},
      {"[4, 3, 2, 5]", RatelimitRequest::kInstall, {4, 333333, 2, 5}},
      {"[4.9, 10.5, 2.7, 5e2]", RatelimitRequest::kInstall, {4, 95238, 2, 5}},
      {"[20, 10, 2, 5]", RatelimitRequest::kInstall, {20, 100000, 2, 5}},
      {"[4, 2000000, 2, 5]", RatelimitRequest::kInstall, {4, 0, 2, 5}},
      {"[4, -4, 2, 5]", RatelimitRequest::kInstall, {4, -250000, 2, 5}},
      {"[4, 0.000001, 2, 5]", RatelimitRequest::kInstall, {4, 1000000000000, 2, 5}},
      {"[4, 0, 2, 5]", RatelimitRequest::kInvalid, {}},
      {"[4, 10, 2]", RatelimitRequest::kInvalid, {}},
      {"[4]", RatelimitRequest::kInvalid, {}},
      {"[4, 10, 2, 5, 1]", RatelimitRequest::kInvalid, {}},
      {"[\"4\", 10, 2, 5]", RatelimitRequest::kInvalid, {}},
      {"[4, null, 2, 5]", RatelimitRequest::kInvalid, {}},
      {"[0, 5, 1, 1, 1]", RatelimitRequest::kInvalid, {}},
      // Periods, or credits, past 64 bits.
      {"[4, 1e-300, 2, 5]", RatelimitRequest::kInvalid, {}},
      {"[4, -1e-300, 2, 5]", RatelimitRequest::kInvalid, {}},
      {"[4, 1e-13, 2, 5]", RatelimitRequest::kInvalid, {}},
      {"[4, 1e-9, 2, 4294967295]", RatelimitRequest::kInvalid, {}},
      {"[4, 1e-9, 4294967295, 1]", RatelimitRequest::kInvalid, {}},
  };
  for (const ParseCaseLoggingMethod& c : cases) {
    SCOPED_TRACE(c.array);
    // The array is wrapped under a key because parseObject takes only an object at the top.
    auto doc = parseObject(std::string("{\"r\":") + c.array + "}");
    ASSERT_NE(doc, nullptr);
    // No installing row expects a 9, so a field the parser failed to write shows up as a mismatch.
    BasicLog::RatelimitConfig config{9, 9, 9, 9};
    double rate = -1;
    ASSERT_EQ(parseRatelimit(*doc->getArrayValue("r"), config, rate), c.expected);
    if (c.expected != RatelimitRequest::kInstall) continue;
    EXPECT_EQ(config.order_bits, c.config.order_bits);
    EXPECT_EQ(config.cost, c.config.cost);
    EXPECT_EQ(config.initial, c.config.initial);
    EXPECT_EQ(config.burst, c.config.burst);
  }
}

// Sources of these tests; names sort around the library's own.
std::shared_ptr<BasicLog::Source> alpha() {
  // The function-local static makes the source once per process, on the first call; later calls
  // return the same instance, so a level set through it is the one the server sees.
  static auto s = BasicLog::make_logsource_instance("ltalpha");
  return s;
}
std::shared_ptr<BasicLog::Source> zulu() {
  static auto s = BasicLog::make_logsource_instance("ltzulu");
  return s;
}

// Serves "logging" on a fresh socket in a forked child, so that level and
// limiter changes end with the case.
void withServer(const std::function<void(JsonRpcClient&)>& body) {
  runInPrivateMounts([&] {
    // Both sources are made before the server answers anything, so even the first reply lists them
    // and requests can name them.
    alpha();
    zulu();
    ServerHarness h;
    // Declared after the harness, the client is destroyed before the server it is connected to.
    auto c = h.client();
    body(*c);
  });
}

// Builds an error reply up to its id; the caller appends the id and the closing brace, as in
// error("invalid source name") + "1}". The comparison is on exact text, including the space after
// "error":. Ids count up from 1 for each client, so every earlier request in a case shifts them.
std::string error(const char* message) {
  return std::string(R"({"jsonrpc":"2.0","error": {"code":-32602,"message": ")") + message + R"("},"id":)";
}

// The result object of a successful reply.
std::unique_ptr<JsonHash> result(JsonRpcClient& c, const std::string& params) {
  const std::string reply = rpctest::call(c, "logging", params);
  auto doc = parseObject(reply);
  if (!doc || !doc->getObjectValue("result")) {
    ADD_FAILURE() << "no result: " << reply;
    // The failure is already recorded; an empty object keeps the returned pointer usable, so
    // callers need no null check on it.
    return std::make_unique<JsonHash>();
  }
  // The result is taken out of the document, which is destroyed on return, and the caller owns it
  // from here.
  return std::unique_ptr<JsonHash>(doc->takeHash("result"));
}

// Null when the reply has no sources object or no such name in it. The pointer belongs to r, so it
// must not be used after r is replaced by a later reply.
const JsonHash* sourceOf(const JsonHash& r, const char* name) {
  const JsonHash* sources = r.getObjectValue("sources");
  return sources ? sources->getObjectValue(name) : nullptr;
}

TEST(LoggingMethod, StateWithoutParamsChangesNothing) {
  VELOMAR_REQUIRE_ROOT();
  withServer([](JsonRpcClient& c) {
    // Set directly rather than by request, so the replies below must report a state that they did
    // not create.
    set_default_loglevel(QVL_LOGLEVEL_NOTICE);
    zulu()->set_log_level(QVL_LOGLEVEL_ERROR);
    // No params, an array in place of an object, members of the wrong type, and an empty level:
    // each is accepted and answered with the unchanged state.
    for (const char* params : {"", "[1,2]", R"({"level": 5, "sources": [1]})", R"({"level": ""})"}) {
      SCOPED_TRACE(params);
      auto r = result(c, params);
      EXPECT_EQ(r->getStringValue("level"), "NOTICE");
      const JsonHash* a = sourceOf(*r, "ltalpha");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->getStringValue("level"), "<default>");
      for (const char* counter : {"squelched", "ratelimited", "emitted"})
        EXPECT_TRUE(a->get(counter) && a->get(counter)->asNumValue()) << counter;
      // Without a limiter both keys are absent from the reply, not present and empty.
      EXPECT_EQ(a->get("ratelimit"), nullptr);
      EXPECT_EQ(a->get("ratelimit_stats"), nullptr);
      EXPECT_EQ(sourceOf(*r, "ltzulu")->getStringValue("level"), "ERROR");
      EXPECT_NE(sourceOf(*r, "vncommon"), nullptr);
    }
    EXPECT_EQ(get_default_loglevel(), QVL_LOGLEVEL_NOTICE);
  });
}

TEST(LoggingMethod, GlobalAndSourceLevels) {
  VELOMAR_REQUIRE_ROOT();
  withServer([](JsonRpcClient& c) {
    // Level names are matched without regard to case and "warn" is reported as WARNING. The 7
    // given for ltzulu is not an object, so that source is left alone without an error.
    auto r = result(c, R"({"level": "warn", "sources": {"ltalpha": {"level": "Debug"}, "ltzulu": 7}})");
    EXPECT_EQ(r->getStringValue("level"), "WARNING");
    EXPECT_EQ(sourceOf(*r, "ltalpha")->getStringValue("level"), "DEBUG");
    EXPECT_EQ(sourceOf(*r, "ltzulu")->getStringValue("level"), "<default>");
    // An unknown level name becomes INFO, for the global level as for a source, while DEFAULT
    // returns a source to following the global level.
    r = result(
        c,
        R"({"level": "nonsense", "sources": {"ltalpha": {"level": "DEFAULT"}, "ltzulu": {"level": "x"}}})");
    EXPECT_EQ(r->getStringValue("level"), "INFO");
    EXPECT_EQ(sourceOf(*r, "ltalpha")->getStringValue("level"), "<default>");
    EXPECT_EQ(sourceOf(*r, "ltzulu")->getStringValue("level"), "INFO");
    // The bracketed form that replies print is accepted as input too, in any case.
    r = result(c, R"({"sources": {"ltalpha": {"level": "Error"}, "ltzulu": {"level": "<Default>"}}})");
    EXPECT_EQ(sourceOf(*r, "ltalpha")->getStringValue("level"), "ERROR");
    EXPECT_EQ(sourceOf(*r, "ltzulu")->getStringValue("level"), "<default>");
  });
}

TEST(LoggingMethod, UnknownSourcesEndTheRequestKeepingEarlierChanges) {
  VELOMAR_REQUIRE_ROOT();
  withServer([](JsonRpcClient& c) {
    // The missing name sorts first: nothing after it changes.
    EXPECT_EQ(
        rpctest::call(c, "logging",
                      R"({"level": "error", "sources": {"aamissing": {}, "ltzulu": {"level": "trace"}}})"),
        error("invalid source name") + "1}");
    EXPECT_EQ(zulu()->local_log_level(), QVL_LOGLEVEL_DEFAULT);
    EXPECT_EQ(get_default_loglevel(), QVL_LOGLEVEL_ERROR) << "the global level was set before";
    // It sorts last: the sources before it keep their change.
    EXPECT_EQ(rpctest::call(c, "logging", R"({"sources": {"ltalpha": {"level": "trace"}, "zzmissing": 1}})"),
              error("invalid source name") + "2}");
    // The 1 given for zzmissing is no object, yet the request fails: the name is checked even
    // where the value would be ignored.
    EXPECT_EQ(alpha()->local_log_level(), QVL_LOGLEVEL_TRACE);
  });
}

TEST(LoggingMethod, RatelimitsInstalledShownAndRemoved) {
  VELOMAR_REQUIRE_ROOT();
  withServer([](JsonRpcClient& c) {
    GlobalCapture capture;
    auto r = result(c, R"({"sources": {"ltalpha": {"ratelimit": [4, 10, 2, 5]}}})");
    const JsonHash* a = sourceOf(*r, "ltalpha");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->getArrayValue("ratelimit"), nullptr);
    // The rate shown is worked back from the stored period: 1000000 / 100000 is 10.
    EXPECT_EQ(a->getArrayValue("ratelimit")->toString(), "[4,10,2,5]");
    const JsonHash* stats = a->getObjectValue("ratelimit_stats");
    ASSERT_NE(stats, nullptr);
    // The table has 2 to the power of order_bits buckets, here 2^4 = 16.
    EXPECT_EQ(stats->getIntValue("buckets_total"), 16);
    EXPECT_EQ(stats->getIntValue("buckets_used"), 0);
    EXPECT_TRUE(std::regex_match(stats->getStringValue("created_at"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << stats->getStringValue("created_at");
    EXPECT_TRUE(rpctest::logged(capture.lines,
                                "handleLoggingJRPC enabling ratelimit: log_source=ltalpha "
                                "order_bits=4 rate=10 initial=2 burst=5"));

    r = result(
        c,
        R"({"sources": {"ltalpha": {"ratelimit": [4, 3, 2, 5]}, "ltzulu": {"ratelimit": [20, 10, 1, 1]}}})");
    // Rounding of the period shows in the reply: 3 is stored as 333333, and 1000000 / 333333
    // prints as 3.000003000003.
    EXPECT_EQ(sourceOf(*r, "ltalpha")->getArrayValue("ratelimit")->toString(), "[4,3.000003000003,2,5]");
    // The parser lets 20 order bits through, as its table above shows; the limit of 12 applies on
    // installing, giving 2^12 = 4096 buckets.
    EXPECT_EQ(sourceOf(*r, "ltzulu")->getArrayValue("ratelimit")->toString(), "[12,10,1,1]");
    EXPECT_EQ(sourceOf(*r, "ltzulu")->getObjectValue("ratelimit_stats")->getIntValue("buckets_total"), 4096);

    // Both ways to remove a limiter: an empty array, and four elements starting with 0.
    r = result(c, R"({"sources": {"ltalpha": {"ratelimit": []}, "ltzulu": {"ratelimit": [0, 5, 1, 1]}}})");
    EXPECT_EQ(sourceOf(*r, "ltalpha")->get("ratelimit"), nullptr);
    EXPECT_EQ(sourceOf(*r, "ltzulu")->get("ratelimit"), nullptr);
    EXPECT_TRUE(rpctest::logged(capture.lines, "handleLoggingJRPC disabling ratelimit: log_source=ltzulu"));

    // Faster than one a microsecond: a period of 0 installs nothing.
    r = result(c, R"({"sources": {"ltalpha": {"ratelimit": [4, 2000000, 2, 5]}}})");
    EXPECT_EQ(sourceOf(*r, "ltalpha")->get("ratelimit"), nullptr);
  });
}

TEST(LoggingMethod, InvalidRatelimitsAreRefusedAndChangeNothing) {
  VELOMAR_REQUIRE_ROOT();
  withServer([](JsonRpcClient& c) {
    // Gives ltzulu a limiter with 3 order bits, which no array below uses, so a refused request
    // that still changed it would be noticed.
    result(c, R"({"sources": {"ltzulu": {"ratelimit": [3, 10, 2, 5]}}})");
    // The request above used id 1.
    int id = 2;
    for (const char* bad : {"[4, 0, 2, 5]", "[4, 10, 2]", "[4, 10, 2, 5, 1]", "[\"4\", 10, 2, 5]",
                            "[4, 10, {}, 5]", "[4, 1e-300, 2, 5]", "[4, 1e-9, 2, 4294967295]"}) {
      SCOPED_TRACE(bad);
      // ltalpha sorts before ltzulu, so its level is applied before the bad array is reached and
      // stays applied after the refusal.
      const std::string params =
          std::string(R"({"sources": {"ltalpha": {"level": "fatal"}, "ltzulu": {"ratelimit": )") + bad +
          "}}}";
      EXPECT_EQ(rpctest::call(c, "logging", params),
                error("invalid source ratelimit config") + std::to_string(id++) + "}");
      const BasicLog::RatelimitConfig rl = zulu()->getRatelimitConfig();
      EXPECT_EQ(rl.order_bits, 3u);
      EXPECT_EQ(rl.cost, 100000);
      EXPECT_EQ(alpha()->local_log_level(), QVL_LOGLEVEL_FATAL) << "the source before it was changed";
      // Reset for the next round; otherwise the FATAL check would pass on the level left by this
      // one.
      alpha()->set_log_level(QVL_LOGLEVEL_DEFAULT);
    }
  });
}

}  // namespace
