// A bound datagram socket with a receive loop that hands each datagram to a
// handler and calls idle work once a second on the process clock. Handlers
// run on the loop's thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/UdpBase.h"
#include "vantor-common/qvl-basic/threads/WakeupEvent.h"

class UdpServer : public UdpBase {
 public:
  using DataHandler = std::function<void(const char*, unsigned int, const SockAddr&)>;
  using IdleHandler = std::function<void()>;

  // A failed bind leaves the descriptor -1; the loop then only idles.
  UdpServer(const SockAddr& address, unsigned int bufferSize);
  // A class overriding the handlers must call stop() in its own destructor.
  ~UdpServer() override;

  bool isRunning() EXCLUDES(lock);
  void start(const std::string& name) EXCLUDES(lock);
  // Ends the loop at once (after the handler it runs) and joins its thread.
  void stop() EXCLUDES(lock);
  void runBlocking();

  void setDataHandler(DataHandler handler) { dataHandler = std::move(handler); }
  void setIdleHandler(IdleHandler handler) { idleHandler = std::move(handler); }

 protected:
  virtual void handleData(const char* data, unsigned int length, const SockAddr& from);
  virtual void idle();

 private:
  // claimed: start() has already set the running flag for this loop.
  void receiveLoop(bool claimed);

  bool running GUARDED_BY(lock) = false;
  unsigned int bufferSize;
  DataHandler dataHandler;
  IdleHandler idleHandler;
  qvl::Mutex lock;
  std::thread thread GUARDED_BY(lock);
  std::string threadName GUARDED_BY(lock) = "udpserver";
  WakeupEvent wake;  // stop() wakes the loop's wait through it
};
