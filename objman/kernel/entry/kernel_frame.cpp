#include "entry/kernel_frame.h"

#include "node_agent.h"

namespace kom_entry {

ProcessAgent* registeredThreadProcess() {
    ProcessAgent* agent = kernelThreadProcess();
    return agent && nodeAgent().isRegistered(agent) ? agent : nullptr;
}

int finishCall(ProcessAgent& agent, int result) {
    if (agent.getCallLevels() != 0) return result;
    if (result == KOM_ERR_DEFERRED) {
        int deferred = agent.getDeferredError();
        return deferred ? deferred : result;
    }
    agent.resetExceptionState();
    return result;
}

} // namespace kom_entry
