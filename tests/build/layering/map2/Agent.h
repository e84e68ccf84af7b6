// The agent including a lower layer and, by a bare name, its own folder:
// both are fine.
#pragma once

#include "Helper.h"
#include "vantor-common/overlay/Model.h"
