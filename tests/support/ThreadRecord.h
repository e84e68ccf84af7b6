// The record of the suites that start a thread, which chooses the suites
// the ThreadSanitizer tree runs (docs/testing.md). Written only when
// "VELOMAR_THREAD_RECORD" names the program's record folder (CTest in the
// sanitizer tree sets it): an empty file per suite, named after it with
// '.' for '/'.
#pragma once

#include <string>

namespace velomar::test {

// Adds the suite to the record.
void recordThreadedSuite(const std::string& suite);

// For a child process that runs part of a case and ends with _exit: records
// the running case's suite when the child started a thread, as the parent's
// own check never sees the child's threads.
void recordThreadsOfChild();

}  // namespace velomar::test
