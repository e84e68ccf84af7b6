#include "registry.h"

// Referenced by nothing: only its static initialiser makes it known.
static ProbeRegistration registration("probe_unit");
