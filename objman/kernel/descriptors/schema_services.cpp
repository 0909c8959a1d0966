// The base bodies of what the descriptors ask of the class, schema and
// process agents: none, or 1068, until the agents of their own subsystems
// answer.
#include <cstring>

#include "descriptors/method_object.h"
#include "dll_desc.h"
#include "dsk_features.h"
#include "kom_errors.h"
#include "kom_log.h"
#include "process_agent.h"
#include "schema_agent.h"

SchemaAgent* ClassAgent::getSchemaAgent() {
    return nullptr;
}

int ClassAgent::getMethodDesc(uint16_t, uint16_t, MethodDesc*& desc) {
    desc = nullptr;
    return KOM_ERR_NOT_SUPPORTED;
}

int ClassAgent::findSuperMethod(uint16_t, const char*, MethodDesc*& desc) {
    desc = nullptr;
    return KOM_ERR_NOT_SUPPORTED;
}

bool SchemaAgent::isMemorySchemaAgent() const {
    return false;
}

uint16_t SchemaAgent::getSchemaNo() const {
    return 0;
}

DskObjectId SchemaAgent::getSchemaOid() const {
    return DskObjectId{};
}

int SchemaAgent::classInheritsFrom(uint16_t, uint16_t, ProcessAgent*, bool& out) {
    out = false;
    return KOM_ERR_NOT_SUPPORTED;
}

int SchemaAgent::getScmLvlForCls(const DskClass&, uint32_t& level) {
    level = 0;
    return KOM_ERR_NOT_SUPPORTED;
}

bool SchemaAgent::isDelta(const DskDeltaInfo&) const {
    return false;
}

ClassDesc* SchemaAgent::getRootCD(uint16_t, ProcessAgent*) {
    return nullptr;
}

int SchemaAgent::openRootClassDesc(uint16_t, ClassDesc** desc, ProcessAgent*, ProcessAgent*,
                                   bool) {
    if (desc) *desc = nullptr;
    return KOM_ERR_NOT_SUPPORTED;
}

ClassDesc* SchemaAgent::getClassDesc(uint16_t, ProcessAgent*) {
    return nullptr;
}

int SchemaAgent::getLibrary(const char*, DllDesc** library, bool) {
    if (library) *library = nullptr;
    return KOM_ERR_NOT_SUPPORTED;
}

InterpExecuteEntry SchemaAgent::interpExecute() {
    return nullptr;
}

InterpPrimitiveOpEntry SchemaAgent::interpPrimitiveOp() {
    return nullptr;
}

InterpProcessSendMessageEntry SchemaAgent::interpProcessSendMessage() {
    return nullptr;
}

int SchemaAgent::getMethodLibrary(const DskMethod& method, DllDesc** library, char* entryPoint) {
    *library = nullptr;
    char libraryName[32];
    int rc = readMethodEntryPoint(method, entryPoint, libraryName);
    if (rc || !libraryName[0]) return rc;
    return getLibrary(libraryName, library, false);
}

void ProcessAgent::logState() {
    DskHandleEx handle = getProcessHandle();
    komLog("Process state: slot=%u", static_cast<unsigned>(handle.slot));
}

int ProcessAgent::handleException(int32_t, const DskObjectId*, int error, uint32_t, DskParam*) {
    return error;
}

int ProcessAgent::readBlobObject(DskBuffer*, const DskObjectId&, uint32_t, DskParam*,
                                 ObjectCacheMgr*, uint32_t) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::writeBlobObject(DskBuffer*, const DskObjectId&, uint32_t, const DskParam*,
                                  uint32_t, ObjectCacheMgr*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::deleteBlobObject(DskBuffer*, const DskObjectId&, uint32_t, ObjectCacheMgr*) {
    return KOM_ERR_NOT_SUPPORTED;
}

uint16_t ProcessAgent::mapSubObjectClassNumber(uint16_t classNo) {
    return classNo;
}
