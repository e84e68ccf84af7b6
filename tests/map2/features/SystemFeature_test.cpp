// The system feature the agent registers: "set_log_level" on a local socket
// of the test's own and the manager's "log_level" request, in a private
// profile folder; the host's name servers from a private resolver file; the
// platform configuration for the device description.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/features/LocalRpc.h"
#include "map2/features/PrivateProfile.h"
#include "map2/features/SystemFeature.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using featuretest::inPrivateProfile;
using featuretest::Rpc;
using velomar::test::readFile;

SystemFeaturePluggableImpl& systemFeature() {
  return SystemFeaturePluggableImpl_ementation;
}

// To be used only inside inPrivateProfile(), since the tests overwrite this file and even replace
// it with a directory.
std::string conf() {
  return DeviceUtils::getConfigPath("vantor.conf");
}

// Empties the queue as it reads, so a call returns just the messages queued since the one before,
// in their order.
std::vector<std::string> queuedNames() {
  std::vector<std::string> names;
  for (const auto& m : cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance()))
    names.push_back(m->getStringValue("msg"));
  return names;
}

TEST(SystemFeature, SetLogLevelStoresALevelNameForTheLogsKey) {
  inPrivateProfile([] {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the first request. A refused request must leave exactly this line.
    std::ofstream(conf()) << "log_level=info\n";
    // The level belongs to the whole process; it is kept here to be put back, and also serves as
    // the expected level of the refused cases.
    const qvl_loglevel before = get_default_loglevel();
    Rpc rpc;
    struct Case {
      const char* params;
      std::string reply;
      const char* stored;  // the file's text after it
      qvl_loglevel level;  // the process's level after it
    } cases[] = {
        {"", R"(error {"code":-32602,"message":"missing params"})", "log_level=info\n", before},
        {R"({"log_name":"global","level":""})", R"(error {"code":-32602,"message":"invalid log level"})",
         "log_level=info\n", before},
        {R"({"log_name":"global","level":"loud"})", R"(error {"code":-32602,"message":"invalid log level"})",
         "log_level=info\n", before},
        // A line end would add keys to the file.
        {R"({"log_name":"global","level":"debug\nlog_dest=none"})",
         R"(error {"code":-32602,"message":"invalid log level"})", "log_level=info\n", before},
        // A level name with more behind a NUL would be stored whole.
        {R"({"log_name":"global","level":"debug\u0000x"})",
         R"(error {"code":-32602,"message":"invalid log level"})", "log_level=info\n", before},
        {R"({"log_name":"kernel","level":"info"})", R"(error {"code":-32602,"message":"invalid log name"})",
         "log_level=info\n", before},
        {R"({"log_name":"global","level":"DEBUG"})", R"("set log_level=debug")", "log_level=debug\n",
         QVL_LOGLEVEL_DEBUG},
        {R"({"log_name":"hip","level":"Warning"})", R"("set hipd.log_level=warning")",
         "log_level=debug\nhipd.log_level=warning\n", QVL_LOGLEVEL_WARN},
        {R"({"log_name":"vnm2","level":"error"})", R"("set vnm2.log_level=error")",
         "log_level=debug\nhipd.log_level=warning\nvnm2.log_level=error\n", QVL_LOGLEVEL_ERROR},
    };
    // The cases build on one another and must keep their order: "DEBUG" replaces the value of the
    // existing line, then "hip" and "vnm2" each append a line of their own. Names are stored in
    // lower case, so "Warning" becomes "warning". An accepted request also sets the process's
    // level, whichever log it names.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.params);
      EXPECT_EQ(rpc.call("set_log_level", c.params), c.reply);
      EXPECT_EQ(readFile(conf()), c.stored);
      EXPECT_EQ(get_default_loglevel(), c.level);
      // The device description goes out again after each change.
      EXPECT_EQ(queuedNames(), c.level == before ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"report_vantor_info"});
    }
    set_default_loglevel(before);

    // A file that cannot be written, then no profile at all.
    ::unlink(conf().c_str());
    ::mkdir(conf().c_str(), 0755);
    // A directory now stands where the file was, which makes the write fail even for root, whom
    // file permissions would not stop. The raw string needs the delimiter x because its text
    // contains a parenthesis followed by a quote.
    EXPECT_EQ(rpc.call("set_log_level", R"({"log_name":"global","level":"info"})"),
              R"x(error {"code":-32602,"message":"error writing config value (log_level=info)"})x");
    ::unlink("/opt/qvl/profiles/.current");
    // Without the current profile's entry there is no folder to write in, so the error differs
    // from that of a failed write.
    EXPECT_EQ(rpc.call("set_log_level", R"({"log_name":"global","level":"info"})"),
              R"(error {"code":-32602,"message":"error determining profile dir"})");
    // Put back once more, so that the two failing requests cannot leave a changed level to later
    // tests.
    set_default_loglevel(before);
  });
}

TEST(SystemFeature, TheManagersLogLevelRequestReportsThroughItsKey) {
  inPrivateProfile([] {
    const qvl_loglevel before = get_default_loglevel();
    JsonHash good, bad;
    good.add("log_name", "global");
    good.add("level", "notice");
    bad.add("log_name", "global");
    bad.add("level", "verbose");
    // Unlike over the socket, nothing is returned here: success, a bad level and missing options
    // can be told apart only by the statuses queued under the three keys.
    systemFeature().setLogLevel("ll-1", &good);
    systemFeature().setLogLevel("ll-2", &bad);
    systemFeature().setLogLevel("ll-3", nullptr);
    set_default_loglevel(before);
    std::vector<std::string> seen;
    for (const auto& m : cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance())) {
      const JsonNode* options = m->get("options");
      seen.push_back(m->getStringValue("msg") + " " + m->getStringValue("key") + " " +
                     (options == nullptr ? "" : options->toString()));
    }
    // The order matters too: the device description is queued before the "done" status, and the
    // refused requests queue no description. It has neither key nor options, so its entry ends in
    // the two separating spaces.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "report_vantor_info  ",
                        R"(support ll-1 {"result":"set log_level=notice","status":"done"})",
                        R"(support ll-2 {"error":"invalid log level","status":"error"})",
                        R"(support ll-3 {"error":"missing params","status":"error"})",
                    }));
    // Only the accepted request reached the file.
    EXPECT_EQ(readFile(conf()), "log_level=notice\n");
  });
}

TEST(SystemFeature, NameServersComeFromTheResolverFile) {
  inPrivateProfile([] {
    velomar::test::TempDir dir{"resolv"};
    // Mixes lines that must yield a server with lines that must not: a comment, another keyword, a
    // value that is no address and one with a tab after the keyword. Extra spaces around an
    // address do no harm.
    std::ofstream(dir.file("resolv.conf")) << "# nameserver 10.9.9.9\n"
                                              "search corp.test\n"
                                              "nameserver 10.0.0.53\n"
                                              "nameserver   2001:db8::53  \n"
                                              "nameserver not-an-address\n"
                                              "nameserver\t10.1.1.1\n"
                                              "nameserver 127.0.0.53\n";
    // Lays the file over the system's resolver path. The test stops if this fails, as the
    // machine's own servers would be read instead.
    ASSERT_EQ(::mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // Starts with an address that is not in the file, to show that the call replaces the list and
    // does not add to it.
    std::vector<IPAddress> servers{IPAddress("192.0.2.1")};
    systemFeature().getDNSServers(servers);
    std::vector<std::string> texts;
    for (const IPAddress& a : servers) texts.push_back(a.toString());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.53", "2001:db8::53", "127.0.0.53"}));
  });
}

TEST(SystemFeature, PortConfigurationCarriesThePlatformFile) {
  inPrivateProfile([] {
    JsonHash description;
    {
      // Limited to this block, so the capture covers just the call made without a platform file.
      GlobalCapture capture;
      systemFeature().getPortConfiguration(description);
      bool said = false;
      for (const CapturedLine& line : capture.snapshot())
        said |= line.content.find("Failed to load platform config!") != std::string::npos;
      EXPECT_TRUE(said);
    }
    // A failed load leaves the key out altogether, not present with an empty value.
    EXPECT_FALSE(description.contains("platform_config"));

    std::ofstream(DeviceUtils::getConfigPath("platform.json"))
        << R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]}],
               "links":[{"id":1,"name":"wan","role":"shared","interfaces":["eth0"]}]})";
    systemFeature().getPortConfiguration(description);
    // Points into description, which must outlive it.
    const JsonHash* platform = description.getObjectValue("platform_config");
    ASSERT_NE(platform, nullptr);
    EXPECT_NE(platform->toString().find(R"("name":"wan")"), std::string::npos) << platform->toString();
  });
}

}  // namespace
