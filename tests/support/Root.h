// Tests that need root, namespaces or TAP devices skip where they cannot run
// (a developer's unprivileged shell); CI runs as root, so there they always run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define VELOMAR_REQUIRE_ROOT()                                          \
  do {                                                                  \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (CI runs as root)"; \
  } while (0)
