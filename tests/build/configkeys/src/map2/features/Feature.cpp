// Each way the code reads the main configuration, and a map of another
// file whose keys are not the main configuration's.
const char kIdent[] = "lm_linkstat";

void Feature::initialize(const Settings& settings) {
  auto it = settings.find("feature_timeout");
  auto freq = settings.find(std::string(kIdent) + ".freq_s");
  const bool on =
      ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(), "feature_debug") == "true";
}

bool Feature::keyTreatment() {
  std::map<std::string, std::string> values;
  if (!DeviceUtils::getVantorConfig(values, '=')) return false;
  return values.find("key_treatment") != values.end();
}

std::string Feature::protocolPrefix() {
  std::map<std::string, std::string> values;
  ConfigUtils::getConfig(getConfigPath("hip.conf"), values, '=');
  return values.find("lsi_prefix")->second;
}
