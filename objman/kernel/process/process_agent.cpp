// The base bodies of the process agent: the frame's queries answer "nothing
// to do", every operation 1068 until an agent implements it.
#include "process_agent.h"
#include "kom_errors.h"

ProcessAgent::~ProcessAgent() {
    releaseCacheFields();
}

void ProcessAgent::countKernelCall() {}

bool ProcessAgent::isProhibited(KomApi, const DskObjectId*) {
    return false;
}

int32_t ProcessAgent::getCallLevels() const {
    return 0;
}

int ProcessAgent::getDeferredError() const {
    return 0;
}

int ProcessAgent::resetExceptionState() {
    return 0;
}

bool ProcessAgent::isLocal() const {
    return false;
}

DskHandleEx ProcessAgent::getProcessHandle() const {
    return DskHandleEx{};
}

int ProcessAgent::registerTerminationCallBack(KomTerminationCallBack, void*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::deregisterTerminationCallBack(KomTerminationCallBack, void*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::changeAccessMode(const DskParam*, const DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::initializeApplication(int32_t, const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::finalizeApplication(int32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::terminate(int32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::isInterrupted(bool&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::setSession(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getAppContextByPackage(DskObjectId*, const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getTransientAppByContext(DskObjectId*, const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getExecInstances(DskObjectId* const[8], uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getAllExecInstances(KomExecInstanceTable*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getSystemStatus(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
                                  DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getExecutingMethod(int32_t*, uint32_t*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getMethodsStack(const DskObjectId*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::isReceiverOnStack(const DskObjectId*, bool&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getSchemaOid(DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::setSchema(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getWorkingSchema(DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::setDelta(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getDelta(DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::beginTransaction(uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::endTransaction(uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::abortTransaction(uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::beginLoad(uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::endLoad(uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::beginLock(uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::endLock(uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::createObj(DskObjectId*, uint8_t, DskParam*, DskParam*, uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::deleteObject(const DskObjectId*, DskParam*, DskParam*, uint32_t,
                               const DskObjectId*, uint32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::recreateObject(const DskObjectId*, DskParam*, uint32_t, uint8_t, uint32_t,
                                 uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::cloneObject(const DskObjectId*, DskBuffer**, uint16_t, bool, bool, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::copyObject(const DskObjectId*, const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getObject(const DskObjectId*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::updateEdition(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::clearBuffers(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::flushBuffers(const DskObjectId*, const DskObjectId*, uint8_t, uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getObjectBuffer(const DskObjectId*, DskBuffer**, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::changeBufferSize(DskBuffer**, uint32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::updateBufferEdition(DskBuffer*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getObjectGroup(DskParam*, bool, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::lockObjectGroup(DskParam*, uint8_t, uint8_t, uint32_t, bool, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::unlockObjectGroup(DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getOwner(const DskObjectId*, uint32_t) {
    return 0;
}

int ProcessAgent::collectionPropertyHasInverse(const DskObjectId*, bool&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getLatestEdition(const DskObjectId*, uint32_t&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getBufferEdition(DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getProperty(const DskObjectId*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::setProperty(const DskObjectId*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getPropertyDesc(const DskObjectId*, DskParam*, void*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getBufferProperty(DskBuffer*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::setBufferProperty(DskBuffer*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::sendMessage(const DskObjectId*, DskParam*, DskParam*, DskParam*, uint32_t,
                              uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::sendMessageWithApp(const DskObjectId*, DskParam*, DskParam*, DskParam*, uint32_t,
                                     const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::callPrimMethod(uint16_t, DskParam*, DskParam*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::sendEventMsg(const DskObjectId*, DskParam*, DskParam*, DskParam*, uint32_t,
                               int32_t, uint32_t, int32_t, uint32_t, const DskObjectId*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::executeMethod(const DskObjectId*, DskParam*, DskParam*, DskParam*, DskParam*,
                                uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::executePrimMethod(uint16_t, DskParam*, DskParam*, DskParam*, DskParam*,
                                    uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::inheritMethod(const DskObjectId*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::importMethod(const DskObjectId*, DskParam*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::sendDbMsg(const DskObjectId*, DskParam*, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::loadMethodAddress(uint16_t, const char*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::sendMsgToBuffer(DskBuffer*, DskParam*, DskParam*, DskParam*, uint32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::sendMsgToBufferWithApp(DskBuffer*, DskParam*, DskParam*, DskParam*, uint32_t,
                                         const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::invokeMethodOnBuffer(DskBuffer*, const DskObjectId*, const DskObjectId*,
                                       DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::invokeMethod(const DskObjectId*, const DskObjectId*, const DskObjectId*,
                               DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getBoundMethodOid(const DskObjectId*, DskParam*, DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::beginFilterHandler(const DskObjectId*, void*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::endFilterHandler(uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::lockObject(const DskObjectId*, uint8_t, uint8_t, uint32_t, uint32_t, uint32_t*,
                             uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::unlockObject(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getLockStatus(const DskObjectId*, uint8_t&, uint8_t&, DskObjectId&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::beginNotification(DskParam*, DskParam*, const DskObjectId*, uint32_t, uint32_t,
                                    uint32_t, uint32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::endNotification(const DskObjectId*, uint32_t, DskParam*, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::causeEvent(const DskObjectId*, uint32_t, bool, DskParam*, const DskObjectId*,
                             uint32_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::createVersion(const DskObjectId*, DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::createBranchVersion(const DskObjectId*, DskObjectId*, uint16_t*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getObjectBranches(const DskObjectId*, uint16_t*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getBranchObjects(const DskObjectId*, uint16_t, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getBranchLastObject(const DskObjectId*, uint16_t, DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getBranchObject(const DskObjectId*, uint16_t, uint32_t, DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getParentObject(const DskObjectId*, DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::deleteNextVersions(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::deletePriorVersions(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::isLatestVersion(const DskObjectId*, bool&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::armExceptionHandler(const DskObjectId*, const DskObjectId*, DskParam*, DskParam*,
                                      uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::disarmExceptionClassHandler(const DskObjectId*, uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::raiseExceptionObject(const DskObjectId*, uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getExceptionUnwindState(bool&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getExceptionHistory(DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::isKindOf(const DskObjectId*, uint16_t, uint32_t&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::respondsTo(const DskObjectId*, uint16_t, uint32_t&, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getClassOid(uint16_t, DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getOidForMetaObject(uint32_t, uint16_t, uint32_t, uint32_t, uint32_t,
                                      DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::classNewVersion(const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::closeClass(const DskObjectId*, const DskObjectId*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::updateClass(const DskObjectId*, uint8_t, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::updateMethod(const DskObjectId*, char, const char*, uint16_t, char, uint16_t,
                               uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::canUpdateClass(uint16_t, uint16_t, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::canReorgClass(uint16_t, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::canReorgSchema(uint16_t, DskParam*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}
