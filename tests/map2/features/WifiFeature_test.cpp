// The Wi-Fi feature with a stub "wireless-config.sh" on a test PATH that
// records its arguments: authentication values, EAP-TLS fingerprints, the
// script's error text, values that a shell would have run, the key kept out
// of the log, the manager's "config" messages, and site surveys from the
// kernel (no radio here) and from canned scan results.
#include "map2/features/WifiFeature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "map2/feature/JobQueue.h"
#include "map2/features/QueuedJobs.h"
#include "support/PrivateMounts.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::readFile;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

WifiFeaturePluggableImpl& wifi() {
  return WifiFeaturePluggableImpl_ementation;
}

std::unique_ptr<JsonNode> jsonWifiFeature(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_NE(node, nullptr) << text;
  return node;
}

// A folder with the stub on PATH; the stub writes one "[argument]" line per
// argument after a line with their count, and fails with the text of
// "fail" in "/tmp/wireless-config.sh" when that file exists.
class Stub {
 public:
  Stub() {
    const std::string script = dir.write("wireless-config.sh",
                                         "#!/bin/sh\n"
                                         "out='" +
                                             dir.file("calls") +
                                             "'\n"
                                             "echo \"call $#\" >> \"$out\"\n"
                                             "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
                                             "if [ -f '" +
                                             dir.file("fail") +
                                             "' ]; then\n"
                                             "  cat '" +
                                             dir.file("fail") +
                                             "' > /tmp/wireless-config.sh; exit 3\n"
                                             "fi\n");
    ::chmod(script.c_str(), 0755);
    wifi().setRegistred();
  }
  // The calls since the last look, one text each.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = readFile(dir.file("calls"));
    ::unlink(dir.file("calls").c_str());
    size_t at = 0;
    while (at < text.size()) {
      const size_t next = text.find("\ncall ", at);
      const size_t end = next == std::string::npos ? text.size() : next + 1;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  }

  TempDir dir{"wifi"};
  ScopedEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

class LogAll {
 public:
  LogAll() {
    for (auto& s : sources) s->set_log_level(QVL_LOGLEVEL_TRACE);
  }
  ~LogAll() {
    for (auto& s : sources) s->set_log_level(QVL_LOGLEVEL_DEFAULT);
  }
  bool anyHas(const std::string& part) {
    for (const auto& l : capture.snapshot())
      if (l.content.find(part) != std::string::npos) return true;
    return false;
  }
  std::string line(const std::string& start) {
    for (const auto& l : capture.snapshot())
      if (l.content.rfind(start, 0) == 0) return l.content;
    return {};
  }
  std::vector<std::shared_ptr<BasicLog::Source>> sources{BasicLog::make_logsource_instance("map2"),
                                                         BasicLog::make_logsource_instance("vncommon")};
  GlobalCapture capture;
};

TEST(WifiFeature, TheScriptGetsTheValuesItNeeds) {
  Stub stub;
  struct Case {
    const char* ssid;
    const char* auth;
    const char* key;
    std::string call;  // empty: the script does not run
  };
  const Case cases[] = {
      {"home", "WPA-PSK", "k1", "call 3\n[home]\n[psk2]\n[k1]\n"},
      {"home", "psk", "k1", "call 3\n[home]\n[psk2]\n[k1]\n"},
      {"home", "PSK2", "k1", "call 3\n[home]\n[psk2]\n[k1]\n"},
      {"home", "wpa2-psk", "k1", "call 3\n[home]\n[psk2]\n[k1]\n"},
      {"home", "SAE", "k1", "call 3\n[home]\n[sae]\n[k1]\n"},
      {"cafe", "Open", "", "call 2\n[cafe]\n[none]\n"},
      {"cafe", "none", "", "call 2\n[cafe]\n[none]\n"},
      {"corp", "eap-tls", "", "call 3\n[corp]\n[eap-tls]\n[]\n"},
      {"", "psk2", "k1", ""},
      {"home", "", "k1", ""},
      {"home", "psk2", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + "/" + c.auth);
    wifi().configureWifi(c.ssid, c.auth, c.key);
    const auto calls = stub.calls();
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }
  // The fingerprint of a known EAP-TLS network; only texts are fingerprints.
  wifi().setWifiCertConfig(jsonWifiFeature(R"({"corp":"ab:cd:ef","other":7})")->asObject());
  wifi().configureWifi("corp", "EAP-TLS", "ignored");
  wifi().configureWifi("other", "eap-tls", "");
  EXPECT_EQ(stub.calls(), (std::vector<std::string>{"call 3\n[corp]\n[eap-tls]\n[ab:cd:ef]\n",
                                                    "call 3\n[other]\n[eap-tls]\n[]\n"}));
}

// Quotes, "$", backquotes and command substitutions stay inside their one
// argument: nothing runs, and the key reaches no log line.
TEST(WifiFeature, ValuesAreArgumentsNotShellTextAndTheKeyIsNotLogged) {
  Stub stub;
  LogAll log;
  const std::string pwned = stub.dir.file("pwned");
  const std::string ssid = "x\" ; touch " + pwned + " ; echo \"";
  const std::string key = "s3cret$(touch " + pwned + ")`touch " + pwned + "`'\"\\";
  wifi().configureWifi(ssid, "psk2", key);
  EXPECT_EQ(stub.calls(), std::vector<std::string>{"call 3\n[" + ssid + "]\n[psk2]\n[" + key + "]\n"});
  EXPECT_FALSE(FileUtils::pathExists(pwned));
  EXPECT_FALSE(log.anyHas("s3cret"));
  EXPECT_EQ(log.line("executing shell command"),
            "executing shell command: cmd=wireless-config.sh \"" + ssid + "\" \"psk2\" \"***\"");
}

// A failing script's own error text, or none.
TEST(WifiFeature, AFailingScriptIsReportedWithItsErrorText) {
  velomar::test::runInPrivateMounts(
      [] {
        Stub stub;
        LogAll log;
        stub.dir.write("fail", "no such radio");
        wifi().configureWifi("home", "psk2", "k1");
        EXPECT_EQ(log.line("wireless configuration failed"),
                  "wireless configuration failed: err=no such radio");
        ::unlink("/tmp/wireless-config.sh");
        // The stub fails without leaving a text when it cannot write it.
        stub.dir.write("fail", "");
        ASSERT_EQ(::mkdir("/tmp/wireless-config.sh", 0755), 0);
        wifi().configureWifi("home", "psk2", "k1");
        EXPECT_FALSE(log.line("wireless configuration failed (error unknown) ").empty());

        // No script on PATH at all.
        ScopedEnv bare("PATH", "/nonexistent");
        wifi().configureWifi("home", "psk2", "k1");
        EXPECT_FALSE(log.line("failed to launch wireless interface configuration script").empty());
      },
      {.extraTmpfs = {"/tmp"}});
}

// One configuration applies its "wifi" channel member; none, several, or
// none found apply nothing. The fingerprints are replaced every time.
TEST(WifiFeature, ConfigMessagesApplyExactlyOneConfiguration) {
  Stub stub;
  LogAll log;
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> calls;
    const char* logged;
  };
  const Case cases[] = {
      {"one",
       R"({"wifi:12:attributes":{"ssid":"home","wireless_auth_type":"psk","key":"k"},"wifi_configs":[{}]})",
       {"call 3\n[home]\n[psk2]\n[k]\n"},
       nullptr},
      {"two",
       R"({"wifi:12:attributes":{"ssid":"home","wireless_auth_type":"psk","key":"k"},"wifi_configs":[{},{}]})",
       {},
       "WifiFeature::handleWifiConfig() - multiple WiFi configurations not supported!"},
      {"empty",
       R"({"wifi:12:attributes":{"ssid":"home"},"wifi_configs":[]})",
       {},
       "WifiFeature::handleWifiConfig() - WiFi configurations NONE not supported!"},
      {"no member", R"({"wifi_configs":[{}]})", {}, nullptr},
      {"member no object",
       R"({"wifi:1":"x","wifi_configs":[{}]})",
       {},
       "WifiFeature::handleWifiConfig() -no wifi config found"},
      {"no configs",
       R"({"wifi:12:attributes":{"ssid":"home","wireless_auth_type":"none"},"wifi_certs":{"corp":"ff"}})",
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wifi().handleConfig(jsonWifiFeature(c.config).get());
    EXPECT_EQ(stub.calls(), c.calls);
    if (c.logged != nullptr) EXPECT_FALSE(log.line(c.logged).empty());
  }
  // "no member": "wifi_configs" itself begins with "wifi" and is taken, an
  // array rather than an object.
  EXPECT_FALSE(log.line("WifiFeature::handleWifiConfig() -no wifi config found").empty());
  // The last message left its fingerprints.
  wifi().configureWifi("corp", "eap-tls", "");
  EXPECT_EQ(stub.calls(), std::vector<std::string>{"call 3\n[corp]\n[eap-tls]\n[ff]\n"});
  wifi().handleConfig(jsonWifiFeature("{}").get());
  wifi().configureWifi("corp", "eap-tls", "");
  EXPECT_EQ(stub.calls(), std::vector<std::string>{"call 3\n[corp]\n[eap-tls]\n[]\n"});
}

TEST(WifiFeature, SurveyOfTheKernelWithoutARadioHasTheTimeOnly) {
  std::unique_ptr<JsonHash> survey(wifi().siteSurvey("k1", "wlnone0"));
  ASSERT_NE(survey, nullptr);
  const JsonHash* body = survey->getObjectValue("wireless_site_survey");
  ASSERT_NE(body, nullptr) << survey->toString();
  EXPECT_EQ(body->getStringValue("key"), "k1");
  const JsonHash* scan = body->getObjectValue("scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->getMap().size(), 1u) << scan->toString();
  EXPECT_EQ(scan->getStringValue("timestamp").size(), std::string("2026-01-01 00:00:00.000000").size());
}

TEST(WifiFeature, SurveyOfCannedResultsNamesTheAssociatedAccessPoint) {
  WifiFeaturePluggableImpl::Radio radio;
  radio.scan = [](const std::string& ifname, std::unique_ptr<JsonArray>& bsses) {
    EXPECT_EQ(ifname, "wl0");
    bsses.reset(static_cast<JsonArray*>(JsonUtil::parse(
        R"([{"bssid":"aa:aa:aa:aa:aa:01","ssid":"a"},{"bssid":"aa:aa:aa:aa:aa:02","ssid":"b","status":"associated"},)"
        R"({"bssid":"aa:aa:aa:aa:aa:03","ssid":"c"}])")));
    return true;
  };
  radio.interfaceInfo = [](const std::string&, std::unique_ptr<JsonHash>& info) {
    info = std::make_unique<JsonHash>();
    info->add("ifname", "wl0");
    return true;
  };
  std::string askedFor;
  radio.stationInfo = [&](const std::string&, const std::string& bssid, std::unique_ptr<JsonHash>& station) {
    askedFor = bssid;
    station->add("signal", -40);
    return true;
  };
  radio.ipv4Addresses = [](const std::string&) {
    return std::vector<IPCidr>{IPCidr(std::string("10.1.2.3/24")), IPCidr(std::string("10.9.9.9/8"))};
  };
  wifi().setRadio(radio);
  std::unique_ptr<JsonHash> survey(wifi().siteSurvey("k2", "wl0"));
  wifi().setRadio({});
  const JsonNode* scan = survey->dig("wireless_site_survey/scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(askedFor, "aa:aa:aa:aa:aa:02");
  EXPECT_EQ(scan->get("info")->toString(),
            R"({"bssid":"aa:aa:aa:aa:aa:02","ifname":"wl0","ipaddr":"10.1.2.3","signal":-40})");
  EXPECT_EQ(scan->get("accesspoints")->asArray()->size(), 3u);
  EXPECT_FALSE(scan->getStringValue("timestamp").empty());
}

// A request without an interface queues nothing; with one, a "wifi_scan"
// job on the job queue.
TEST(WifiFeature, SurveysRunAsJobs) {
  auto& queue = *JobQueue::getInstance();
  QueuedJobs::take(queue);
  wifi().wifiScanAsync("k", "");
  EXPECT_TRUE(QueuedJobs::take(queue).empty());
  wifi().wifiScanAsync("k", "wlnone0");
  auto jobs = QueuedJobs::take(queue);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->name, "wifi_scan");
  jobs[0]->run();  // no manager connection: the survey is dropped
}

}  // namespace
