// The calling thread's process agent. A thread-local word of this library:
// it exists for every thread from the library's load on, so binding can
// never fail for want of a slot.
#include "kom_errors.h"
#include "node_agent.h"
#include "process_agent.h"

namespace {
thread_local ProcessAgent* threadProcess = nullptr;
} // namespace

ProcessAgent* kernelThreadProcess() {
    return threadProcess;
}

void bindKernelThreadProcess(ProcessAgent* agent) {
    threadProcess = agent;
}

int checkProcessAgent(ProcessAgent* agent, ProcessAgent*& out) {
    if (!agent || !nodeAgent().isRegistered(agent)) return KOM_ERR_INVALID_HANDLE;
    out = agent;
    return 0;
}
