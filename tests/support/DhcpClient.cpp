/*
 * Runs udhcpc with a generated hook script that writes the lease's fields to a file on the "bound"
 * event; lease() clears that file, runs the client and reads it back.
 */
#include "DhcpClient.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "Background.h"

namespace velomar::test {

DhcpClient::DhcpClient(const TestNetns& ns) : ns_(ns) {
  script_ =
      dir_.write("script",
                 "#!/bin/sh\n[ \"$1\" = bound ] && echo \"ip=$ip subnet=$subnet router=$router dns=$dns "
                 "domain=$domain serverid=$serverid lease=$lease\" > " +
                     dir_.file("lease") + "\nexit 0\n");
  ::chmod(script_.c_str(), 0755);
}

std::string DhcpClient::lease(const std::string& ifname) const {
  // What an earlier attempt was offered is no answer to this one.
  std::filesystem::remove(dir_.file("lease"));
  // -n gives up without a lease and -q exits after getting one, so the call returns either way.
  ns_.exec({"udhcpc", "-i", ifname, "-n", "-q", "-f", "-t", "6", "-T", "1", "-s", script_},
           {.timeout = std::chrono::seconds(30)});
  return readFile(dir_.file("lease"));
}

}  // namespace velomar::test
