// The Support feature's operations that its pluggable class leaves to an
// implementation, as no-ops: a base for test stand-ins of that feature,
// which override what their test looks at.
#pragma once

#include <string>

#include "map2/feature/interfaces/SupportFeature.h"

namespace velomar::test {

template <class Base = SupportFeaturePluggable>
class SupportStub : public Base {
 public:
  void handleDiagnosticInfoRequest(const std::string&, const std::string&) override {}
  void pingOverlay(const std::string&, const JsonHash*) override {}
  void pingUnderlay(const std::string&, const JsonHash*) override {}
  void ifdumpToFile(const JsonMessage*) override {}
  void checkSecurityAssociations(const std::string&, const JsonHash*) override {}
  void runTraceRoute(const std::string&, const JsonHash*) override {}
  void getSignalStrength(const std::string&, const JsonHash*) override {}
  void setUnderlayConfig(const std::string&, const JsonHash*) override {}
  void changeMasterInterface(const char*) override {}
};

}  // namespace velomar::test
