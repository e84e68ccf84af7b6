// The feature framework's named periodic timers and one-shot delayed
// functions, as the agent service ticks them. The framework installs its two
// runners when it starts them; until then a tick runs nothing.
#pragma once

#include <functional>

namespace ServiceTimers {

using Runner = std::function<void()>;

// Empty runners put back the idle default.
void install(Runner timers, Runner delayedFunctions);
// The timers whose interval has passed, then the delayed functions that are due.
void tick();

}  // namespace ServiceTimers
