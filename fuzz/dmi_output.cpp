// Reads outside text as dmidecode output, as platform detection does: the
// fields it gives must be trimmed, come from a line of the text, and the
// manufacturer-only reading must agree with the full one when there is no
// product line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

bool trimmed(const std::string& s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  return s.empty() || (!ws(s.front()) && !ws(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string manufacturer;
  std::string product;
  PlatformUtils::parseDMIOutput(text, true, manufacturer, product);
  if (!trimmed(manufacturer) || !trimmed(product)) std::abort();
  if (!manufacturer.empty() && text.find(manufacturer) == std::string::npos) std::abort();
  if (!product.empty() && text.find(product) == std::string::npos) std::abort();

  std::string chassis;
  std::string untouched = "unchanged";
  PlatformUtils::parseDMIOutput(text, false, chassis, untouched);
  if (untouched != "unchanged" || !trimmed(chassis)) std::abort();
  if (text.find("Product Name") == std::string::npos && chassis != manufacturer) std::abort();

  // Whatever was read is only ever looked up.
  PlatformUtils::knownManufacturer(manufacturer);
  PlatformUtils::productToPlatform(product);
  return 0;
}
