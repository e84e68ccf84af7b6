// Statistics columns: where a value lies in a row, its type and how rows with
// equal keys combine it, with the text forms of every type.
#pragma once

#include <cstddef>
#include <cstdint>

struct tmcol {
  const char* name;
  uint32_t size;
  uint32_t offset;
  uint32_t type;
  uint32_t rule;
};

enum : uint32_t {
  TMCOL_RULE_KEY = 0,
  TMCOL_RULE_OR = 1,
  TMCOL_RULE_SUM = 2,
  TMCOL_RULE_MIN = 3,
  TMCOL_RULE_MAX = 4,
  // Rule of the record that ends a column list.
  TMCOL_RULE_END = 0xffffffff,
};

enum : uint32_t {
  TMCOL_TYPE_HIDDEN = 0,
  TMCOL_TYPE_BIN = 33,
  TMCOL_TYPE_DEC = 34,
  TMCOL_TYPE_HEX = 35,
  TMCOL_TYPE_TEXT = 36,
  TMCOL_TYPE_HOST = 64,
  TMCOL_TYPE_SIGNED = 65,
  TMCOL_TYPE_TIME = 66,
  TMCOL_TYPE_UNSIGNED = 67,
  TMCOL_TYPE_USEC = 68,
  TMCOL_TYPE_FLOAT = 69,
  TMCOL_TYPE_ADDR = 96,
  TMCOL_TYPE_WORDS = 97,
  TMCOL_TYPE_SOCKADDR = 129,
};

// The column over the field `member` of the row struct `row`: its size and
// place come from the struct, so a column cannot drift from its field.
#define TMCOL_MEMBER(row, name, member, type, rule) \
  { name, sizeof(row::member), offsetof(row, member), type, rule }

// Bucket `i` of the counter array `member`, combined by `rule`.
#define TMCOL_BUCKET(row, name, member, i, rule)                                                             \
  {                                                                                                          \
    name, sizeof(row::member[0]), offsetof(row, member) + sizeof(row::member[0]) * (i), TMCOL_TYPE_UNSIGNED, \
        rule                                                                                                 \
  }

// The columns "<prefix>_0_pkts" .. "<prefix>_14_pkts" and "<prefix>_more_pkts"
// over `member[16]`: how many batches held 0 .. 14, and 15 or more packets.
#define TMCOL_BATCH_HIST_RULE(row, prefix, member, rule)       \
  TMCOL_BUCKET(row, #prefix "_0_pkts", member, 0, rule),       \
      TMCOL_BUCKET(row, #prefix "_1_pkts", member, 1, rule),   \
      TMCOL_BUCKET(row, #prefix "_2_pkts", member, 2, rule),   \
      TMCOL_BUCKET(row, #prefix "_3_pkts", member, 3, rule),   \
      TMCOL_BUCKET(row, #prefix "_4_pkts", member, 4, rule),   \
      TMCOL_BUCKET(row, #prefix "_5_pkts", member, 5, rule),   \
      TMCOL_BUCKET(row, #prefix "_6_pkts", member, 6, rule),   \
      TMCOL_BUCKET(row, #prefix "_7_pkts", member, 7, rule),   \
      TMCOL_BUCKET(row, #prefix "_8_pkts", member, 8, rule),   \
      TMCOL_BUCKET(row, #prefix "_9_pkts", member, 9, rule),   \
      TMCOL_BUCKET(row, #prefix "_10_pkts", member, 10, rule), \
      TMCOL_BUCKET(row, #prefix "_11_pkts", member, 11, rule), \
      TMCOL_BUCKET(row, #prefix "_12_pkts", member, 12, rule), \
      TMCOL_BUCKET(row, #prefix "_13_pkts", member, 13, rule), \
      TMCOL_BUCKET(row, #prefix "_14_pkts", member, 14, rule), \
      TMCOL_BUCKET(row, #prefix "_more_pkts", member, 15, rule)
// The same, summed across rows.
#define TMCOL_BATCH_HIST(row, prefix, member) TMCOL_BATCH_HIST_RULE(row, prefix, member, TMCOL_RULE_SUM)

extern const char tm_digit[17];

const char* tmcol_typename(uint32_t type);
const char* tmcol_rulename(uint32_t rule);

// Characters the text of the column can take at most.
unsigned tmcol_size(const tmcol* col);

// Writes the text of the value at `field` into [dst, end) and returns the
// position after the complete text; a result beyond `end` means it was cut.
char* tmcol_text(const tmcol* col, char* dst, char* end, const void* field);

// Parses the NUL-terminated `text` into the column's bytes at `field`: 0, or
// -1 when the text does not fit the type or size (the field may be touched).
int tmcol_value(const tmcol* col, void* field, const char* text);

int64_t tmcol_signed(const tmcol* col, const void* field);
uint64_t tmcol_unsigned(const tmcol* col, const void* field);
double tmcol_float(const tmcol* col, const void* field);
// The value as a JSON number: integers keep their low 53 bits of magnitude.
double tmcol_number(const tmcol* col, const void* field);
