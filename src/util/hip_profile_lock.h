// The profile folder's instance lock, "hip.lock". The pid file lives in
// /run, which a container has of its own: a second daemon there would run
// on the same profile, identity and port, and at its end remove the first
// one's socket. The profile folder is shared, so its lock is the one that
// tells. It never fails open: a lock file that cannot be opened or locked
// ends the start.
#pragma once

#include <string>

struct hip_profile_lock {
  // The locked descriptor, close-on-exec: a program the daemon starts must
  // not hold the lock past the daemon's end. -1 when the start ends.
  int fd = -1;
  // False: the start ends, with `message` as its one line.
  bool proceed = false;
  std::string message;
  // A lock file of another user, or open to others, that was made the
  // daemon's own: said once, the start goes on.
  std::string notice;
};

// Opens and locks `path`, a file in the profile folder. A link, a file that
// is no plain file or has other names, and any open or lock error end the
// start.
hip_profile_lock hip_lock_profile(const std::string& path);
