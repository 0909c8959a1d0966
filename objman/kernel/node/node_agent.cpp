// The base bodies of the node agent: nothing initialised, nothing
// registered, every operation 1068 until an agent implements it; and the
// installed agent.
#include <atomic>

#include "dsk_mem_schema.h"
#include "kom_errors.h"
#include "kom_log.h"
#include "node_agent.h"

NodeAgent::~NodeAgent() = default;

CacheSettings NodeAgent::getCacheSettings() const {
    return CacheSettings{};
}

void NodeAgent::writeNodeDump(KomLog& log) {
    log.log("node status=%u", unsigned(getNodeStatus()));
}

bool NodeAgent::isInitialized() const {
    return false;
}

uint32_t NodeAgent::getNodeStatus() const {
    return Starting;
}

bool NodeAgent::isRegistered(const ProcessAgent*) const {
    return false;
}

int NodeAgent::initializeNode(const char*, const char*, bool, bool) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::finalizeNode() {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::setSystemNode(ProcessAgent*, bool) {
    return KOM_ERR_NOT_SUPPORTED;
}

bool NodeAgent::isSystemStation(const char*) {
    return false;
}

int NodeAgent::writeDefinesFile(const char* fileName) {
    return writeRootSchemaDefines(fileName);
}

int writeRootSchemaDefines(const char* fileName) {
    DskMemSchema* schema = nullptr;
    if (int rc = DskMemSchema::loadBootstrapSchema(schema, "6.1.4")) return rc;
    const int rc = schema->writeDefinesFile(fileName);
    releaseKomObj(schema);
    return rc;
}

int NodeAgent::dump(const char*, int32_t, int32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::signOn(const DskHandle*, const char*, const char*, const char*, const char*, int16_t,
                      int16_t, ProcessAgent*&) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::signOffLocalUser(ProcessAgent&) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::asyncSignOffUser(const DskObjectId*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::getProcessThreadId(const DskHandle*, uint32_t*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::causeEvent(const DskObjectId*, uint32_t, bool, DskParam*, const DskObjectId*,
                          uint32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::registerTerminationCallBack(KomTerminationCallBack, void*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::deregisterTerminationCallBack(KomTerminationCallBack, void*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::registerNodeRecordTerminationCallBack(ProcessAgent&, KomTerminationCallBack, void*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::deregisterNodeRecordTerminationCallBack(ProcessAgent&, KomTerminationCallBack,
                                                       void*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::getSdsInfo(int32_t*, int32_t*, DskParam*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int NodeAgent::sendMgmtRequest(ProcessAgent*, const DskObjectId*, uint32_t, uint32_t, uint32_t,
                               uint32_t, DskParam*, DskParam*) {
    return KOM_ERR_NOT_SUPPORTED;
}

namespace {

NodeAgent& builtInAgent() {
    // Never destroyed: entries may run while the process exits.
    static NodeAgent* agent = new NodeAgent();
    return *agent;
}

std::atomic<NodeAgent*> installedAgent{nullptr};

} // namespace

NodeAgent& nodeAgent() {
    NodeAgent* agent = installedAgent.load(std::memory_order_acquire);
    return agent ? *agent : builtInAgent();
}

NodeAgent* installNodeAgent(NodeAgent* agent) {
    return installedAgent.exchange(agent, std::memory_order_acq_rel);
}
