// Where the built programs are, for tests that run them as real processes.
#pragma once

#include <string>

namespace velomar::test {

// The `hip` executable of this build tree.
std::string hipBinary();
// The "velsh" link to it.
std::string velshLink();
// The tests' source folder (tests/), for fixture files beside the tests.
std::string testsSourceDir();

}  // namespace velomar::test
