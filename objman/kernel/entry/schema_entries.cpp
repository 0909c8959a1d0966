// The entries on notifications, versions, exceptions, classes, schemas and
// meta objects.
#include "entry/kernel_frame.h"
#include "kom.h"

using namespace kom_entry;

KOS_EXTERN_C int komBeginNotification(const DskHandle*, DskParam* subscriber,
                                      DskParam* interfaceMethod, const DskObjectId* target,
                                      uint32_t eventType, uint32_t responseType, uint32_t onceOnly,
                                      uint32_t tag, uint32_t line) {
    return KOM_PROCESS_CALL(BeginNotification, target,
                            beginNotification(subscriber, interfaceMethod, target, eventType,
                                              responseType, onceOnly, tag, line));
}

KOS_EXTERN_C int komEndNotification(const DskHandle*, const DskObjectId* target, uint32_t eventType,
                                    DskParam* subscriber, DskParam* interfaceMethod,
                                    uint32_t line) {
    return KOM_PROCESS_CALL(EndNotification, target,
                            endNotification(target, eventType, subscriber, interfaceMethod, line));
}

KOS_EXTERN_C int komCreateVersion(const DskHandle*, const DskObjectId* oid, DskObjectId* newVersion,
                                  uint32_t line) {
    return KOM_PROCESS_CALL(CreateVersion, oid, createVersion(oid, newVersion, line));
}

KOS_EXTERN_C int komCreateBranchVersion(const DskHandle*, const DskObjectId* oid,
                                        DskObjectId* branchFirst, uint16_t* branchNumber,
                                        uint32_t line) {
    return KOM_PROCESS_CALL(CreateBranchVersion, oid,
                            createBranchVersion(oid, branchFirst, branchNumber, line));
}

KOS_EXTERN_C int komGetObjectBranches(const DskHandle*, const DskObjectId* oid, uint16_t* count,
                                      uint32_t line) {
    return KOM_PROCESS_CALL(GetObjectBranches, oid, getObjectBranches(oid, count, line));
}

KOS_EXTERN_C int komGetBranchObjects(const DskHandle*, const DskObjectId* oid, uint16_t branch,
                                     DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(GetBranchObjects, oid, getBranchObjects(oid, branch, result, line));
}

KOS_EXTERN_C int komGetBranchLastObject(const DskHandle*, const DskObjectId* oid, uint16_t branch,
                                        DskObjectId* last, uint32_t line) {
    return KOM_PROCESS_CALL(GetBranchLastObject, oid, getBranchLastObject(oid, branch, last, line));
}

KOS_EXTERN_C int komGetBranchObject(const DskHandle*, const DskObjectId* oid, uint16_t branch,
                                    uint32_t version, DskObjectId* found, uint32_t line) {
    return KOM_PROCESS_CALL(GetBranchObject, oid,
                            getBranchObject(oid, branch, version, found, line));
}

KOS_EXTERN_C int komGetParentObject(const DskHandle*, const DskObjectId* oid, DskObjectId* parent,
                                    uint32_t line) {
    return KOM_PROCESS_CALL(GetParentObject, oid, getParentObject(oid, parent, line));
}

KOS_EXTERN_C int komDeleteNextVersions(const DskHandle*, const DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(DeleteNextVersions, oid, deleteNextVersions(oid, line));
}

KOS_EXTERN_C int komDeletePriorVersions(const DskHandle*, const DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(DeletePriorVersions, oid, deletePriorVersions(oid, line));
}

KOS_EXTERN_C int komIsLatestVersion(const DskHandle*, const DskObjectId* oid, bool* latest,
                                    uint32_t line) {
    bool answer = false;
    int rc = KOM_PROCESS_CALL(Kernel, oid, isLatestVersion(oid, answer, line));
    return storeOnSuccess(rc, latest, answer);
}

KOS_EXTERN_C int komArmExceptionHandler(const DskHandle*, const DskObjectId* receiver,
                                        const DskObjectId* exceptionClass, DskParam* method,
                                        DskParam* parameters, uint8_t global, uint32_t line) {
    return KOM_PROCESS_CALL(
        ArmExceptionHandler, receiver,
        armExceptionHandler(receiver, exceptionClass, method, parameters, global, line));
}

KOS_EXTERN_C int komDisarmExceptionHandler(const DskHandle*, const DskObjectId* exceptionClass,
                                           uint8_t global, uint32_t line) {
    return KOM_PROCESS_CALL(DisarmExceptionHandler, exceptionClass,
                            disarmExceptionClassHandler(exceptionClass, global, line));
}

KOS_EXTERN_C int komRaiseException(const DskHandle*, const DskObjectId* exception, uint8_t kind,
                                   uint32_t line) {
    return KOM_PROCESS_CALL(RaiseException, exception, raiseExceptionObject(exception, kind, line));
}

KOS_EXTERN_C int komGetExceptionUnwindState(const DskHandle*, uint32_t, bool* unwinding,
                                            uint32_t line) {
    bool answer = false;
    int rc = KOM_PROCESS_CALL(Kernel, nullptr, getExceptionUnwindState(answer, line));
    return storeOnSuccess(rc, unwinding, answer);
}

KOS_EXTERN_C int komGetExceptionHistory(const DskHandle*, DskParam* history, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, getExceptionHistory(history, line));
}

KOS_EXTERN_C int komIsKindOf(const DskHandle*, const DskObjectId* oid, uint16_t classNo,
                             uint32_t* isKind, uint32_t line) {
    uint32_t answer = 0;
    int rc = KOM_PROCESS_CALL(IsKindOf, oid, isKindOf(oid, classNo, answer, line));
    return storeOnSuccess(rc, isKind, answer);
}

KOS_EXTERN_C int komRespondsTo(const DskHandle*, const DskObjectId* oid, uint16_t interfaceNo,
                               uint32_t* responds, uint32_t line) {
    uint32_t answer = 0;
    int rc = KOM_PROCESS_CALL(RespondsTo, oid, respondsTo(oid, interfaceNo, answer, line));
    return storeOnSuccess(rc, responds, answer);
}

KOS_EXTERN_C int komGetClassOid(const DskHandle*, uint16_t classNo, DskObjectId* classOid,
                                uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, getClassOid(classNo, classOid, line));
}

KOS_EXTERN_C int komGetOidForMetaObject(const DskHandle*, uint32_t kind, uint16_t schemaNo,
                                        uint32_t unused, uint32_t first, uint32_t second,
                                        DskObjectId* oid, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr,
                            getOidForMetaObject(kind, schemaNo, unused, first, second, oid, line));
}

KOS_EXTERN_C int komClassNewVersion(const DskHandle*, const DskObjectId* classOid, uint32_t line) {
    return KOM_PROCESS_CALL(ClassNewVersion, classOid, classNewVersion(classOid, line));
}

KOS_EXTERN_C int komCloseClass(const DskHandle*, const DskObjectId* databaseOid,
                               const DskObjectId* classOid, uint32_t line) {
    return KOM_PROCESS_CALL(CloseClass, classOid, closeClass(classOid, databaseOid, line));
}

KOS_EXTERN_C int komUpdateClass(const DskHandle*, const DskObjectId* classOid, uint8_t kind,
                                uint32_t line) {
    return KOM_PROCESS_CALL(UpdateClass, classOid, updateClass(classOid, kind, line));
}

KOS_EXTERN_C int komUpdateMethod(const DskHandle*, const DskObjectId* methodOid, char updateType,
                                 const char* name, uint16_t classNo, char methodType,
                                 uint16_t methodNo, uint32_t line) {
    return KOM_PROCESS_CALL(
        UpdateMethod, methodOid,
        updateMethod(methodOid, updateType, name, classNo, methodType, methodNo, line));
}

KOS_EXTERN_C int komCanUpdateClass(const DskHandle*, uint16_t classNo, uint16_t schemaNo,
                                   DskParam* blocking, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, canUpdateClass(classNo, schemaNo, blocking, line));
}

KOS_EXTERN_C int komCanReorgClass(const DskHandle*, uint16_t classNo, DskParam* blocking,
                                  uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, canReorgClass(classNo, blocking, line));
}

KOS_EXTERN_C int komCanReorgSchema(const DskHandle*, uint16_t schemaNo, DskParam* blocking,
                                   uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, canReorgSchema(schemaNo, blocking, line));
}
