/*
 * Tests a result value made of a status code and two texts: how the code is sorted into success,
 * error or neither, and that copies and assignments carry all three parts.
 */
#include "vantor-common/qvl-basic/status/CommandResult.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandResult, SuccessAndErrorByClassByte) {
  // The top byte of the code decides: 0x00 is success, 0x10 to 0x16 are errors, and the rest are
  // neither. 0x14000005 has top byte 0x14, an error; -1 has 0xff, so a negative code is not an
  // error here.
  const struct {
    int code;
    bool success;
    bool error;
  } cases[] = {
      {1, true, false},           {2, true, false},
      {0, true, false},           {0x00ffffff, true, false},
      {0x01000000, false, false}, {0x0fffffff, false, false},
      {0x10000000, false, true},  {0x10000003, false, true},
      {0x11000000, false, true},  // odd classes in the error range count too
      {0x14000005, false, true},  {0x16ffffff, false, true},
      {0x17000000, false, false}, {0x20000001, false, false},
      {0x22000000, false, false}, {0x24000001, false, false},
      {-1, false, false},         {static_cast<int>(0x80000000u), false, false},
  };
  for (const auto& c : cases) {
    CommandResult r(c.code);
    EXPECT_EQ(r.is_success(), c.success) << std::hex << c.code;
    EXPECT_EQ(r.is_error(), c.error) << std::hex << c.code;
  }
}

TEST(CommandResult, CarriesTextsAndCopiesByValue) {
  std::string path = "/etc/x";
  CommandResult a(0x14000005, path, "copyFile");
  CommandResult plain(1);
  EXPECT_EQ(plain.message, "");
  EXPECT_EQ(plain.context, "");

  CommandResult b = a;
  path = "changed";  // the result owns its copy
  EXPECT_EQ(b.status, 0x14000005);
  EXPECT_EQ(b.message, "/etc/x");
  EXPECT_EQ(b.context, "copyFile");

  plain = a;
  EXPECT_EQ(plain.message, "/etc/x");
  CommandResult& self = plain;
  // Assigning a result to itself must leave its status and texts intact.
  plain = self;
  EXPECT_EQ(plain.status, 0x14000005);
  EXPECT_EQ(plain.context, "copyFile");
}

}  // namespace
