#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

// Referenced by nothing: only its static initialiser binds the method.
static JsonRpcDispatcher::Binding __jsonRpcStaticBinding_build_probe("build_probe", [](JsonRpcMessage*) {});
