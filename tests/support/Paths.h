// Where the built programs are, for tests that run them as real processes.
#pragma once

#include <string>

namespace velomar::test {

// The `hip` executable of this build tree.
std::string hipBinary();
// The same built for a gateway appliance (the appliance's edition).
std::string firmwareHipBinary();
// The release tree's `hip`, the product as it ships (absent until that
// tree is built).
std::string releaseHipBinary();
// A library that, preloaded, reports what the allocator does with large
// freed blocks as the process ends (tests/support/heapprobe/).
std::string heapProbeLibrary();
// The "velsh" link to `hip`.
std::string velshLink();
// The tests' source folder (tests/), for fixture files beside the tests.
std::string testsSourceDir();

}  // namespace velomar::test
