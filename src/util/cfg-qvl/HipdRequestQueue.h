// The hipd request queue: the JSON requests through which the plug-in asks
// the protocol thread to act on associations. Plug-in threads add, only the
// protocol thread takes.
#pragma once

#include <memory>

#include "util/cfg-qvl/LocklessQueue.h"

class JsonHash;

using HipdRequestQueue = LocklessQueue<std::unique_ptr<JsonHash>, 256>;

// The process's queue: made with the plug-in, never freed.
HipdRequestQueue* hipcfg_getHipdRequestQueue();
