// The daemon including the shell, listed as an exception: not reported.
#include "velsh/Shell.h"
