// A base-library header that includes from a later folder: the layering check
// must refuse it.
#pragma once

#include "vantor-common/qvl-basic/rpc/JsonRpc.h"
