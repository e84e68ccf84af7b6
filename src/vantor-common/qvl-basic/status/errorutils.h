// 32-bit status codes: class byte (bits 24-31), facility (12-23), number (0-11).
// Components register translators for their facility's codes.
#pragma once

#include <cstdint>

// Class bytes.
enum : uint32_t {
  STATUS_CLASS_SUCCESS = 0x00,
  STATUS_CLASS_CLIENT_ERROR = 0x10,
  STATUS_CLASS_APPLICATION_ERROR = 0x12,
  STATUS_CLASS_HOST_ERROR = 0x14,
  STATUS_CLASS_EXTERNAL_ERROR = 0x16,
  STATUS_CLASS_INFORMATIONAL = 0x20,
  STATUS_CLASS_TRANSIENT_ERROR = 0x22,
  STATUS_CLASS_INTERNAL_ERROR = 0x24,
};

// The base library's own codes (facility 0).
enum : int32_t {
  STATUS_INVALID = 0x00000000,
  STATUS_SUCCESS = 0x00000001,
  STATUS_SUCCESS_WITH_WARNINGS = 0x00000002,
  STATUS_CLIENT_ERROR = 0x10000001,
  STATUS_INVALID_COMMAND = 0x10000002,
  STATUS_INVALID_ARGUMENT = 0x10000003,
  STATUS_APPLICATION_ERROR = 0x12000001,
  STATUS_AUTHENTICATION_ERROR = 0x12000002,
  STATUS_HOST_ERROR = 0x14000001,
  STATUS_ERR_OPENDIR = 0x14000002,
  STATUS_ERR_READLINK = 0x14000003,
  STATUS_ERR_STAT = 0x14000004,
  STATUS_ERR_OPEN = 0x14000005,
  STATUS_ERR_READ = 0x14000006,
  STATUS_ERR_WRITE = 0x14000007,
  STATUS_ERR_CHMOD = 0x14000008,
  STATUS_ERR_GETIFADDRS = 0x14000009,
  STATUS_ERR_FORK = 0x1400000a,
  STATUS_ERR_WAITPID = 0x1400000b,
  STATUS_ERR_UNLINK = 0x1400000c,
  STATUS_ERR_UNLINK_DIR = 0x1400000d,
  STATUS_ERR_RMDIR = 0x1400000e,
  STATUS_ERR_MKDIR = 0x1400000f,
  STATUS_ERR_RENAME = 0x14000010,
  STATUS_ERR_COPYFILE = 0x14000011,
  STATUS_ERR_GETCWD = 0x14000012,
  STATUS_ERR_SYSTEM = 0x14000013,
  STATUS_EXTERNAL_ERROR = 0x16000001,
  STATUS_MULTIPLE_RESULTS = 0x20000001,
  STATUS_INTERNAL_ERROR = 0x24000001,
  STATUS_UNIMPLEMENTED = 0x24000002,
};

using status_translator_fn = const char* (*)(int);

// True when the class byte is 0 (the code, read as unsigned, is below 0x1000000).
bool is_success(int code);

// Appends a translator for `facility`; a null translator is ignored. Earlier
// registrations of the same facility are consulted first.
void register_status_translator(int facility, status_translator_fn translator);

// The text of a code: its facility's translators first, then the class's
// fallback. Never null; the text is a constant.
const char* status_string(int code);

// The base library's translator (facility 0); null for other facilities and
// unknown codes.
const char* base_status_translator(int code);
