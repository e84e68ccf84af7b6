// Where the built programs are, for tests that run them as real processes.
#pragma once

#include <string>

namespace velomar::test {

// The `hip` executable of this build tree.
std::string hipBinary();
// The same built for a gateway appliance (the appliance's edition).
std::string firmwareHipBinary();
// The "velsh" link to `hip`.
std::string velshLink();
// The tests' source folder (tests/), for fixture files beside the tests.
std::string testsSourceDir();

}  // namespace velomar::test
