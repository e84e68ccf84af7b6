// Starting the built shell for tests: as "velsh" (the link) or as "hip -s",
// with its own profiles root. Only inside runInPrivateMounts, where
// "/opt/qvl" is the test's own.
#pragma once

#include <string>
#include <vector>

namespace velomar::test {

// Makes the profile folder "/opt/qvl/profiles/<name>" and names it in
// ".current"; returns the folder.
std::string makeCurrentProfile(const std::string& name = "test");

// The command line of the shell started through the "velsh" link.
std::vector<std::string> velshArgv(const std::vector<std::string>& args = {});
// The command line of the shell started as "hip -s".
std::vector<std::string> hipShellArgv(const std::vector<std::string>& args = {});

}  // namespace velomar::test
