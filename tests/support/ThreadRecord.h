// The record of the suites that start a thread, which chooses the suites
// the ThreadSanitizer tree runs (docs/testing.md). Written only when
// "VELOMAR_THREAD_RECORD" names the program's record folder (CTest in the
// sanitizer tree sets it): a file per suite, named after it with '.' for
// '/', that lists the source files its cases are written in.
#pragma once

#include <string>

namespace velomar::test {

// The threads this process started through pthread_create (std::thread
// included) so far: a case that started one shows as a change, even when
// it joined it again.
unsigned long threadsStarted();

// Adds the suite to the record.
void recordThreadedSuite(const std::string& suite);

// For a child process that runs part of a case and ends with _exit: records
// the running case's suite when the child started a thread, as the parent's
// own check never sees the child's threads.
void recordThreadsOfChild();

}  // namespace velomar::test
