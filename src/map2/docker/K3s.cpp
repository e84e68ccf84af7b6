/*
 * Finds the network namespace path of a pod by chaining three crictl commands through the k3s
 * binary: pod name to sandbox id, sandbox id to container id, container id to process id. podNetns
 * drives the chain, and after each command a small parser picks one value out of the output. The
 * character checks stand between the steps, so a name or id is tested before it becomes part of
 * the next command. Nothing is kept between calls; results travel through reference parameters.
 */
#include "map2/docker/K3s.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "map2/docker/DockerAPI.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace k3s {

namespace {
// Plain ASCII ranges, so the result does not depend on the locale, and a negative char is simply
// refused.
bool lowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

bool isLabelName(std::string_view name) {
  // The empty test must come first: front() and back() below are undefined on an empty view.
  if (name.empty() || name.size() > 63) return false;
  if (!lowerAlnum(name.front()) || !lowerAlnum(name.back())) return false;
  for (char c : name)
    if (!lowerAlnum(c) && c != '-') return false;
  return true;
}

bool isSubdomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // Without a further dot the count is npos and substr takes the rest. For "web-0.a" the labels
    // are "web-0" (0 to 4) and "a" (from 6). An empty label, as in "a..b" or after the final dot
    // of "a.", is refused by isLabelName.
    if (!isLabelName(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isHexId(std::string_view id) {
  // Refusing the empty id matters to podNetns: firstPodId can succeed and still leave the id
  // empty.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool run(const std::vector<std::string>& args, std::string& out, std::string& line) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  line.clear();
  // Joined with single spaces and without quoting, so an argument that contains a space cannot be
  // told from two; the text is for the log, while argv is what gets run.
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return DeviceUtils::runArgsOutput(argv, out, true);
}

}  // namespace k3s

namespace k3s {

std::vector<std::string> listPodsArgs(const std::string& hostName) {
  return {"kubectl",
          "get",
          "pods",
          "-n",
          kNamespace,
          "-o",
          "json",
          "--request-timeout=15s",
          "--field-selector=spec.nodeName=" + hostName};
}

// True means that an "items" array was found, not that an id was: an empty array, or items without
// an id, give true with `id` empty.
bool firstPodId(const std::string& out, std::string& id) {
  id.clear();
  JsonHash parsed;
  JsonUtil::parse(out, parsed);
  const JsonArray* items = parsed.getArrayValue("items");
  if (items == nullptr) return false;
  // Null entries and empty ids are passed over; the loop ends at the first id that is not empty.
  for (unsigned i = 0; i < items->size() && id.empty(); ++i)
    if (const JsonNode* item = (*items)[i]) id = item->getStringValue("id");
  return true;
}

bool lastContainerId(const std::string& out, std::string& id) {
  id.clear();
  JsonHash parsed;
  JsonUtil::parse(out, parsed);
  const JsonArray* containers = parsed.getArrayValue("containers");
  if (containers == nullptr) return false;
  // The size test keeps size() - 1 from wrapping round on an empty array. Only the last entry is
  // looked at; if it is null, `id` stays empty and earlier containers are not tried.
  if (containers->size() > 0)
    if (const JsonNode* last = (*containers)[static_cast<unsigned>(containers->size() - 1)])
      id = last->getStringValue("id");
  return true;
}

bool inspectPid(const std::string& out, long long& pid) {
  std::string text = out;
  string_trim(text);
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // strtoll returns LLONG_MIN or LLONG_MAX when the number overflows, so both are refused below.
  // "4217" leaves `end` at offset 4, the full size, and passes; "42x" stops at 2 of 3 and fails.
  pid = std::strtoll(text.c_str(), &end, 10);
  // The whole text, embedded NULs included, must be the number.
  return end == text.c_str() + text.size() && end != text.c_str() && pid != LLONG_MIN && pid != LLONG_MAX;
}

bool podNetns(const std::string& podName, const std::string& podNamespace, std::string& path) {
  // Checked before anything runs, since both strings go into the crictl command line.
  if (!isSubdomainName(podName) || !isLabelName(podNamespace)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPodNetns: refused pod name or namespace")
        .add("pod_name", podName)
        .add("pod_namespace", podNamespace);
    return false;
  }
  std::string out;
  std::string line;
  // The name filter is a regular expression; without the anchors "web" would also select "web-1".
  if (!run({"crictl", "pods", "--name", "^" + podName + "$", "--namespace", podNamespace, "-o", "json"}, out,
           line)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPodNetns: error running crictl")
        .add("cmd", line);
    return false;
  }
  std::string podId;
  if (!firstPodId(out, podId)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPodNetns: error parsing crictl result JSON")
        .add("crictl_pods_out", out);
    return false;
  }
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "getPodNetns found pod_id for pod")
      .add("pod_id", podId)
      .add("pod_name", podName)
      .add("pod_namespace", podNamespace);
  // Also catches the empty id of a pod that crictl did not list.
  if (!isHexId(podId)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "getPodNetns: refused pod id").add("pod_id", podId);
    return false;
  }
  // Empties the buffer, so the pod list cannot be taken for the output of the next command.
  out.clear();
  if (!run({"crictl", "ps", "--pod", podId, "-o", "json"}, out, line)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPodNetns: error running crictl")
        .add("cmd", line);
    return false;
  }
  std::string containerId;
  if (!lastContainerId(out, containerId)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPodNetns: error parsing crictl result JSON")
        .add("crictl_ps_out", out);
    return false;
  }
  // A pod without containers parses well but gives no id; it gets its own log entry, apart from
  // the malformed id refused further down.
  if (containerId.empty()) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "getPodNetns: no container ID found in crictl result JSON")
        .add("len", out.size())
        .add("crictl_ps_out", out);
    return false;
  }
  QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "getPodNetns found container ID for pod")
      .add("container_id", containerId)
      .add("pod_id", podId)
      .add("pod_name", podName)
      .add("pod_namespace", podNamespace);
  if (!isHexId(containerId)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "getPodNetns: refused container id")
        .add("container_id", containerId);
    return false;
  }
  out.clear();
  // The template reduces the output to the bare process id, which is the form inspectPid expects.
  if (!run({"crictl", "inspect", "--output", "go-template", "--template", "{{.info.pid}}", containerId}, out,
           line)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "getPodNetns: error running crictl inspect")
        .add("cmd", line);
    return false;
  }
  long long pid = 0;
  if (!inspectPid(out, pid)) {
    QVL_LOG(docker_detail::logsrc(), QVL_LOGLEVEL_WARN, "getPodNetns: error parsing crictl inspect result")
        .add("crictl_inspect_out", out);
    return false;
  }
  // The only write to `path`: on every failure above the caller's string keeps its old value.
  // Process 4217 gives "/proc/4217/ns/net".
  path = "/proc/" + std::to_string(pid) + "/ns/net";
  return true;
}

}  // namespace k3s
