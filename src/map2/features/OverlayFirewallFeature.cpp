#include "map2/features/OverlayFirewallFeature.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/NamespacePortGroup.h"
#include "map2/platform/PortGroupRules.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"

OverlayFirewallFeaturePluggableImpl OverlayFirewallFeaturePluggableImpl_ementation;

namespace {

BasicLog::Source* overlayFirewallFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

bool isText(const JsonNode* node) {
  return node != nullptr && node->getType() == 1;
}

}  // namespace

void OverlayFirewallFeaturePluggableImpl::changed(bool enabled) {
  PBEventBuilder(VelomarEvent_Type_security, "overlay_firewall", VelomarEvent_Severity_notice,
                 static_cast<long>(qvl::currentClock().wallTicks()))
      .set(VLEvent::misc, enabled ? "status=enabled" : "status=disabled");
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::reloadOverlayFirewall)();
}

bool OverlayFirewallFeaturePluggableImpl::iptablesTakes(const std::string& text, std::string& why) {
  // "--test" passes rules that only the kernel refuses (a jump to a chain
  // that does not exist, with the nf_tables back-end): the text is loaded
  // for real, in a network namespace of its own that goes with the thread.
  int status = -1;
  std::thread scratch([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("no scratch namespace: ") + std::strerror(errno);
      return;
    }
    status = runWithInput({"iptables-restore"}, text, why);
    if (status == -1) why = std::string("iptables-restore: ") + std::strerror(errno);
  });
  scratch.join();
  return status == 0;
}

void OverlayFirewallFeaturePluggableImpl::updateFirewallConfig(const JsonHash* config) {
  const bool enabled = config != nullptr && config->getBoolValue("enabled");
  const JsonNode* given = config != nullptr ? config->get("rules") : nullptr;
  if (!enabled) {
    if (!FileUtils::fileExists(path)) return;
    FileUtils::removeFile(path);
    changed(false);
    return;
  }
  if (given == nullptr) return;

  // Anything but a list of texts would store no rule, and an empty file
  // closes the groups to all inbound overlay traffic. The rules in force stay.
  const JsonArray* rules = given->asArray();
  if (rules == nullptr) {
    QVL_LOG(overlayFirewallFeatureLog(), QVL_LOGLEVEL_ERROR,
            "Overlay firewall rules that are no list refused");
    return;
  }

  // Each rule is one line of the file: a line break would make a rule of
  // its own out of the rest, and leaving just that rule out could drop one
  // the others rely on; so could leaving out an element that is no text.
  for (size_t i = 0; i < rules->size(); ++i) {
    const JsonNode* rule = (*rules)[static_cast<unsigned>(i)];
    if (!isText(rule)) {
      QVL_LOG(overlayFirewallFeatureLog(), QVL_LOGLEVEL_ERROR,
              "Overlay firewall rule that is no text refused")
          .addInt("index", static_cast<long>(i));
      return;
    }
    const std::string& text = rule->asString();
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      QVL_LOG(overlayFirewallFeatureLog(), QVL_LOGLEVEL_ERROR,
              "Overlay firewall rule with a line break refused")
          .addInt("index", static_cast<long>(i));
      return;
    }
  }

  // The port groups load the rules with their whole filter table: one rule
  // iptables refuses would fail all of it. The rules in force stay.
  std::vector<std::string> lines;
  for (size_t i = 0; i < rules->size(); ++i) lines.push_back((*rules)[static_cast<unsigned>(i)]->asString());
  std::string why;
  if (!takes(pgrules::overlayFirewallCheck(pgrules::overlayFirewallRules(lines, [](const std::string&) {})),
             why)) {
    QVL_LOG(overlayFirewallFeatureLog(), QVL_LOGLEVEL_ERROR, "Overlay firewall rules refused by iptables")
        .add("output", why);
    return;
  }

  std::string temp;
  FILE* file = FileUtils::makeUniqueFile(path, temp, 0644);
  if (file == nullptr) {
    QVL_LOG(overlayFirewallFeatureLog(), QVL_LOGLEVEL_ERROR, "failed to open for writing")
        .add("filepath", path);
    return;
  }
  for (const std::string& text : lines) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fputc('\n', file);
  }
  std::fclose(file);

  if (FileUtils::fileExists(path) && !FileUtils::diffFile(temp, path)) {
    FileUtils::removeFile(temp);
    return;
  }
  FileUtils::moveFile(temp, path, true);
  changed(true);
}
