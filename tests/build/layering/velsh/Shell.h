// The shell including the agent, below it: fine.
#pragma once

#include "map2/Agent.h"
