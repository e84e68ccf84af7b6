// The daemon including the shell: refused.
#include "velsh/Shell.h"
