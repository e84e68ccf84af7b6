// A data-plane header that includes a daemon header below it, through the
// src/include root: fine.
#pragma once

#include "hip/hip_funcs.h"
