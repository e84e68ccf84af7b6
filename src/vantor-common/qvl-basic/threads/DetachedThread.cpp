/*
 * Runs a server's work passes on a detached thread. Since nobody can join that thread, the state
 * under mutex_ is the only link: shutdown changes it, the loop reads it between passes, and
 * waitDone polls it.
 */
#include "vantor-common/qvl-basic/threads/DetachedThread.h"

#include <pthread.h>

#include <ctime>

#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

bool DetachedThread::startup() {
  // Set before the thread exists, because the thread only turns STARTING into RUNNING.
  setState(THREADSTATE_STARTING);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, server_threadproc, this) != 0) return false;
  pthread_detach(thread);
  return true;
}

void DetachedThread::shutdown() {
  qvl::ScopedLock lock(mutex_);
  if (state_ == THREADSTATE_RUNNING)
    state_ = THREADSTATE_STOP;
  else if (state_ == THREADSTATE_STARTING)
    state_ = THREADSTATE_STOPPED;
}

bool DetachedThread::waitDone(int seconds) const {
  const long start = current_time_usec1970() / 1'000'000;
  for (;;) {
    if (getState() == THREADSTATE_STOPPED) return true;
    // Whole seconds are compared, so a limit of 2 expires at a difference of 3, between two and
    // three seconds after the start, plus up to a nap.
    if (current_time_usec1970() / 1'000'000 - start > seconds) return false;
    thread_nap(500'000);
  }
}

THREADSTATE DetachedThread::getState() const {
  qvl::ScopedLock lock(mutex_);
  return state_;
}

void DetachedThread::setState(THREADSTATE state) {
  qvl::ScopedLock lock(mutex_);
  state_ = state;
}

void* DetachedThread::server_threadproc(void* arg) {
  auto* self = static_cast<DetachedThread*>(arg);
  {
    // A shutdown that came before the thread ran wins.
    qvl::ScopedLock lock(self->mutex_);
    if (self->state_ == THREADSTATE_STARTING) self->state_ = THREADSTATE_RUNNING;
  }
  // A shutdown takes effect only between passes; a pass already under way finishes first.
  while (self->getState() == THREADSTATE_RUNNING && self->server_->work()) {
  }
  self->setState(THREADSTATE_STOPPED);
  return nullptr;
}
