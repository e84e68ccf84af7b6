// Outside files of the device's identity: the input is the device
// certificate ("device.pem", also the manager's "rvmp.pem"), then after a
// line "--ha.conf--" the text of "ha.conf", then after "--id--" the device
// ID. The checks read them as they lie: any bytes give a yes or a no and
// either no identity or a HIT with its LSI, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DeviceFuzzSupport.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

std::string part(const std::string& text, const std::string& from, const std::string& to) {
  size_t start = from.empty() ? 0 : text.find(from);
  if (start == std::string::npos) return {};
  start += from.size();
  const size_t end = to.empty() ? std::string::npos : text.find(to, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device_fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cert = part(text, "", "\n--ha.conf--\n");
  writeFile("device.pem", cert);
  writeFile("rvmp.pem", cert);
  writeFile("ha.conf", part(text, "\n--ha.conf--\n", "\n--id--\n"));
  writeFile("device_id", part(text, "\n--id--\n", ""));

  DeviceUtils::verifyDeviceId(true);
  const std::vector<IPCidr> identity = DeviceUtils::loadIdentity();
  require(identity.empty() || identity.size() == 2);
  IPAddress hit, lsi;
  if (DeviceUtils::loadDirigonIdentity(hit, &lsi)) require(hit.addressFamily() == AF_INET6);
  return 0;
}
