// A peer's HOST_ID key and domain identifier read into an identity node:
// never past the parameter, and a positive result always leaves a key.
// Input: algorithm selector, DI type, DI length (2 bytes), key length
// (2 bytes), then the parameter bytes from the key on.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "hip/hip_identity.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < 6) return 0;
  const uint8_t algorithm = data[0] % 3 == 0   ? uint8_t{HI_ALG_DSA}
                            : data[0] % 3 == 1 ? uint8_t{HI_ALG_RSA}
                                               : data[0];
  const uint8_t di_type = data[1];
  const int di_length = data[2] << 8 | data[3];
  const int key_length = data[4] << 8 | data[5];
  // A copy of exactly the parameter's bytes, so ASan sees any read past it.
  std::vector<uint8_t> param(data + 6, data + size);
  const int available = static_cast<int>(param.size());
  _hi_node* node = nullptr;
  const int used = key_data_to_hi(param.data(), algorithm, key_length, di_type, di_length, &node, available);
  require(used >= -2 && used <= available);
  if (used >= 0) {
    require(node && node->key);
    require(node->name_len >= 0 && node->name_len <= 255 && node->name[node->name_len] == '\0');
    // A second key is refused.
    require(key_data_to_hi(param.data(), algorithm, key_length, di_type, di_length, &node, available) == -2);
  }
  free_hi_node(node);
  ERR_clear_error();
  return 0;
}
