// The start-up's look at the settings an operator writes by hand: a key no
// part of the device reads, a level name that is none, and secret files
// that others may read are taken without complaint by their readers, so
// each is named here once per start.
#pragma once

#include <cstddef>

// The unknown keys of a settings file named one by one at start; the rest
// are counted in one line.
constexpr size_t kUnknownKeysNamed = 10;

// Warns about "vantor.conf" and the identity files of the current profile.
void hip_warn_settings();
