// A common model that includes the agent: refused.
#pragma once

#include "map2/Agent.h"
