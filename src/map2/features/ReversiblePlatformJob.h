// A platform change from the manager as a reversible job: the files it may
// touch are saved, the manager hears "started" (and the job waits for its
// answer), the change is applied, and the manager session must come back
// within the time-out. Then "done"; else the files go back, the features
// hear of the old platform again and the daemon restarts on it, and the
// next session reports "error" "rolled_back". A change that is refused
// reports "error" with its reason.
//
//   auto* job = new ReversiblePlatformJob(key, 180);
//   job->setConfigAction([](AsyncJob* j) { ...; return applied; });
//   JobQueue::getInstance()->addJob(job);
#pragma once

#include <string>

#include "map2/feature/ReversibleJob.h"

class ReversiblePlatformJob : public ReversibleJob {
 public:
  ReversiblePlatformJob(const std::string& key, unsigned int timeoutSeconds);
  ~ReversiblePlatformJob() override;

  // Written by the configuration action, read by the later ones.
  void setReconnectNeeded(bool needed) { reconnectNeeded = needed; }
  bool isReconnectNeeded() const { return reconnectNeeded; }
  void setChangeFlags(int flags) { changeFlags = flags; }
  int getChangeFlags() const { return changeFlags; }

  // The manager's status reports of the request, by its key.
  bool reportStatus(const std::string& status, int sendFlags);

  // A roll-back ends in a restart before the manager can hear of it: the
  // key is kept in the state folder, and the next session reports it
  // ("error", "rolled_back") and forgets it.
  static void reportRollBack();
  static std::string pendingReportPath();
  // At the start, before anything reads the files: each change that a
  // process ended inside of (a crash, a kill) before its session confirmed
  // it is rolled back and reported as the time-out's would be.
  static void rollBackInterrupted();

 private:
  bool reconnectNeeded = false;
  int changeFlags = 0;
};
