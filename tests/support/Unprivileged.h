// Another user's view of files the tests made: code run in a forked child
// as "nobody" (uid and gid 65534, no supplementary groups).
//
//   EXPECT_FALSE(velomar::test::readableByNobody(dir.file("secret")));
//   velomar::test::asNobody([&] { return ::mkdir(path, 0777) == 0 ? 0 : 1; });
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velomar::test {

inline constexpr uid_t kNobody = 65534;

// fn's result in a child running as nobody; 125 when the child could not
// drop to nobody, 128 + n when signal n ended it.
int asNobody(const std::function<int()>& fn);

// Whether nobody can open the file for reading.
bool readableByNobody(const std::string& path);

// Makes the folders from `path` up to "/" searchable by every user, so that
// only the file's own mode decides what nobody may do with it.
void openPathToOthers(const std::string& path);

}  // namespace velomar::test
