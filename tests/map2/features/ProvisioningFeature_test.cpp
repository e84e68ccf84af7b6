// The provisioning feature the agent registers: enrolment as the device's
// files give it, and "activate" on a local socket of the test's own, in a
// private profile folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "map2/cache/QueuedMessages.h"
#include "map2/features/LocalRpc.h"
#include "map2/features/PrivateProfile.h"
#include "map2/features/ProvisioningFeature.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"

namespace {

using featuretest::inPrivateProfile;
using featuretest::Rpc;
using velomar::test::readFile;

// The tests act on the one global feature object, so what one call sets, such as the activation
// code, is there for the next call in the same body.
ProvisioningFeaturePluggableImpl& provisioning() {
  return ProvisioningFeaturePluggableImpl_ementation;
}

// Resolved anew at each call. Call it inside the body given to inPrivateProfile, which resets the
// paths first, so that the file lands in the private profile.
std::string configProvisioningFeature(const char* name) {
  return DeviceUtils::getConfigPath(name);
}

// The temporary stream closes at the end of the statement, so the next line can already read the
// text. An existing file is replaced, and a failed open is not reported here: it shows only in a
// later expectation.
void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Goes through the four combinations of the two files. The certificate outweighs the marker: with
// both present the device is provisioned and not in zero-cert mode.
TEST(ProvisioningFeature, EnrolmentFollowsTheCertificateAndTheZeroCertMarker) {
  inPrivateProfile([] {
    struct Case {
      bool cert, marker;
      bool provisioned, zeroCert, onboarded;
      const char* state;
    } cases[] = {
        {false, false, false, false, false, "waiting for enrolment"},
        {false, true, false, true, true, "zerocert"},
        {true, false, true, false, true, "provisioned"},
        {true, true, true, false, true, "provisioned"},
    };
    for (const Case& c : cases) {
      // Names the row by its two flags: "01" is the marker without a certificate.
      SCOPED_TRACE(std::to_string(c.cert) + std::to_string(c.marker));
      // Files of the row before are still in the profile, so both go first and a row sees only
      // what it writes itself.
      FileUtils::removeFile(DeviceUtils::getQVLDeviceCertPath());
      FileUtils::removeFile(configProvisioningFeature("zerocert"));
      if (c.cert) writeTextFile(DeviceUtils::getQVLDeviceCertPath(), "certificate\n");
      if (c.marker) writeTextFile(configProvisioningFeature("zerocert"), "");
      EXPECT_EQ(provisioning().isProvisioned(), c.provisioned);
      EXPECT_EQ(provisioning().isZeroCertMode(), c.zeroCert);
      EXPECT_EQ(provisioning().isOnboarded(), c.onboarded);
      EXPECT_EQ(ProvisioningFeaturePluggableImpl::stateText(provisioning().currentState()), c.state);
    }
    // A number that has no text of its own is shown in the answer.
    EXPECT_EQ(ProvisioningFeaturePluggableImpl::stateText(3), "unknown state #3");
  });
}

// Each row must be refused with its own message. The last row has three bad params and gets three
// messages joined by commas, so the checks do not stop at the first one.
TEST(ProvisioningFeature, ActivateRefusesBadParamsAndChangesNothing) {
  inPrivateProfile([] {
    writeTextFile(configProvisioningFeature("mapconfig.static"), "map_uri=https://old.test\n");
    writeTextFile(configProvisioningFeature("vantor.conf"), "log_level=info\n");
    Rpc rpc;
    struct Case {
      const char* params;
      const char* error;
    } cases[] = {
        {R"({"keystore":"no-such-keystore"})", "invalid or unavailable keystore"},
        {R"({"keystore":7})", "invalid or unavailable keystore"},
        {R"({"persist_activation_code":true})", "empty activation code"},
        {R"({"persist_activation_code":true,"activation_code":""})", "empty activation code"},
        {R"({"persist_activation_code":true,"activation_code":"a=b"})", "invalid activation code"},
        {R"({"persist_activation_code":true,"activation_code":"a\nb"})", "invalid activation code"},
        {R"({"map_uri":[1]})", "invalid map_uri"},
        {R"({"map_uri":"https://m.test"})", "invalid map_uri"},
        {R"({"map_uri":["not a manager"]})", "invalid map_uri"},
        // A line end would add keys to the file.
        {R"({"map_uri":["https://m.test:8096\nm2_uri_1=https://other.test"]})", "invalid map_uri"},
        {R"({"map_uri":["https://m.test\u0007"]})", "invalid map_uri"},
        // The URL parser takes a path as it comes: only the control-character check refuses it.
        {R"({"map_uri":["https://m.test/a\u0007b"]})", "invalid map_uri"},
        {R"({"keystore":"no-such-keystore","persist_activation_code":true,"map_uri":[null]})",
         "invalid or unavailable keystore, empty activation code, invalid map_uri"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.params);
      // The rows differ in the message only; the error code around it is the same for all of them.
      EXPECT_EQ(rpc.call("activate", c.params),
                std::string(R"(error {"code":-32602,"message":")") + c.error + "\"}");
    }
    // Nothing rewrites the files between the rows, so one look after the loop covers what any of
    // them left behind.
    EXPECT_EQ(readFile(configProvisioningFeature("mapconfig.static")), "map_uri=https://old.test\n");
    EXPECT_EQ(readFile(configProvisioningFeature("vantor.conf")), "log_level=info\n");
    EXPECT_EQ(provisioning().getActivationCode(), "");
  });
}

TEST(ProvisioningFeature, ActivateTakesTheCodeAndTheManagersOfAnUnenrolledDevice) {
  inPrivateProfile([] {
    writeTextFile(configProvisioningFeature("device_id"), "dev-7\n");
    // The identity is read again after device_id is written, so that the replies below carry
    // "dev-7".
    DeviceUtils::reloadIdentity();
    // Put there so that its removal by a successful "activate" can be seen further down.
    writeTextFile(configProvisioningFeature("mapconfig.cached"), "map_uri=https://cached.test\n");
    Rpc rpc;
    // No params: the state only.
    EXPECT_EQ(rpc.call("activate", "{}"),
              R"({"device_id":"dev-7","last_result":"none","state":"waiting for enrolment"})");

    GlobalCapture capture;
    // The default level is shared by the whole process. It is lowered to trace for this one call,
    // so that the most detailed lines are captured too, and put back before anything is checked.
    const qvl_loglevel before = get_default_loglevel();
    set_default_loglevel(QVL_LOGLEVEL_TRACE);
    const std::string reply = rpc.call(
        "activate",
        R"({"activation_code":"AC-5150-secret","persist_activation_code":true,"map_uri":["https://m1.test:8096","https://m2.test"]})");
    set_default_loglevel(before);
    // Of the two managers the reply names the first only, and the state is still waiting: taking a
    // code does not enrol the device.
    EXPECT_EQ(
        reply,
        R"({"device_id":"dev-7","last_result":"none","map_uri":"https://m1.test:8096","state":"waiting for enrolment"})");
    EXPECT_EQ(provisioning().getActivationCode(), "AC-5150-secret");
    // The file may hold other settings, so the line is searched for; mapconfig.static below is
    // compared as a whole.
    EXPECT_NE(readFile(configProvisioningFeature("vantor.conf")).find("activation_code=AC-5150-secret\n"),
              std::string::npos);
    // The list becomes numbered keys in its order: the first entry is map_uri, the second
    // map_uri2.
    EXPECT_EQ(readFile(configProvisioningFeature("mapconfig.static")),
              "map_uri=https://m1.test:8096\nmap_uri2=https://m2.test\n");
    EXPECT_FALSE(FileUtils::pathExists(configProvisioningFeature("mapconfig.cached")));
    // Looks for the beginning of the code only, so that a shortened form of it in the log is found
    // as well.
    for (const CapturedLine& line : capture.snapshot())
      EXPECT_EQ(line.content.find("AC-5150"), std::string::npos) << line.content;

    // An enrolled device takes nothing.
    writeTextFile(DeviceUtils::getQVLDeviceCertPath(), "certificate\n");
    EXPECT_EQ(rpc.call("activate", R"({"activation_code":"other"})"),
              R"(error {"code":-32602,"message":"Velomar already provsioned"})");
    // The refused call left the earlier code in place.
    EXPECT_EQ(provisioning().getActivationCode(), "AC-5150-secret");
  });
}

// A wait for the state the device is already in runs at once; one for another state is kept until
// the device reaches it.
TEST(ProvisioningFeature, AWaitForAStateRunsOnceTheDeviceGetsThere) {
  inPrivateProfile([] {
    Rpc rpc;
    EXPECT_NE(rpc.call("activate", "{}").find("waiting for enrolment"), std::string::npos);
    int now = 0, later = 0;
    provisioning().waitFor(ProvisioningFeatureInterface::QVL_PROVISION_WAITING, [&] { ++now; });
    // The callbacks refer to locals of this body, so neither may run after it has ended.
    provisioning().waitFor(ProvisioningFeatureInterface::QVL_PROVISION_PROVISIONED, [&] { ++later; });
    EXPECT_EQ(now, 1);
    EXPECT_EQ(later, 0);
    writeTextFile(DeviceUtils::getQVLDeviceCertPath(), "certificate\n");
    EXPECT_NE(rpc.call("activate", "{}").find(R"("state":"provisioned")"), std::string::npos);
    // A further call in the same state must not run the callback again: later ends at 1, not 2.
    rpc.call("activate", "{}");
    EXPECT_EQ(later, 1);
  });
}

TEST(ProvisioningFeature, CertificateRequestsGetOneErrorStatusForTheirKey) {
  // Empties the queue first, as messages left by earlier tests would end up in the list compared
  // below.
  cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
  provisioning().generateLegacyCsr("csr-1", nullptr);
  provisioning().installCertificate("cert-1", nullptr);
  std::vector<std::string> seen;
  // Each message becomes its key, a space and its options as text. Comparing the whole list also
  // proves that there is exactly one answer per request, in the order of the calls.
  for (const auto& m : cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance()))
    seen.push_back(m->getStringValue("key") + " " + m->get("options")->toString());
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"(csr-1 {"error":"unsupported request","request":"create_csr","status":"error"})",
                R"(cert-1 {"error":"unsupported request","request":"install_cert","status":"error"})"}));
}

}  // namespace
