// The least a user-mode tunnel can do: one thread moves frames between a TAP
// device and a UDP socket (TAP read -> UDP send, UDP receive -> TAP write),
// with no crypto, no policy and no queue between threads. The overlay
// benchmark runs it in the same namespaces as the daemon to show what this
// machine charges any user-mode tunnel. Never part of the product.
//
//   tap_udp_forward <tap netns path> <tap name> <local ip> <port> <peer ip>
//
// The TAP device is made in the given network namespace (where the bridge
// is), the UDP socket in the namespace the program was started in. Runs
// until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

int fail(const char* what) {
  std::fprintf(stderr, "tap_udp_forward: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Opens the TAP device inside `netns`, then returns to our own namespace:
// the descriptor stays tied to the device wherever the thread is.
int open_tap(const char* netns, const char* name) {
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(netns, O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) return -1;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  const int err = errno;
  if (setns(self, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  close(self);
  close(target);
  errno = err;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <tap netns path> <tap name> <local ip> <port> <peer ip>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[4]);
  sockaddr_in local{}, peer{};
  local.sin_family = peer.sin_family = AF_INET;
  local.sin_port = peer.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, argv[3], &local.sin_addr) != 1 || inet_pton(AF_INET, argv[5], &peer.sin_addr) != 1) {
    std::fprintf(stderr, "tap_udp_forward: bad address\n");
    return 2;
  }
  const int tap = open_tap(argv[1], argv[2]);
  if (tap < 0) return fail("TAP device");
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp < 0) return fail("socket");
  if (bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  if (connect(udp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return fail("connect");

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  static char buf[65536];
  pollfd fds[2] = {{tap, POLLIN, 0}, {udp, POLLIN, 0}};
  while (g_stop == 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    // One frame each way per wake-up: a ping's frame costs exactly one read
    // and one write, and the next poll finds anything left.
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = read(tap, buf, sizeof buf);
      if (n > 0) (void)send(udp, buf, static_cast<size_t>(n), 0);
    }
    // A pending ICMP error (the peer's forwarder not up yet) is cleared by
    // the receive, or poll would report it forever.
    if ((fds[1].revents & (POLLIN | POLLERR)) != 0) {
      const ssize_t n = recv(udp, buf, sizeof buf, 0);
      if (n > 0) (void)write(tap, buf, static_cast<size_t>(n));
    }
  }
  close(udp);
  close(tap);
  return 0;
}
