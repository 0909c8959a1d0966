// The frame every process entry runs in:
//   1. the calling thread's process agent, registered with the node (else
//      1219);
//   2. the kernel call is counted (statistics);
//   3. 1271 when the process is prohibited from the operation;
//   4. the process agent's operation, arguments unchanged;
//   5. at call level 0: a deferred result (1205) becomes the process's
//      deferred error when one is set; any other result resets the
//      process's exception state.
// No exception leaves it: the system's exception gives its error number,
// an allocation failure -100, anything else 4038 (logged with the entry).
#pragma once

#include <new>

#include "kom_errors.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "process_agent.h"

namespace kom_entry {

// The calling thread's process agent when the node has it registered, else
// null.
ProcessAgent* registeredThreadProcess();

// Step 5 of the frame.
int finishCall(ProcessAgent& agent, int result);

// Runs op at an entry's boundary: no exception leaves.
template <class Op> int guarded(const char* entry, Op&& op) noexcept {
    try {
        return op();
    } catch (const KomException& e) {
        return e.errorNumber();
    } catch (const std::bad_alloc&) {
        return KOM_ERR_NO_MEMORY;
    } catch (...) {
        komLog("%s: an exception of a foreign kind was caught", entry);
        return KOM_ERR_FOREIGN_EXCEPTION;
    }
}

// The whole frame around op(ProcessAgent&).
template <class Op>
int processCall(const char* entry, KomApi api, const DskObjectId* oid, Op&& op) noexcept {
    return guarded(entry, [&]() -> int {
        ProcessAgent* agent = registeredThreadProcess();
        if (!agent) return KOM_ERR_NOT_SIGNED_ON;
        agent->countKernelCall();
        if (agent->isProhibited(api, oid)) return KOM_ERR_PROHIBITED;
        return finishCall(*agent, op(*agent));
    });
}

// An entry's answer into the caller's place, when the call succeeded and
// the caller gave one.
template <class T> int storeOnSuccess(int result, T* place, const T& answer) {
    if (result == 0 && place) *place = answer;
    return result;
}

} // namespace kom_entry

// An entry on the frame: KOM_PROCESS_CALL(api, oid, agent.operation(...)).
#define KOM_PROCESS_CALL(api, oid, call)                                                           \
    kom_entry::processCall(__func__, KomApi::api, oid,                                             \
                           [&](ProcessAgent& agent) -> int { return agent.call; })
