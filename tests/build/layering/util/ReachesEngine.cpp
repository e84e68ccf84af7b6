// A daemon helper that includes a daemon folder above its own: refused.
#include "dp/Engine.h"
