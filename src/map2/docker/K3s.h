// Commands of the k3s installation, run as argument vectors: the names and
// ids put into them are checked first, as Kubernetes and the runtime make
// them, so nothing outside can steer the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace k3s {

inline constexpr const char* kProgram = "/usr/local/bin/k3s";
inline constexpr const char* kNamespace = "duskbell";

// A DNS label: at most 63 lower-case letters, digits and "-", starting and
// ending with a letter or digit (service and namespace names).
bool isLabelName(std::string_view name);
// Labels joined by ".", at most 253 characters (pod names).
bool isSubdomainName(std::string_view name);
// A container or sandbox id: hexadecimal digits only.
bool isHexId(std::string_view id);

// Runs k3s with the arguments; its standard output, trimmed, goes to `out`.
// False when it could not be started. `line` is the command as logged.
bool run(const std::vector<std::string>& args, std::string& out, std::string& line);

// The arguments that list this node's pods in the product's namespace.
std::vector<std::string> listPodsArgs(const std::string& hostName);

// The network namespace of a pod's process, as "/proc/<pid>/ns/net", found
// through crictl: the pod's sandbox, its last container, that container's
// process. False, logged, when a step fails or a name or id is refused.
bool podNetns(const std::string& podName, const std::string& podNamespace, std::string& path);

// The steps of podNetns on the outputs of crictl, for its callers and the
// fuzzer: the first non-empty sandbox id of "crictl pods", the last
// container id of "crictl ps", the process id of "crictl inspect" (false
// when the output is not one whole decimal number).
bool firstPodId(const std::string& out, std::string& id);
bool lastContainerId(const std::string& out, std::string& id);
bool inspectPid(const std::string& out, long long& pid);

}  // namespace k3s
