// Small gzip-compressed tar archives made member by member, so tests can
// serve archives no careful tool would write (absolute names, "..", links
// that lead anywhere, device nodes).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarfix {

struct Member {
  char type;  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '6' FIFO
  std::string name;
  std::string content{};  // a file's bytes, or a link's target
  unsigned mode = 0644;
  unsigned uid = 1234;
};

inline Member file(const std::string& name, const std::string& content, unsigned mode = 0644) {
  return {'0', name, content, mode};
}
inline Member dir(const std::string& name, unsigned mode = 0755) {
  return {'5', name, "", mode};
}
inline Member softlink(const std::string& name, const std::string& target) {
  return {'2', name, target, 0777};
}
inline Member hardlink(const std::string& name, const std::string& target) {
  return {'1', name, target};
}
inline Member fifo(const std::string& name) {
  return {'6', name, "", 0644};
}

inline void octal(char* field, size_t width, unsigned long value) {
  std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

// The members as a ustar archive.
inline std::string tar(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    char h[512] = {};
    std::memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    octal(h + 100, 8, m.mode);
    octal(h + 108, 8, m.uid);
    octal(h + 116, 8, m.uid);
    const bool hasData = m.type == '0';
    octal(h + 124, 12, hasData ? m.content.size() : 0);
    octal(h + 136, 12, 1700000000);
    h[156] = m.type;
    if (m.type == '1' || m.type == '2')
      std::memcpy(h + 157, m.content.data(), std::min<size_t>(m.content.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 265, "builder", 7);
    std::memcpy(h + 297, "builder", 7);
    std::memset(h + 148, ' ', 8);
    unsigned long sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06lo", sum);
    out.append(h, sizeof h);
    if (hasData) {
      out += m.content;
      out.append((512 - m.content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// The members as a .tar.gz, through the system's gzip.
inline std::string tarGz(const std::vector<Member>& members) {
  char path[] = "/tmp/tarfix.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << tar(members);
  const std::string gz = std::string(path) + ".gz";
  std::string cmd = std::string("gzip -n -f ") + path;
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(gz, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::remove(gz.c_str());
  return all.str();
}

}  // namespace tarfix
