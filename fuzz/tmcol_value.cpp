// Column values parsed from text (query keys arrive from outside) and
// rendered back, for every type at sizes up to 32 bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/tmstat/tmcol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t types[] = {
      TMCOL_TYPE_HIDDEN, TMCOL_TYPE_BIN,    TMCOL_TYPE_DEC,   TMCOL_TYPE_HEX,      TMCOL_TYPE_TEXT,
      TMCOL_TYPE_HOST,   TMCOL_TYPE_SIGNED, TMCOL_TYPE_TIME,  TMCOL_TYPE_UNSIGNED, TMCOL_TYPE_USEC,
      TMCOL_TYPE_FLOAT,  TMCOL_TYPE_ADDR,   TMCOL_TYPE_WORDS, TMCOL_TYPE_SOCKADDR, 7};
  if (size < 2) return 0;
  const tmcol col{"c", uint32_t(1 + data[1] % 32), 0, types[data[0] % (sizeof types / sizeof types[0])], 0};
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  // Exactly the column's bytes, so a parser or renderer that strays is caught.
  std::vector<uint8_t> field(col.size, 0);
  tmcol_value(&col, field.data(), text.c_str());
  std::vector<char> out(tmcol_size(&col));
  tmcol_text(&col, out.data(), out.data() + out.size(), field.data());
  // Rendering the raw input bytes as the column's value as well.
  if (text.size() >= col.size) tmcol_text(&col, out.data(), out.data() + out.size(), text.data());
  return 0;
}
