// The base bodies of the server agent that the object caches call.
#include "server_agent.h"

ServerAgent::~ServerAgent() = default;

int ServerAgent::removeTransactionLocks(ProcessAgent*, uint8_t) {
    return 0;
}

int ServerAgent::sendUpdatedSharedTransientOverflowObjects(ProcessAgent*) {
    return 0;
}
