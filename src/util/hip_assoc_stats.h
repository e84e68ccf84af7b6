// Changing an association's statistics row.
#pragma once

#include <functional>

#include "hip/hip_assoc.h"

// Statistics queries read the association's row from other threads: the row
// changes through a copy written back word by word, never field by field.
// Nothing happens for an association without a row.
void edit_hip_assoc_stats(_hip_assoc* association, const std::function<void(hip_assoc_stats&)>& change);
