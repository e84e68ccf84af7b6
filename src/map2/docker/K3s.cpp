#include "map2/docker/K3s.h"

#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace k3s {

namespace {
bool lowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

bool isLabelName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!lowerAlnum(name.front()) || !lowerAlnum(name.back())) return false;
  for (char c : name)
    if (!lowerAlnum(c) && c != '-') return false;
  return true;
}

bool isSubdomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    if (!isLabelName(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isHexId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool run(const std::vector<std::string>& args, std::string& out, std::string& line) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  line.clear();
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return DeviceUtils::runArgsOutput(argv, out, true);
}

}  // namespace k3s
