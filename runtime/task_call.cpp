// Argument records of queued calls.
#include "runtime/task_call.h"

CCallArg::~CCallArg() = default;

int tagCallTaskArg::Run(void* pTarget, CRefCount* pArg) {
    return pArg ? static_cast<tagCallTaskArg*>(pArg)->Invoke(pTarget) : 9;
}
