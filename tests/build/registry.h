/*
 * Lets a static object's constructor add its name to one shared list.
 */
#pragma once

#include <string>
#include <vector>

std::vector<std::string>& probeRegistry();

struct ProbeRegistration {
  explicit ProbeRegistration(const char* name) { probeRegistry().push_back(name); }
};
