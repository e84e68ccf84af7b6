// A base-library header that includes a daemon header through the
// src/include root: the check must find it there and refuse it.
#pragma once

#include "hip/hip_funcs.h"
