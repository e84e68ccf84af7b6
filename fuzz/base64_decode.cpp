// Decodes any bytes as base64: both forms agree, the buffer ends in a zero
// byte, and what decodes survives encoding and decoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_FATAL);
    return true;
  }();
  (void)quiet;
  // Exactly size bytes, no terminating zero: a read past them is a fault.
  std::vector<char> text(data, data + size);
  const char* p = size == 0 ? nullptr : text.data();
  unsigned char* buf = nullptr;
  size_t len = 0;
  const size_t n = CryptoUtils::qvl_base64Decode(p, size, buf, len);
  std::vector<unsigned char> vec;
  require(CryptoUtils::qvl_base64Decode(p, size, vec) == n);
  if (buf != nullptr) {
    require(buf[len] == 0);
    if (n > 0) {
      require(len == n && std::memcmp(buf, vec.data(), n) == 0);
      std::ostringstream os;
      CryptoUtils::qvl_base64Encode(buf, len, os);
      const std::string again = os.str();
      std::vector<unsigned char> back;
      require(CryptoUtils::qvl_base64Decode(again.c_str(), again.size(), back) == n && back == vec);
    }
  }
  std::free(buf);
  return 0;
}
