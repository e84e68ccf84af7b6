// Parameters of the "tmstat_query" method as a local client may send them:
// any JSON text, answered over a small published table of every column type.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

struct Row {
  uint32_t id;
  int32_t delta;
  uint64_t bytes;
  char name[8];
  int64_t when;
  double load;
  uint8_t addr[16];
};

const tmcol kCols[] = {
    {"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},    {"delta", 4, 4, TMCOL_TYPE_SIGNED, TMCOL_RULE_SUM},
    {"bytes", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}, {"name", 8, 16, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {"when", 8, 24, TMCOL_TYPE_TIME, TMCOL_RULE_MAX},     {"load", 8, 32, TMCOL_TYPE_FLOAT, TMCOL_RULE_SUM},
    {"addr", 16, 40, TMCOL_TYPE_ADDR, TMCOL_RULE_MIN}};

tmstore* fixture() {
  static tmenv env;
  static tmstore_mem store(&env);
  static tmsegment* writer = nullptr;
  static bool made = [] {
    // A folder that does not exist: names are checked, nothing is written.
    setenv("QVL_CONFIG_DIR", "/nonexistent/fuzz_tmstat_query", 1);
    tmstore_segment(&store, &writer, "fuzz_writer");
    tmtable* table;
    tmsegment_newtable(writer, &table, "conn", kCols, 7, sizeof(Row));
    for (uint32_t i = 0; i < 20; ++i) {
      const Row r{i % 7,   -int32_t(i), uint64_t(i) << 59, {'n', char('a' + i % 3)}, int64_t(i) * 1000,
                  i * 0.5, {}};
      tmstat_row_new(table, nullptr, &r);
    }
    tmsegment_publish(writer, "public", nullptr);
    return true;
  }();
  (void)made;
  return &store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tmstore* store = fixture();
  std::unique_ptr<JsonNode> params(JsonUtil::limited_parse(reinterpret_cast<const char*>(data), size));
  tmstat::answerQuery(store, params.get());
  return 0;
}
