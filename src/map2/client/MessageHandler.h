// A named worker thread with its own first-in, first-out queue of owned
// messages: `handle` gets them one at a time on the worker, `idle` runs
// between them about every 3 s (and after each quiet 3 s).
//
//   class Dispatcher : public MessageHandler<JsonMessage> {
//     void handle(JsonMessage* m) override;   // the worker deletes m afterwards
//   };
//   dispatcher.start(); dispatcher.addMessage(new JsonMessage(line)); ... dispatcher.stop();
//
// The idle period and the queue wait run on the process's monotonic clock
// (qvl::currentClock()), so a stepped wall clock neither stalls nor hurries
// idle work, and tests drive it with a ManualClock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "map2/client/ClientLog.h"
#include "vantor-common/msg/MessageSink.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/WakeupEvent.h"
#include "vantor-common/qvl-basic/time/Clock.h"

template <class T>
class MessageHandler : public MessageSink<T> {
 public:
  static constexpr int64_t kIdlePeriod = 3'000'000;  // microseconds

  explicit MessageHandler(const std::string& handlerName) : name(handlerName) {}
  // Requires a stopped handler; messages still queued are deleted unhandled.
  virtual ~MessageHandler() {
    for (T* message : queue) delete message;
  }
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Runs on the worker only, without the queue mutex: it may add to or clear
  // its own queue. Must not keep the message.
  virtual void handle(T* message) = 0;
  virtual void idle() {}

  // Takes ownership; accepted in any state (before start, after stop).
  void addMessage(T* message) override {
    if (message == nullptr) return;
    {
      qvl::ScopedLock lock(queueMutex);
      queue.push_back(message);
    }
    queueCond.notify();
  }

  // Starts the worker unless one runs; it handles what is already queued.
  void start() {
    if (onWorker()) return;  // it runs, by definition
    qvl::ScopedLock control(controlMutex);
    if (worker.joinable()) return;
    {
      qvl::ScopedLock lock(queueMutex);
      stopRequested = false;
    }
    worker = std::thread(&MessageHandler::threadMain, this);
    thread_setname(worker.native_handle(), name.c_str());
  }

  // Returns once the worker has finished the message in hand; the rest of
  // the queue stays for a later start. From the worker itself it would
  // wait for its own end, so there it does nothing.
  void stop() {
    if (onWorker()) {
      QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "MessageHandler: stop called from its own thread")
          .add("handler", name);
      return;
    }
    qvl::ScopedLock control(controlMutex);
    if (!worker.joinable()) return;
    {
      qvl::ScopedLock lock(queueMutex);
      stopRequested = true;
    }
    queueCond.notify();
    worker.join();
    worker = std::thread();
  }

  // Deletes the queued messages; the one in hand is left to the worker.
  void clear() {
    qvl::ScopedLock lock(queueMutex);
    for (T* message : queue) delete message;
    queue.clear();
  }

  const std::string& getName() const { return name; }

 protected:
  bool isStopRequested() const { return stopRequested.load(); }

  void threadMain() {
    workerId = std::this_thread::get_id();
    thread_setname(name.c_str());
    bool idleDue = true;  // once right after start
    int64_t lastIdle = now();
    while (!stopRequested) {
      if (idleDue || now() - lastIdle > kIdlePeriod) {
        runIdle();
        lastIdle = now();
      }
      qvl::ScopedLock lock(queueMutex);
      while (!queue.empty() && !stopRequested) {
        T* const message = queue.front();
        current = message;
        queue.pop_front();
        lock.unlock();
        runHandle(message);
        lock.lock();
        delete message;
      }
      current = nullptr;
      if (!stopRequested) {
        // Wake-ups for messages already handled would end the wait at once
        // and run idle under steady traffic; later ones must stay.
        queueCond.drain();
        lock.unlock();
        queueCond.waitUntil(now() + kIdlePeriod);
        lock.lock();
      }
      idleDue = queue.empty();
    }
    workerId = std::thread::id();
  }

  const std::string name;
  std::atomic<bool> stopRequested{false};
  WakeupEvent queueCond;
  // A subclass may append to queue under it; from idle no wake-up is needed.
  qvl::Mutex queueMutex;
  std::list<T*> queue GUARDED_BY(queueMutex);
  // The message in hand: null, or alive until handle returns.
  T* current GUARDED_BY(queueMutex) = nullptr;

 private:
  static int64_t now() { return qvl::currentClock().monotonicTicks(); }
  bool onWorker() const { return workerId.load() == std::this_thread::get_id(); }

  // A throw out of handle or idle would end the worker and the process.
  void runHandle(T* message) {
    try {
      handle(message);
    } catch (const std::exception& e) {
      logFailure("handle", e.what());
    } catch (...) {
      logFailure("handle", "unknown exception");
    }
  }
  void runIdle() {
    try {
      idle();
    } catch (const std::exception& e) {
      logFailure("idle", e.what());
    } catch (...) {
      logFailure("idle", "unknown exception");
    }
  }
  void logFailure(const char* operation, const char* what) {
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_ERROR, "MessageHandler: exception caught")
        .add("handler", name)
        .add("operation", operation)
        .add("error", what);
  }

  // Serialises start and stop, so a start never overlaps the join of a stop.
  qvl::Mutex controlMutex;
  std::thread worker GUARDED_BY(controlMutex);
  std::atomic<std::thread::id> workerId{};
};
