// The row of the statistics table ".qvl_proc_threads": one per thread of the
// process, as the kernel reports it in /proc/<pid>/task/<tid>/stat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/tmstat/tmcol.h"

namespace tmstat {

extern const char kThreadsTable[];

struct ThreadStats {
  uint32_t pid;
  uint32_t tid;
  char name[16];  // the thread's name (comm), at most 15 characters
  char state[8];  // "R", "S", "D", ... as the kernel has it
  int32_t cpu;    // the processor it last ran on
  uint32_t unused;
  uint64_t user_usec;    // CPU time in user mode
  uint64_t system_usec;  // CPU time in the kernel

  static const tmcol* cols();
};

// One "stat" line of a thread into `out` (pid left alone); false when the
// line is not one (the kernel's name may hold spaces and parentheses).
bool parseThreadStat(const std::string& line, long ticksPerSecond, ThreadStats& out);

// The threads of the task folder (/proc/self/task), ordered by thread id; a
// thread that ends while it is read is left out.
std::vector<ThreadStats> readThreads(const std::string& taskDir, uint32_t pid);

}  // namespace tmstat
