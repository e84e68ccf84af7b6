// Wire bytes written as spaced hexadecimal ("0A 04 C0 00"), both ways.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace proto_test {

inline std::string bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string hex(const std::string& raw) {
  std::string out;
  char buf[4];
  for (unsigned char c : raw) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

// Map entries sorted by key, so two equal messages give equal bytes.
inline std::string deterministic(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace proto_test
