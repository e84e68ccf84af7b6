// The one check of interface names that every path and rule line built from
// a name goes through: the kernel's limit of 15 bytes, and nothing that could
// leave a "/sys/class/net/" folder or split a rule line.
#pragma once

#include <string>

// 1 to 15 bytes; no '/', white space or control characters; not "." or "..".
bool isValidInterfaceName(const std::string& name);
