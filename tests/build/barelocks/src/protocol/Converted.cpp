#include "vantor-common/qvl-basic/core/Mutex.h"

// Listed, but converted already: the list must drop it.
qvl::Mutex converted;
