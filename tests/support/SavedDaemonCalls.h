// Keeps the daemon's replaceable calls (the plug-in's answers and the
// engine's test seams) as they were, and puts them back: a test replaces
// single calls and leaves the next test the records it found.
#pragma once

#include "hip/hip_plugin_calls.h"
#include "protocol/hip_engine_seams.h"

class SavedDaemonCalls {
 public:
  SavedDaemonCalls() { take(); }
  ~SavedDaemonCalls() { restore(); }
  SavedDaemonCalls(const SavedDaemonCalls&) = delete;
  SavedDaemonCalls& operator=(const SavedDaemonCalls&) = delete;

  void take() {
    plugin_ = hip_plugin_for_tests();
    engine_ = hip_engine_seams_for_tests();
  }
  void restore() {
    hip_plugin_for_tests() = plugin_;
    hip_engine_seams_for_tests() = engine_;
  }

 private:
  hip_plugin_calls plugin_;
  hip_engine_seams engine_;
};
