// Invariant failures of our own structures (never bad input) are reported
// here; the default hook prints, logs and aborts.
#pragma once

extern "C" {
using assert_failure_hook = void (*)(const char* file, unsigned line, const char* text);
void invokeAssertFailure(const char* file, unsigned line, const char* text);
void setAssertFailure(assert_failure_hook hook);
// Prints "assert error, <file> line <n>, "<text>"" on standard error, logs it and aborts.
void defaultAssertFailure(const char* file, unsigned line, const char* text);
}
