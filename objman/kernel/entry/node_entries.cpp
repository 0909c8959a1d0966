// The node's entries: start and end, node-wide services and the termination
// call-backs. Most need no process; those that act for one use the frame.
#include <string>

#include "entry/entry_texts.h"
#include "entry/kernel_frame.h"
#include "kom.h"
#include "kom_params.h"
#include "kos_config.h"
#include "node_agent.h"
#include "shared_settings.h"

using namespace kom_entry;

namespace {

struct NodeKind {
    const char* name;
    const char* serverType;
    bool readOnly;
};

constexpr NodeKind NodeKinds[] = {
    {"MultiUser", "remoteServer", false},
    {"SingleUser", "localServer", false},
    {"ReadOnlyUser", "localServer", true},
};

const NodeKind* findNodeKind(const std::string& name) {
    for (const NodeKind& kind : NodeKinds)
        if (textsEqualIgnoringCase(name, kind.name)) return &kind;
    return nullptr;
}

int initializeNode(const DskParam* databasePath, const DskParam* nodeKindCell,
                   const DskParam* iniFileName, bool systemFiles) {
    NodeAgent& node = nodeAgent();
    if (node.isInitialized()) return 0;
    std::string kindName, path, ini;
    if (int rc = cellText(nodeKindCell, kindName)) return rc;
    if (int rc = cellText(databasePath, path)) return rc;
    if (iniFileName)
        if (int rc = cellText(iniFileName, ini)) return rc;
    const NodeKind* kind = findNodeKind(kindName);
    if (!kind) return KOM_ERR_INVALID_REQUEST;
    if (path.size() > KOM_MAX_PATH) return KOM_ERR_INITIALIZE;
    if (!ini.empty()) setIniFileName(ini.c_str(), false);
    setServerType(kind->serverType);
    setDbPath(path.c_str());
    return node.initializeNode(kind->serverType, path.c_str(), systemFiles, kind->readOnly);
}

// The name of a cell that may be absent: null when it is.
int optionalName(const DskParam* cell, std::string& text, const char*& name) {
    name = nullptr;
    if (!cell) return 0;
    if (int rc = cellText(cell, text)) return rc;
    name = text.c_str();
    return 0;
}

int causeEvent(const char* entry, const DskObjectId* target, uint32_t eventType, bool immediate,
               DskParam* userInfo, const DskObjectId* causer, uint32_t kind, uint32_t line) {
    return guarded(entry, [&]() -> int {
        NodeAgent& node = nodeAgent();
        if (node.isTerminating()) {
            komLog("komCauseEvent ignored, node termination in progress");
            return 0;
        }
        if (!registeredThreadProcess())
            return node.causeEvent(target, eventType, immediate, userInfo, causer, kind, line);
        return processCall(entry, KomApi::CauseEvent, target, [&](ProcessAgent& agent) {
            return agent.causeEvent(target, eventType, immediate, userInfo, causer, kind, line);
        });
    });
}

// Node-wide: on the node's own list for a thread without a process or with
// a local one, else on the list of the client node whose process the
// thread serves. Otherwise on the process.
int terminationCallBack(const char* entry, KomTerminationCallBack callBack, void* value,
                        bool nodeWide, bool add) {
    return guarded(entry, [&]() -> int {
        if (nodeWide) {
            NodeAgent& node = nodeAgent();
            ProcessAgent* agent = registeredThreadProcess();
            if (!agent || agent->isLocal())
                return add ? node.registerTerminationCallBack(callBack, value)
                           : node.deregisterTerminationCallBack(callBack, value);
            return add ? node.registerNodeRecordTerminationCallBack(*agent, callBack, value)
                       : node.deregisterNodeRecordTerminationCallBack(*agent, callBack, value);
        }
        return processCall(entry, KomApi::Kernel, nullptr, [&](ProcessAgent& agent) {
            return add ? agent.registerTerminationCallBack(callBack, value)
                       : agent.deregisterTerminationCallBack(callBack, value);
        });
    });
}

} // namespace

KOS_EXTERN_C int komInitialize(DskHandle*, const DskParam* databasePath, const DskParam* nodeKind,
                               const DskParam* iniFileName) {
    return guarded(__func__,
                   [&] { return initializeNode(databasePath, nodeKind, iniFileName, false); });
}

KOS_EXTERN_C int komInitializeSystemFiles(DskHandle*, const DskParam* databasePath,
                                          const DskParam* nodeKind, const DskParam* iniFileName) {
    return guarded(__func__,
                   [&] { return initializeNode(databasePath, nodeKind, iniFileName, true); });
}

KOS_EXTERN_C int komFinalize(DskHandle*) {
    return guarded(__func__, [] { return nodeAgent().finalizeNode(); });
}

KOS_EXTERN_C int komSetSystemNode(const DskHandle*, bool systemNode) {
    return guarded(
        __func__, [&] { return nodeAgent().setSystemNode(registeredThreadProcess(), systemNode); });
}

KOS_EXTERN_C bool komIsSystemStation(const char* logFormat) {
    return guarded(__func__, [&] { return nodeAgent().isSystemStation(logFormat) ? 1 : 0; }) == 1;
}

KOS_EXTERN_C int komWriteDefinesFile(const DskParam* fileName) {
    return guarded(__func__, [&]() -> int {
        std::string name;
        if (int rc = cellText(fileName, name)) return rc;
        return writeRootSchemaDefines(name.c_str());
    });
}

KOS_EXTERN_C int komDump(const DskParam* fileName, int32_t destination, int32_t detail) {
    return guarded(__func__, [&]() -> int {
        std::string text;
        const char* name = nullptr;
        if (int rc = optionalName(fileName, text, name)) return rc;
        return nodeAgent().dump(name, destination, detail);
    });
}

KOS_EXTERN_C int komDumpNoParam() {
    return guarded(__func__, [] { return nodeAgent().dump(nullptr, 0, 0); });
}

KOS_EXTERN_C int komRegisterTerminationCallBack(const DskHandle*, KomTerminationCallBack callBack,
                                                void* value, bool nodeWide, uint32_t) {
    return terminationCallBack(__func__, callBack, value, nodeWide, true);
}

KOS_EXTERN_C int komDeregisterTerminationCallBack(const DskHandle*, KomTerminationCallBack callBack,
                                                  void* value, bool nodeWide, uint32_t) {
    return terminationCallBack(__func__, callBack, value, nodeWide, false);
}

KOS_EXTERN_C int komGetSDSInfo(const DskHandle*, int32_t* role, int32_t* subrole,
                               DskParam* booleanCell) {
    return guarded(__func__, [&] { return nodeAgent().getSdsInfo(role, subrole, booleanCell); });
}

KOS_EXTERN_C int komMgmtRequest(const DskHandle*, const DskObjectId* targetNode, uint32_t group,
                                uint32_t number, uint32_t priority, uint32_t responseType,
                                DskParam* input, DskParam* output) {
    return guarded(__func__, [&]() -> int {
        ProcessAgent* agent = registeredThreadProcess();
        if (!agent) return KOM_ERR_NOT_SIGNED_ON;
        return nodeAgent().sendMgmtRequest(agent, targetNode, group, number, priority, responseType,
                                           input, output);
    });
}

KOS_EXTERN_C int komGetProcessThreadId(const DskHandle* process, uint32_t* threadId) {
    return guarded(__func__, [&] { return nodeAgent().getProcessThreadId(process, threadId); });
}

KOS_EXTERN_C int komAsyncSignOffUser(const DskObjectId* processOid) {
    return guarded(__func__, [&] { return nodeAgent().asyncSignOffUser(processOid); });
}

KOS_EXTERN_C int komCauseEvent(const DskHandle*, const DskObjectId* target, uint32_t eventType,
                               bool immediate, DskParam* userInfo, const DskObjectId* causer,
                               uint32_t line) {
    return causeEvent(__func__, target, eventType, immediate, userInfo, causer, 1, line);
}

KOS_EXTERN_C int komCauseSDSEvent(const DskHandle*, const DskObjectId* target, uint32_t eventType,
                                  bool immediate, DskParam* userInfo, const DskObjectId* causer,
                                  uint32_t line) {
    return causeEvent(__func__, target, eventType, immediate, userInfo, causer, 2, line);
}

KOS_EXTERN_C int komCauseSDEEvent(const DskHandle*, const DskObjectId* target, uint32_t eventType,
                                  bool immediate, DskParam* userInfo, const DskObjectId* causer,
                                  uint32_t line) {
    return causeEvent(__func__, target, eventType, immediate, userInfo, causer, 5, line);
}
