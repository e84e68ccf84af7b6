// The hipd request queue: the JSON requests through which the plug-in asks
// the protocol thread to act on associations. Plug-in threads add, only the
// protocol thread takes.
#pragma once

#include <memory>

#include "util/cfg-qvl/LocklessQueue.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"  // JsonHash whole: the queue destroys what it holds

using HipdRequestQueue = LocklessQueue<std::unique_ptr<JsonHash>, 256>;

// The process's queue: the plug-in's, which lives as long as the process.
HipdRequestQueue* hipcfg_getHipdRequestQueue();
