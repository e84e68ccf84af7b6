/*
 * Checks the translation of integer status codes to text and the success test. A code goes through
 * the built-in table, then through translators registered for its facility, and at last to a
 * generic text chosen by its top byte. The cases therefore mix table hits with near misses that
 * have to fall back. Registered translators stay in shared process state, so the order of steps
 * inside the registration test matters.
 */
#include "vantor-common/qvl-basic/status/errorutils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCaseErrorutils {
  int code;
  const char* text;
};

TEST(StatusString, BaseTableThenClassFallbacks) {
  // The top byte selects the fallback: 0x14000005 has its own entry, while 0x14000099 has none and
  // gets the text of class 0x14. Negative values carry no class at all, so -5 gets a text of its
  // own.
  const TextCaseErrorutils cases[] = {
      {0, "invalid status code"},  // from the table, before the class fallback
      {0x00000001, "success"},
      {0x00000003, "generic success"},
      {0x00ffffff, "generic success"},
      {0x10000003, "invalid argument"},
      {0x12000002, "authentication error (velctl requires sudo for this command)"},
      {0x14000005, "stdlib error: file open"},
      {0x14000013, "stdlib error: system"},
      {0x14000099, "generic host error"},
      {0x16000002, "generic external-dependency error"},
      {0x20000001, "multiple results"},
      {0x20000002, "unrecognized informational status code"},
      {0x22000000, "unrecognized transient-error status code"},
      {0x24000002, "unimplemented"},
      {0x24000003, "unrecognized internal-error status code"},
      {0x11000000, "generic error code"},
      {0x13000abc, "generic error code"},
      {0x15ffffff, "generic error code"},
      {0x01000000, "unrecognized status code value"},
      {0x17000000, "unrecognized status code value"},
      {0x21000000, "unrecognized status code value"},
      {0x30000000, "unrecognized status code value"},
      {0x7fffffff, "unrecognized status code value"},
      {-5, "integer is not a status code"},
      {static_cast<int>(0x80000000u), "integer is not a status code"},
      {0x10002001, "generic client error"},  // facility 2: nobody translates it
  };
  // Hex output lets a failing code be found in the table as it is written there.
  for (const auto& c : cases) EXPECT_STREQ(status_string(c.code), c.text) << std::hex << c.code;
}

TEST(StatusString, BaseTranslatorOnlyKnowsFacilityZero) {
  EXPECT_STREQ(base_status_translator(0x14000005), "stdlib error: file open");
  // Differs from the hit above only in its facility, 1 instead of 0. Null is what tells the caller
  // to look further.
  EXPECT_EQ(base_status_translator(0x14001005), nullptr);
  EXPECT_EQ(base_status_translator(0x14000099), nullptr);
}

// Null for an unknown code passes the lookup on to the next translator.
const char* facility1Translator(int code) {
  return code == 0x10001001 ? "facility one says no" : nullptr;
}
// Never returns null, so it would hide the first translator if it were asked earlier.
const char* facility1Shadowed(int code) {
  return code == 0x10001001 ? "second registration" : "second only";
}

// The registry is process-wide and never shrinks: one test owns facility 1.
TEST(StatusString, RegisteredTranslatorsInRegistrationOrder) {
  // Holds only while facility 1 has no translator, so it must stay ahead of the registrations.
  EXPECT_STREQ(status_string(0x10001001), "generic client error");
  register_status_translator(1, nullptr);  // ignored
  register_status_translator(1, facility1Translator);
  EXPECT_STREQ(status_string(0x10001001), "facility one says no");
  register_status_translator(1, facility1Shadowed);
  EXPECT_STREQ(status_string(0x10001001), "facility one says no");  // earlier entry first
  EXPECT_STREQ(status_string(0x10001002), "second only");           // first said null
  EXPECT_STREQ(status_string(0x10002001), "generic client error");  // other facility untouched
}

// The boundary lies between 0x00ffffff and 0x01000000. -1 has the top byte 0xff and so fails too.
TEST(IsSuccess, ClassByteZeroOnly) {
  EXPECT_TRUE(is_success(0));
  EXPECT_TRUE(is_success(1));
  EXPECT_TRUE(is_success(0x00ffffff));
  EXPECT_FALSE(is_success(0x01000000));
  EXPECT_FALSE(is_success(0x10000001));
  EXPECT_FALSE(is_success(-1));
}

}  // namespace
