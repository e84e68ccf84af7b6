/*
 * Accepts an activity report and discards it, so callers need no check.
 */
#include "map2/client/ConnectionActivity.h"

namespace M2ConnectionActivity {
void externalizeActivity(int, const std::string&) {}
}  // namespace M2ConnectionActivity
