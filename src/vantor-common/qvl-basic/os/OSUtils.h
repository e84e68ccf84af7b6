// Small operating-system services the rest of the system calls instead of
// the system interfaces directly. All members are static.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <string>

class OSUtils {
 public:
  // Argument: what to wait for. Result: what is ready, or kPollTimeout; 0
  // after a failed wait or when no try was allowed.
  using PollState = int;
  static constexpr PollState kPollRead = 1;
  static constexpr PollState kPollWrite = 2;
  static constexpr PollState kPollTimeout = 4;

  struct NicInfo {
    std::string hwaddr;
    int32_t mtu = 0;
  };

  // Address text.
  static bool ptonAgnostic(const std::string& text, sockaddr* out);
  static std::string ntopAgnostic(const sockaddr_in* addr);
  static std::string MACAddrToString(const unsigned char* bytes);
  static bool getNicInfo(const std::string& ifname, NicInfo& info);

  // Sockets, time and text.
  static int closesocket(int fd);
  static int setSocketNonblocking(int fd);
  // Waits up to one second per try (fd -1: a plain wait), checking shutdown
  // before each.
  static PollState pollSocketIO(int fd, PollState what, int tries, bool (*shutdown)());
  static int getLastError();
  static unsigned ifNameToIndex(const std::string& name);
  static unsigned qvlSleep(unsigned seconds);
  static int qvluSleep(unsigned microseconds);
  static struct tm* qvlGmtime_r(const time_t* t, struct tm* out);
  static const char* lineSeparator();
  static char pathSeparator();

  // Process control and other services.
  // Ends the process with status 0, leaving the restart to the service manager.
  [[noreturn]] static void restartDaemon();
  [[noreturn]] static void emergencyRestartDaemon();
  [[noreturn]] static void reboot(const std::string& reason);
  static bool setRunningAsService(bool flag);
  static bool isRunningAsService();
  static long lastRebootTime();
  static uint32_t getSeedValue();
  static std::string makeTempFile(const std::string& name);
  static bool privateKeyFilePostProcess(const std::string& path);
};

extern "C" int setRunningAsService(int flag);
