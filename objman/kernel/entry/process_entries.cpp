// Sign-on and sign-off, and the entries about the process itself: its
// application, state, schema, transactions and brackets.
#include <string>

#include "entry/entry_texts.h"
#include "entry/kernel_frame.h"
#include "kom.h"
#include "kos_assert.h"
#include "node_agent.h"

using namespace kom_entry;

KOS_EXTERN_C int komSignOn(const DskHandle* existing, DskHandle* processHandle,
                           DskHandle* processHandle2, const DskParam* schemaName,
                           const DskParam* applicationName, const DskParam* userCode,
                           const DskParam* password, const DskParam* accessType,
                           const DskParam* accessMode, uint32_t) {
    return guarded(__func__, [&]() -> int {
        if (registeredThreadProcess()) return KOM_ERR_ALREADY_SIGNED_ON;
        std::string schema, application, user, pass;
        int32_t type = 0, mode = 0;
        if (int rc = cellText(schemaName, schema)) return rc;
        if (int rc = cellText(applicationName, application)) return rc;
        if (userCode)
            if (int rc = cellText(userCode, user)) return rc;
        if (password)
            if (int rc = cellText(password, pass)) return rc;
        if (int rc = cellInteger(accessType, type)) return rc;
        if (int rc = cellInteger(accessMode, mode)) return rc;
        ProcessAgent* agent = nullptr;
        int rc = nodeAgent().signOn(existing, schema.c_str(), application.c_str(), user.c_str(),
                                    pass.c_str(), int16_t(type), int16_t(mode), agent);
        if (rc) return rc;
        if (!agent) return KOM_ERR_NOT_SUPPORTED;
        bindKernelThreadProcess(agent);
        DskHandleEx handle = agent->getProcessHandle();
        DskHandle made{handle.slot, handle.reference};
        if (processHandle) *processHandle = made;
        if (processHandle2) *processHandle2 = made;
        return 0;
    });
}

KOS_EXTERN_C int komSignOff(const DskHandle*, uint32_t) {
    return guarded(__func__, [&]() -> int {
        NodeAgent& node = nodeAgent();
        if (node.isTerminating()) {
            komLog("komSignOff ignored, node termination already in progress");
            return 0;
        }
        ProcessAgent* agent = registeredThreadProcess();
        if (!agent) return KOM_ERR_NOT_SIGNED_ON;
        agent->countKernelCall();
        KOS_ASSERT(agent->getCallLevels() == 0);
        uint32_t reference = agent->getProcessHandle().reference;
        int rc = node.signOffLocalUser(*agent); // deletes the agent on success
        if (rc) {
            komLog("Error %u signing off process 0x%x", unsigned(rc), unsigned(reference));
            return rc;
        }
        bindKernelThreadProcess(nullptr);
        return 0;
    });
}

KOS_EXTERN_C int komChangeAccessMode(const DskHandle*, const DskParam* accessType,
                                     const DskParam* accessMode, uint32_t line) {
    return KOM_PROCESS_CALL(ChangeAccessMode, nullptr,
                            changeAccessMode(accessType, accessMode, line));
}

KOS_EXTERN_C int komInitializeApplication(const DskHandle*, int32_t kind,
                                          const DskObjectId* applicationOrParameter,
                                          uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, applicationOrParameter,
                            initializeApplication(kind, applicationOrParameter, line));
}

KOS_EXTERN_C int komFinalizeApplication(const DskHandle*, int32_t kind, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, finalizeApplication(kind, line));
}

KOS_EXTERN_C int komTerminate(const DskHandle*, int32_t kind, uint32_t line) {
    return KOM_PROCESS_CALL(Terminate, nullptr, terminate(kind, line));
}

KOS_EXTERN_C int komIsInterrupted(const DskHandle*, bool* interrupted, uint32_t line) {
    bool answer = false;
    int rc = KOM_PROCESS_CALL(Kernel, nullptr, isInterrupted(answer, line));
    return storeOnSuccess(rc, interrupted, answer);
}

KOS_EXTERN_C int komSetSession(const DskHandle*, const DskObjectId* session, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, session, setSession(session, line));
}

KOS_EXTERN_C int komGetAppContextByPackage(const DskHandle*, DskObjectId* appContext,
                                           const DskObjectId* package, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, package, getAppContextByPackage(appContext, package, line));
}

KOS_EXTERN_C int komGetTransientAppByContext(const DskHandle*, DskObjectId* application,
                                             const DskObjectId* appContext, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, appContext,
                            getTransientAppByContext(application, appContext, line));
}

KOS_EXTERN_C int komGetExecInstances(const DskHandle*, DskObjectId* global,
                                     DskObjectId* application, DskObjectId* rootSchema,
                                     DskObjectId* schema, DskObjectId* system, DskObjectId* node,
                                     DskObjectId* process, DskObjectId* session, uint32_t line) {
    DskObjectId* const outputs[8] = {global, application, rootSchema, schema,
                                     system, node,        process,    session};
    return KOM_PROCESS_CALL(Kernel, nullptr, getExecInstances(outputs, line));
}

KOS_EXTERN_C int komGetAllExecInstances(const DskHandle*, KomExecInstanceTable* table,
                                        uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, getAllExecInstances(table, line));
}

KOS_EXTERN_C int komGetSystemStatus(const DskHandle*, int32_t* persistentTransaction,
                                    int32_t* transientTransaction, int32_t* loadState,
                                    int32_t* lockState, int32_t* exceptionState, int32_t* reserved,
                                    DskParam* methodName, uint32_t line) {
    return KOM_PROCESS_CALL(GetSystemStatus, nullptr,
                            getSystemStatus(persistentTransaction, transientTransaction, loadState,
                                            lockState, exceptionState, reserved, methodName, line));
}

KOS_EXTERN_C int komGetExecutingMethod(const DskHandle*, int32_t* runsForClient, uint32_t* state,
                                       DskParam* method, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr,
                            getExecutingMethod(runsForClient, state, method, line));
}

KOS_EXTERN_C int komGetMethodsStack(const DskHandle*, const DskObjectId* process,
                                    DskParam* descriptions, uint32_t line) {
    return KOM_PROCESS_CALL(GetMethodsStack, process, getMethodsStack(process, descriptions, line));
}

KOS_EXTERN_C int komIsReceiverOnStack(const DskHandle*, const DskObjectId* receiver, bool* onStack,
                                      uint32_t line) {
    bool answer = false;
    int rc = KOM_PROCESS_CALL(Kernel, receiver, isReceiverOnStack(receiver, answer, line));
    return storeOnSuccess(rc, onStack, answer);
}

KOS_EXTERN_C int komGetSchema(const DskHandle*, DskObjectId* schema, uint32_t line) {
    return KOM_PROCESS_CALL(GetSchema, nullptr, getSchemaOid(schema, line));
}

KOS_EXTERN_C int komSetSchema(const DskHandle*, const DskObjectId* schema, uint32_t line) {
    return KOM_PROCESS_CALL(SetSchema, schema, setSchema(schema, line));
}

KOS_EXTERN_C int komGetWorkingSchema(const DskHandle*, DskObjectId* schema, uint32_t line) {
    return KOM_PROCESS_CALL(GetSchema, nullptr, getWorkingSchema(schema, line));
}

KOS_EXTERN_C int komSetDelta(const DskHandle*, const DskObjectId* delta, uint32_t line) {
    return KOM_PROCESS_CALL(SetDelta, delta, setDelta(delta, line));
}

KOS_EXTERN_C int komGetDelta(const DskHandle*, DskObjectId* delta, uint32_t line) {
    return KOM_PROCESS_CALL(GetDelta, nullptr, getDelta(delta, line));
}

KOS_EXTERN_C int komBeginTransaction(const DskHandle*, uint8_t kind, uint32_t line) {
    return KOM_PROCESS_CALL(BeginTransaction, nullptr, beginTransaction(kind, line));
}

KOS_EXTERN_C int komEndTransaction(const DskHandle*, uint8_t kind, uint32_t line) {
    return KOM_PROCESS_CALL(EndTransaction, nullptr, endTransaction(kind, line));
}

KOS_EXTERN_C int komAbortTransaction(const DskHandle*, uint8_t kind, uint32_t line) {
    return KOM_PROCESS_CALL(AbortTransaction, nullptr, abortTransaction(kind, line));
}

KOS_EXTERN_C int komBeginLoad(const DskHandle*, uint32_t line) {
    return KOM_PROCESS_CALL(BeginLoad, nullptr, beginLoad(line));
}

KOS_EXTERN_C int komEndLoad(const DskHandle*, uint32_t line) {
    return KOM_PROCESS_CALL(EndLoad, nullptr, endLoad(line));
}

KOS_EXTERN_C int komBeginLock(const DskHandle*, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, beginLock(line));
}

KOS_EXTERN_C int komEndLock(const DskHandle*, uint32_t line) {
    return KOM_PROCESS_CALL(EndLock, nullptr, endLock(line));
}
