// The entries on objects, their buffers, their properties and their locks.
#include "entry/kernel_frame.h"
#include "kom.h"

using namespace kom_entry;

namespace {

// The cell checks of the group entries: a short-identifier list.
bool isShortOidList(const DskParam* group) {
    return group && group->header.format == DSKSHORTOIDLIST;
}

} // namespace

KOS_EXTERN_C int komCreateObject(const DskHandle*, DskObjectId* oid, uint8_t lifetime,
                                 DskParam* creationParameter, DskParam* ownerParameter,
                                 uint32_t line) {
    return KOM_PROCESS_CALL(CreateObject, oid,
                            createObj(oid, lifetime, creationParameter, ownerParameter, 0, line));
}

KOS_EXTERN_C int komDeleteObject(const DskHandle*, const DskObjectId* oid, DskParam* parameters,
                                 DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(DeleteObject, oid,
                            deleteObject(oid, parameters, result, 1, nullptr, 0, line));
}

KOS_EXTERN_C int _komDeleteObject(const DskObjectId* oid, DskParam* parameters, DskParam* result,
                                  uint32_t flag, uint32_t line) {
    return KOM_PROCESS_CALL(DeleteObject, oid,
                            deleteObject(oid, parameters, result, flag, nullptr, 1, line));
}

KOS_EXTERN_C int komRecreateObject(const DskHandle*, const DskObjectId* oid,
                                   DskParam* creationParameter, uint32_t dataLength, uint8_t option,
                                   uint32_t creationTime, uint32_t line) {
    return KOM_PROCESS_CALL(
        RecreateObject, oid,
        recreateObject(oid, creationParameter, dataLength, option, creationTime, line));
}

KOS_EXTERN_C int komCloneObject(const DskHandle*, const DskObjectId* source, DskBuffer** newBuffer,
                                uint16_t classNo, bool transient, bool copy, uint32_t line) {
    return KOM_PROCESS_CALL(CloneObject, source,
                            cloneObject(source, newBuffer, classNo, transient, copy, line));
}

KOS_EXTERN_C int komCopyObject(const DskHandle*, const DskObjectId* target,
                               const DskObjectId* source, uint32_t, uint32_t line) {
    return KOM_PROCESS_CALL(CopyObject, target, copyObject(target, source, line));
}

KOS_EXTERN_C int komGetObject(const DskHandle*, const DskObjectId* oid, DskParam* cell,
                              uint32_t line) {
    return KOM_PROCESS_CALL(GetObject, oid, getObject(oid, cell, line));
}

KOS_EXTERN_C int komUpdateEdition(const DskHandle*, const DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(UpdateEdition, oid, updateEdition(oid, line));
}

KOS_EXTERN_C int komClearBuffers(const DskHandle*, const DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(ClearBuffers, oid, clearBuffers(oid, line));
}

KOS_EXTERN_C int komFlushBuffers(const DskHandle*, const DskObjectId* processOid,
                                 const DskObjectId* oidOrClass, uint8_t sharedTransient,
                                 uint8_t option, uint32_t line) {
    return KOM_PROCESS_CALL(FlushBuffers, oidOrClass,
                            flushBuffers(processOid, oidOrClass, sharedTransient, option, line));
}

KOS_EXTERN_C int komGetObjectBuffer(const DskHandle*, const DskObjectId* oid, DskBuffer** buffer,
                                    uint32_t line) {
    return KOM_PROCESS_CALL(GetObjectBuffer, oid, getObjectBuffer(oid, buffer, line));
}

KOS_EXTERN_C int komChangeBufferSize(const DskHandle*, DskBuffer** buffer, uint32_t newSize,
                                     uint32_t line) {
    return KOM_PROCESS_CALL(ChangeBufferSize, nullptr, changeBufferSize(buffer, newSize, line));
}

KOS_EXTERN_C int komUpdateBufferEdition(const DskHandle*, DskBuffer* buffer, uint32_t line) {
    return KOM_PROCESS_CALL(UpdateBufferEdition, buffer ? &buffer->oid : nullptr,
                            updateBufferEdition(buffer, line));
}

KOS_EXTERN_C int komGetObjectGroup(const DskHandle*, DskParam* group, bool resynchronise,
                                   uint32_t line) {
    if (!isShortOidList(group)) return KOM_ERR_WRONG_FORMAT;
    return KOM_PROCESS_CALL(GetObjectGroup, nullptr, getObjectGroup(group, resynchronise, line));
}

KOS_EXTERN_C int komLockObjectGroup(const DskHandle*, DskParam* group, uint8_t lockType,
                                    uint8_t duration, uint32_t waitTime, bool wait, uint32_t line) {
    if (!isShortOidList(group)) return KOM_ERR_WRONG_FORMAT;
    return KOM_PROCESS_CALL(LockObjectGroup, nullptr,
                            lockObjectGroup(group, lockType, duration, waitTime, wait, line));
}

KOS_EXTERN_C int komUnlockObjectGroup(const DskHandle*, DskParam* group, uint32_t line) {
    if (!isShortOidList(group)) return KOM_ERR_WRONG_FORMAT;
    return KOM_PROCESS_CALL(UnlockObjectGroup, nullptr, unlockObjectGroup(group, line));
}

KOS_EXTERN_C int komGetOwner(const DskHandle*, const DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, oid, getOwner(oid, line));
}

KOS_EXTERN_C int komCollectionPropetyHasInverse(const DskHandle*, const DskObjectId* collection,
                                                bool* hasInverse, uint32_t line) {
    bool answer = false;
    int rc = KOM_PROCESS_CALL(Kernel, collection,
                              collectionPropertyHasInverse(collection, answer, line));
    return storeOnSuccess(rc, hasInverse, answer);
}

KOS_EXTERN_C int komGetLatestEdition(const DskHandle*, const DskObjectId* oid, uint32_t* edition,
                                     uint32_t line) {
    uint32_t answer = 0;
    int rc = KOM_PROCESS_CALL(GetLatestEdition, oid, getLatestEdition(oid, answer, line));
    return storeOnSuccess(rc, edition, answer);
}

KOS_EXTERN_C int komGetBufferEdition(const DskHandle*, DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(GetBufferEdition, oid, getBufferEdition(oid, line));
}

KOS_EXTERN_C int komGetProperty(const DskHandle*, const DskObjectId* oid, DskParam* feature,
                                DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(GetProperty, oid, getProperty(oid, feature, result, line));
}

KOS_EXTERN_C int komSetProperty(const DskHandle*, const DskObjectId* oid, DskParam* feature,
                                DskParam* value, uint32_t line) {
    return KOM_PROCESS_CALL(SetProperty, oid, setProperty(oid, feature, value, line));
}

KOS_EXTERN_C int komGetPropertyDesc(const DskHandle*, const DskObjectId* oid, DskParam* feature,
                                    void* descriptor, uint32_t line) {
    return KOM_PROCESS_CALL(GetPropertyDesc, oid, getPropertyDesc(oid, feature, descriptor, line));
}

KOS_EXTERN_C int komGetBufferProperty(const DskHandle*, DskBuffer* buffer, DskParam* feature,
                                      DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(GetBufferProperty, buffer ? &buffer->oid : nullptr,
                            getBufferProperty(buffer, feature, result, line));
}

KOS_EXTERN_C int komSetBufferProperty(const DskHandle*, DskBuffer* buffer, DskParam* feature,
                                      DskParam* value, uint32_t line) {
    return KOM_PROCESS_CALL(SetBufferProperty, buffer ? &buffer->oid : nullptr,
                            setBufferProperty(buffer, feature, value, line));
}

KOS_EXTERN_C int komLockObject(const DskHandle*, const DskObjectId* oid, uint8_t lockType,
                               uint8_t duration, uint32_t timeout, uint32_t wait,
                               uint32_t* lockResult, uint32_t line) {
    return KOM_PROCESS_CALL(
        LockObject, oid, lockObject(oid, lockType, duration, timeout, wait, lockResult, 0, line));
}

KOS_EXTERN_C int komUnlockObject(const DskHandle*, const DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(UnlockObject, oid, unlockObject(oid, line));
}

KOS_EXTERN_C int komGetLockStatus(const DskHandle*, const DskObjectId* oid, uint8_t* lockType,
                                  uint8_t* duration, DskObjectId* owner, uint32_t line) {
    uint8_t type = 0, held = 0;
    DskObjectId by{};
    int rc = KOM_PROCESS_CALL(GetLockStatus, oid, getLockStatus(oid, type, held, by, line));
    storeOnSuccess(rc, duration, held);
    storeOnSuccess(rc, owner, by);
    return storeOnSuccess(rc, lockType, type);
}
