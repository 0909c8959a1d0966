// The object manager's entry points: flat functions with unmangled names,
// bound by name or linked, each returning an error number (0 for success).
//
// Conventions of every entry:
// - the first argument is the caller's context; callers pass 0 for the
//   calling thread's own process (it is not read);
// - the last argument is the caller's source line, used only in reports;
// - a thread that is not signed on to a process gets KOM_ERR_NOT_SIGNED_ON
//   (1219) from every entry that works for a process;
// - 1205 is a deferred result, which senders treat like 0; at call level 0
//   an entry replaces it by the process's deferred error when one is set;
// - no C++ exception leaves an entry: the system's exception becomes its
//   error number, an allocation failure -100, any other exception 4038;
// - result texts and bytes go into cells that carry their capacity (formats
//   14, 34, 25, 33, or the inline forms); a format-1 result cell, which has
//   none, is refused (1035, 1091) rather than written.
//
// The server-side entries (komSrvr...) are declared here with their final
// signatures; they are implemented with the server.
#pragma once

#include <cstdint>

#include "dsk_handle.h"
#include "kom_errors.h"
#include "kom_log.h"
#include "kom_types.h"
#include "kos_export.h"
#include "kos_net.h"
#include "message_text.h"

// ---- node life cycle -----------------------------------------------------------

// Initialises the node for this process once (0 at once when it is): the node
// kind, compared without regard to case, is "MultiUser" (a client of a remote
// server), "SingleUser" (a local database) or "ReadOnlyUser" (a local database
// opened read-only); a database path over 260 characters gives 1001. Takes no
// source line.
KOS_EXTERN_C int komInitialize(DskHandle* nodeHandle, const DskParam* databasePath,
                               const DskParam* nodeKind, const DskParam* iniFileName);
// The same, initialising the system files.
KOS_EXTERN_C int komInitializeSystemFiles(DskHandle* nodeHandle, const DskParam* databasePath,
                                          const DskParam* nodeKind, const DskParam* iniFileName);
KOS_EXTERN_C int komFinalize(DskHandle* nodeHandle);
KOS_EXTERN_C int komSetSystemNode(const DskHandle* context, bool systemNode);
// True when the operating-system user and the computer are the system
// station's; the format (two %s: user, computer) is then logged.
KOS_EXTERN_C bool komIsSystemStation(const char* logFormat);
KOS_EXTERN_C int komWriteDefinesFile(const DskParam* fileName);
KOS_EXTERN_C int komDump(const DskParam* fileName, int32_t destination, int32_t detail);
KOS_EXTERN_C int komDumpNoParam();
// Registers a call-back run with (0, value, 0) when the calling process ends
// or, node-wide, when the node ends. Node-wide registration needs no process.
KOS_EXTERN_C int komRegisterTerminationCallBack(const DskHandle* context,
                                                KomTerminationCallBack callBack, void* value,
                                                bool nodeWide, uint32_t line);
KOS_EXTERN_C int komDeregisterTerminationCallBack(const DskHandle* context,
                                                  KomTerminationCallBack callBack, void* value,
                                                  bool nodeWide, uint32_t line);
// The synchronised-database role; needs no process.
KOS_EXTERN_C int komGetSDSInfo(const DskHandle* context, int32_t* role, int32_t* subrole,
                               DskParam* booleanCell);
KOS_EXTERN_C int komMgmtRequest(const DskHandle* context, const DskObjectId* targetNode,
                                uint32_t group, uint32_t number, uint32_t priority,
                                uint32_t responseType, DskParam* input, DskParam* output);
KOS_EXTERN_C int komGetProcessThreadId(const DskHandle* process, uint32_t* threadId);
// Signs the given process off from a thread that has no process of its own.
KOS_EXTERN_C int komAsyncSignOffUser(const DskObjectId* processOid);

// ---- sign-on, process and application ----------------------------------------

// Signs a process on for the calling thread and writes its handle to both
// outputs; 1103 when the thread already has a process. The names are text
// cells; the access type and mode are Integer cells (absent: 0). existing
// names a signed-on process whose user code and password the new one takes.
KOS_EXTERN_C int komSignOn(const DskHandle* existing, DskHandle* processHandle,
                           DskHandle* processHandle2, const DskParam* schemaName,
                           const DskParam* applicationName, const DskParam* userCode,
                           const DskParam* password, const DskParam* accessType,
                           const DskParam* accessMode, uint32_t line);
// 0 and a log line while the node terminates.
KOS_EXTERN_C int komSignOff(const DskHandle* handle, uint32_t line);
KOS_EXTERN_C int komChangeAccessMode(const DskHandle* context, const DskParam* accessType,
                                     const DskParam* accessMode, uint32_t line);
KOS_EXTERN_C int komInitializeApplication(const DskHandle* context, int32_t kind,
                                          const DskObjectId* applicationOrParameter, uint32_t line);
KOS_EXTERN_C int komFinalizeApplication(const DskHandle* context, int32_t kind, uint32_t line);
// kind 0 conditional, 1 unconditional, 2 abort (the line is then passed on as
// the termination reference).
KOS_EXTERN_C int komTerminate(const DskHandle* context, int32_t kind, uint32_t line);
KOS_EXTERN_C int komIsInterrupted(const DskHandle* context, bool* interrupted, uint32_t line);
KOS_EXTERN_C int komSetSession(const DskHandle* context, const DskObjectId* session, uint32_t line);
KOS_EXTERN_C int komGetAppContextByPackage(const DskHandle* context, DskObjectId* appContext,
                                           const DskObjectId* package, uint32_t line);
KOS_EXTERN_C int komGetTransientAppByContext(const DskHandle* context, DskObjectId* application,
                                             const DskObjectId* appContext, uint32_t line);
// Eight instances: global, application, root schema, schema (the one signed
// on to), system, node, process, session.
KOS_EXTERN_C int komGetExecInstances(const DskHandle* context, DskObjectId* global,
                                     DskObjectId* application, DskObjectId* rootSchema,
                                     DskObjectId* schema, DskObjectId* system, DskObjectId* node,
                                     DskObjectId* process, DskObjectId* session, uint32_t line);
KOS_EXTERN_C int komGetAllExecInstances(const DskHandle* context, KomExecInstanceTable* table,
                                        uint32_t line);
// Any output may be null; reserved is always set to 0. The name of the
// method at the top of the call stack goes into methodName.
KOS_EXTERN_C int komGetSystemStatus(const DskHandle* context, int32_t* persistentTransaction,
                                    int32_t* transientTransaction, int32_t* loadState,
                                    int32_t* lockState, int32_t* exceptionState, int32_t* reserved,
                                    DskParam* methodName, uint32_t line);
KOS_EXTERN_C int komGetExecutingMethod(const DskHandle* context, int32_t* runsForClient,
                                       uint32_t* state, DskParam* method, uint32_t line);
KOS_EXTERN_C int komGetMethodsStack(const DskHandle* context, const DskObjectId* process,
                                    DskParam* descriptions, uint32_t line);
KOS_EXTERN_C int komIsReceiverOnStack(const DskHandle* context, const DskObjectId* receiver,
                                      bool* onStack, uint32_t line);
KOS_EXTERN_C int komGetSchema(const DskHandle* context, DskObjectId* schema, uint32_t line);
KOS_EXTERN_C int komSetSchema(const DskHandle* context, const DskObjectId* schema, uint32_t line);
KOS_EXTERN_C int komGetWorkingSchema(const DskHandle* context, DskObjectId* schema, uint32_t line);
KOS_EXTERN_C int komSetDelta(const DskHandle* context, const DskObjectId* delta, uint32_t line);
KOS_EXTERN_C int komGetDelta(const DskHandle* context, DskObjectId* delta, uint32_t line);

// ---- transactions and brackets -------------------------------------------------

// kind 0 persistent, 1 (shared) transient.
KOS_EXTERN_C int komBeginTransaction(const DskHandle* context, uint8_t kind, uint32_t line);
KOS_EXTERN_C int komEndTransaction(const DskHandle* context, uint8_t kind, uint32_t line);
KOS_EXTERN_C int komAbortTransaction(const DskHandle* context, uint8_t kind, uint32_t line);
KOS_EXTERN_C int komBeginLoad(const DskHandle* context, uint32_t line);
KOS_EXTERN_C int komEndLoad(const DskHandle* context, uint32_t line);
KOS_EXTERN_C int komBeginLock(const DskHandle* context, uint32_t line);
KOS_EXTERN_C int komEndLock(const DskHandle* context, uint32_t line);

// ---- objects and buffers -------------------------------------------------------

// lifetime: 0 as the class identifier says, 1 transient, 2 persistent,
// 3 shared transient. The new identifier is written back into oid.
KOS_EXTERN_C int komCreateObject(const DskHandle* context, DskObjectId* oid, uint8_t lifetime,
                                 DskParam* creationParameter, DskParam* ownerParameter,
                                 uint32_t line);
KOS_EXTERN_C int komDeleteObject(const DskHandle* context, const DskObjectId* oid,
                                 DskParam* parameters, DskParam* result, uint32_t line);
// Deletes without the check for processes that may not create persistent
// objects.
KOS_EXTERN_C int _komDeleteObject(const DskObjectId* oid, DskParam* parameters, DskParam* result,
                                  uint32_t flag, uint32_t line);
KOS_EXTERN_C int komRecreateObject(const DskHandle* context, const DskObjectId* oid,
                                   DskParam* creationParameter, uint32_t dataLength, uint8_t option,
                                   uint32_t creationTime, uint32_t line);
KOS_EXTERN_C int komCloneObject(const DskHandle* context, const DskObjectId* source,
                                DskBuffer** newBuffer, uint16_t classNo, bool transient, bool copy,
                                uint32_t line);
KOS_EXTERN_C int komCopyObject(const DskHandle* context, const DskObjectId* target,
                               const DskObjectId* source, uint32_t flags, uint32_t line);
KOS_EXTERN_C int komGetObject(const DskHandle* context, const DskObjectId* oid, DskParam* cell,
                              uint32_t line);
KOS_EXTERN_C int komUpdateEdition(const DskHandle* context, const DskObjectId* oid, uint32_t line);
// oid null: all the process's buffers; instance 0: those of the class.
KOS_EXTERN_C int komClearBuffers(const DskHandle* context, const DskObjectId* oid, uint32_t line);
KOS_EXTERN_C int komFlushBuffers(const DskHandle* context, const DskObjectId* processOid,
                                 const DskObjectId* oidOrClass, uint8_t sharedTransient,
                                 uint8_t option, uint32_t line);
KOS_EXTERN_C int komGetObjectBuffer(const DskHandle* context, const DskObjectId* oid,
                                    DskBuffer** buffer, uint32_t line);
KOS_EXTERN_C int komChangeBufferSize(const DskHandle* context, DskBuffer** buffer, uint32_t newSize,
                                     uint32_t line);
KOS_EXTERN_C int komUpdateBufferEdition(const DskHandle* context, DskBuffer* buffer, uint32_t line);
// group: a short-identifier list (format 13, else 1000).
KOS_EXTERN_C int komGetObjectGroup(const DskHandle* context, DskParam* group, bool resynchronise,
                                   uint32_t line);
KOS_EXTERN_C int komLockObjectGroup(const DskHandle* context, DskParam* group, uint8_t lockType,
                                    uint8_t duration, uint32_t waitTime, bool wait, uint32_t line);
KOS_EXTERN_C int komUnlockObjectGroup(const DskHandle* context, DskParam* group, uint32_t line);
// Does nothing and gives 0.
KOS_EXTERN_C int komGetOwner(const DskHandle* context, const DskObjectId* oid, uint32_t line);
KOS_EXTERN_C int komCollectionPropetyHasInverse(const DskHandle* context,
                                                const DskObjectId* collection, bool* hasInverse,
                                                uint32_t line);
// 0 and edition 0 when the object no longer exists.
KOS_EXTERN_C int komGetLatestEdition(const DskHandle* context, const DskObjectId* oid,
                                     uint32_t* edition, uint32_t line);
// The edition of the object's buffer is written into oid.
KOS_EXTERN_C int komGetBufferEdition(const DskHandle* context, DskObjectId* oid, uint32_t line);

// ---- properties ----------------------------------------------------------------

// The feature cell names the property: a text cell (its name), format 15
// (class and feature numbers) or format 46 (a KomClassFeatureLevel, whose
// handle word the object manager may fill and the caller zeroes to drop).
KOS_EXTERN_C int komGetProperty(const DskHandle* context, const DskObjectId* oid, DskParam* feature,
                                DskParam* result, uint32_t line);
KOS_EXTERN_C int komSetProperty(const DskHandle* context, const DskObjectId* oid, DskParam* feature,
                                DskParam* value, uint32_t line);
// descriptor: the 28-byte property description, its first 16-bit word (the
// length) preset to 28 by the caller.
KOS_EXTERN_C int komGetPropertyDesc(const DskHandle* context, const DskObjectId* oid,
                                    DskParam* feature, void* descriptor, uint32_t line);
KOS_EXTERN_C int komGetBufferProperty(const DskHandle* context, DskBuffer* buffer,
                                      DskParam* feature, DskParam* result, uint32_t line);
KOS_EXTERN_C int komSetBufferProperty(const DskHandle* context, DskBuffer* buffer,
                                      DskParam* feature, DskParam* value, uint32_t line);

// ---- messages ------------------------------------------------------------------

// The message cell: a text cell, format 48 (a name), 15 (class and method
// numbers) or 49 (interface and method numbers). The result cell's format
// may change.
KOS_EXTERN_C int komSendMsg(const DskHandle* context, const DskObjectId* receiver,
                            DskParam* message, DskParam* parameters, DskParam* result,
                            uint32_t line);
KOS_EXTERN_C int komSendMsgWithApp(const DskHandle* context, const DskObjectId* receiver,
                                   DskParam* message, DskParam* parameters, DskParam* result,
                                   const DskObjectId* application, uint32_t line);
KOS_EXTERN_C int komCallPrimMethod(const DskHandle* context, uint16_t primitiveType,
                                   DskParam* receiverValue, DskParam* message, DskParam* parameters,
                                   DskParam* result, uint32_t line);
KOS_EXTERN_C int komSendEventMsg(const DskHandle* context, const DskObjectId* receiver,
                                 DskParam* message, DskParam* parameters, DskParam* result,
                                 uint32_t reportErrors, int32_t eventError, uint32_t reportNotFound,
                                 int32_t notFoundError, uint32_t line);
KOS_EXTERN_C int komSendEventMsgWithApp(const DskHandle* context, const DskObjectId* receiver,
                                        DskParam* message, DskParam* parameters, DskParam* result,
                                        uint32_t reportErrors, int32_t eventError,
                                        uint32_t reportNotFound, int32_t notFoundError,
                                        uint32_t line, const DskObjectId* application);
KOS_EXTERN_C int komExecuteMethod(const DskHandle* context, const DskObjectId* receiver,
                                  DskParam* method, DskParam* parameters, DskParam* result,
                                  uint32_t line);
KOS_EXTERN_C int komExecuteMethodInSchema(const DskHandle* context, const DskObjectId* receiver,
                                          DskParam* schemaNumber, DskParam* method,
                                          DskParam* parameters, DskParam* result, uint32_t line);
KOS_EXTERN_C int komExecutePrimMethod(const DskHandle* context, uint16_t primitiveType,
                                      DskParam* receiverValue, DskParam* method,
                                      DskParam* parameters, DskParam* result, uint32_t line);
KOS_EXTERN_C int komInheritMethod(const DskHandle* context, const DskObjectId* receiver,
                                  DskParam* parameters, DskParam* result, uint32_t line);
KOS_EXTERN_C int komImportMethod(const DskHandle* context, const DskObjectId* receiver,
                                 DskParam* message, DskParam* parameters, DskParam* result,
                                 uint32_t line);
// message: a format-47 cell (group, request number); the object's class
// number must be 1 to 20479, else 1046.
KOS_EXTERN_C int komSendDbMsg(const DskHandle* context, const DskObjectId* oid, DskParam* message,
                              DskParam* parameters, DskParam* result, uint32_t line);
KOS_EXTERN_C int komLoadExtMethodFunctionAddress(const DskHandle* context, uint16_t classNo,
                                                 const char* methodName, uint32_t line);
KOS_EXTERN_C int komSendMsgToBuffer(const DskHandle* context, DskBuffer* buffer, DskParam* message,
                                    DskParam* parameters, DskParam* result, uint32_t line);
KOS_EXTERN_C int komSendMsgToBufferWithApp(const DskHandle* context, DskBuffer* buffer,
                                           DskParam* message, DskParam* parameters,
                                           DskParam* result, const DskObjectId* application,
                                           uint32_t line);
KOS_EXTERN_C int komInvokeMethodOnBuffer(const DskHandle* context, DskBuffer* buffer,
                                         const DskObjectId* methodOid,
                                         const DskObjectId* contextOid, DskParam* parameters,
                                         DskParam* result, uint32_t line);
KOS_EXTERN_C int komInvokeMethod(const DskHandle* context, const DskObjectId* receiver,
                                 const DskObjectId* appContext, const DskObjectId* methodOid,
                                 DskParam* parameters, DskParam* result, uint32_t line);
KOS_EXTERN_C int komGetBoundMethodOid(const DskHandle* context, const DskObjectId* oid,
                                      DskParam* message, DskObjectId* methodOid, uint32_t line);
KOS_EXTERN_C int komBeginFilterHandler(const DskObjectId* receiver, void* chainedHandler,
                                       DskParam* method, uint32_t option, uint32_t line);
KOS_EXTERN_C int komEndFilterHandler(const DskObjectId* receiver, void* chainedHandler,
                                     uint32_t option, uint32_t line);

// ---- locks ---------------------------------------------------------------------

// lockType 1 shared, 2 reserve, 3 exclusive; duration 0 transaction, 1 kept
// until unlocked; wait 1: a conflict raises a lock exception; lockResult
// (may be null) receives whether the lock is held.
KOS_EXTERN_C int komLockObject(const DskHandle* context, const DskObjectId* oid, uint8_t lockType,
                               uint8_t duration, uint32_t timeout, uint32_t wait,
                               uint32_t* lockResult, uint32_t line);
KOS_EXTERN_C int komUnlockObject(const DskHandle* context, const DskObjectId* oid, uint32_t line);
// The lock the process holds on the object (type 0 when none).
KOS_EXTERN_C int komGetLockStatus(const DskHandle* context, const DskObjectId* oid,
                                  uint8_t* lockType, uint8_t* duration, DskObjectId* owner,
                                  uint32_t line);

// ---- notifications and events --------------------------------------------------

KOS_EXTERN_C int komBeginNotification(const DskHandle* context, DskParam* subscriber,
                                      DskParam* interfaceMethod, const DskObjectId* target,
                                      uint32_t eventType, uint32_t responseType, uint32_t onceOnly,
                                      uint32_t tag, uint32_t line);
// target null and eventType 0: every subscription of the subscriber.
KOS_EXTERN_C int komEndNotification(const DskHandle* context, const DskObjectId* target,
                                    uint32_t eventType, DskParam* subscriber,
                                    DskParam* interfaceMethod, uint32_t line);
// A user event, immediately or at the causing transaction's commit; without a
// process it goes through the node; during node termination it is logged and
// ignored (0).
KOS_EXTERN_C int komCauseEvent(const DskHandle* context, const DskObjectId* target,
                               uint32_t eventType, bool immediate, DskParam* userInfo,
                               const DskObjectId* causer, uint32_t line);
// The synchronised-database event (kind 2).
KOS_EXTERN_C int komCauseSDSEvent(const DskHandle* context, const DskObjectId* target,
                                  uint32_t eventType, bool immediate, DskParam* userInfo,
                                  const DskObjectId* causer, uint32_t line);
// The development environment's event (kind 5).
KOS_EXTERN_C int komCauseSDEEvent(const DskHandle* context, const DskObjectId* target,
                                  uint32_t eventType, bool immediate, DskParam* userInfo,
                                  const DskObjectId* causer, uint32_t line);

// ---- versions ------------------------------------------------------------------

KOS_EXTERN_C int komCreateVersion(const DskHandle* context, const DskObjectId* oid,
                                  DskObjectId* newVersion, uint32_t line);
KOS_EXTERN_C int komCreateBranchVersion(const DskHandle* context, const DskObjectId* oid,
                                        DskObjectId* branchFirst, uint16_t* branchNumber,
                                        uint32_t line);
KOS_EXTERN_C int komGetObjectBranches(const DskHandle* context, const DskObjectId* oid,
                                      uint16_t* count, uint32_t line);
// result: a short-identifier list (format 13), its more byte set while the
// line continues.
KOS_EXTERN_C int komGetBranchObjects(const DskHandle* context, const DskObjectId* oid,
                                     uint16_t branch, DskParam* result, uint32_t line);
KOS_EXTERN_C int komGetBranchLastObject(const DskHandle* context, const DskObjectId* oid,
                                        uint16_t branch, DskObjectId* last, uint32_t line);
KOS_EXTERN_C int komGetBranchObject(const DskHandle* context, const DskObjectId* oid,
                                    uint16_t branch, uint32_t version, DskObjectId* found,
                                    uint32_t line);
KOS_EXTERN_C int komGetParentObject(const DskHandle* context, const DskObjectId* oid,
                                    DskObjectId* parent, uint32_t line);
KOS_EXTERN_C int komDeleteNextVersions(const DskHandle* context, const DskObjectId* oid,
                                       uint32_t line);
KOS_EXTERN_C int komDeletePriorVersions(const DskHandle* context, const DskObjectId* oid,
                                        uint32_t line);
KOS_EXTERN_C int komIsLatestVersion(const DskHandle* context, const DskObjectId* oid, bool* latest,
                                    uint32_t line);

// ---- exceptions ----------------------------------------------------------------

KOS_EXTERN_C int komArmExceptionHandler(const DskHandle* context, const DskObjectId* receiver,
                                        const DskObjectId* exceptionClass, DskParam* method,
                                        DskParam* parameters, uint8_t global, uint32_t line);
KOS_EXTERN_C int komDisarmExceptionHandler(const DskHandle* context,
                                           const DskObjectId* exceptionClass, uint8_t global,
                                           uint32_t line);
KOS_EXTERN_C int komRaiseException(const DskHandle* context, const DskObjectId* exception,
                                   uint8_t kind, uint32_t line);
KOS_EXTERN_C int komGetExceptionUnwindState(const DskHandle* context, uint32_t reserved,
                                            bool* unwinding, uint32_t line);
KOS_EXTERN_C int komGetExceptionHistory(const DskHandle* context, DskParam* history, uint32_t line);

// ---- classes, schemas and meta objects -----------------------------------------

KOS_EXTERN_C int komIsKindOf(const DskHandle* context, const DskObjectId* oid, uint16_t classNo,
                             uint32_t* isKind, uint32_t line);
KOS_EXTERN_C int komRespondsTo(const DskHandle* context, const DskObjectId* oid,
                               uint16_t interfaceNo, uint32_t* responds, uint32_t line);
KOS_EXTERN_C int komGetClassOid(const DskHandle* context, uint16_t classNo, DskObjectId* classOid,
                                uint32_t line);
KOS_EXTERN_C int komGetOidForMetaObject(const DskHandle* context, uint32_t kind, uint16_t schemaNo,
                                        uint32_t unused, uint32_t first, uint32_t second,
                                        DskObjectId* oid, uint32_t line);
KOS_EXTERN_C int komClassNewVersion(const DskHandle* context, const DskObjectId* classOid,
                                    uint32_t line);
KOS_EXTERN_C int komCloseClass(const DskHandle* context, const DskObjectId* databaseOid,
                               const DskObjectId* classOid, uint32_t line);
KOS_EXTERN_C int komUpdateClass(const DskHandle* context, const DskObjectId* classOid, uint8_t kind,
                                uint32_t line);
KOS_EXTERN_C int komUpdateMethod(const DskHandle* context, const DskObjectId* methodOid,
                                 char updateType, const char* name, uint16_t classNo,
                                 char methodType, uint16_t methodNo, uint32_t line);
// Each leaves the blocking object's identifier in the cell (null when
// nothing blocks).
KOS_EXTERN_C int komCanUpdateClass(const DskHandle* context, uint16_t classNo, uint16_t schemaNo,
                                   DskParam* blocking, uint32_t line);
KOS_EXTERN_C int komCanReorgClass(const DskHandle* context, uint16_t classNo, DskParam* blocking,
                                  uint32_t line);
KOS_EXTERN_C int komCanReorgSchema(const DskHandle* context, uint16_t schemaNo, DskParam* blocking,
                                   uint32_t line);

// ---- server entries (implemented with the server) ------------------------------

KOS_EXTERN_C int komSrvrSystemInitialize(const char* databaseName, const char* databasePath,
                                         const char* iniFileName, uint32_t flags);
KOS_EXTERN_C int komSrvrSystemFinalize();
KOS_EXTERN_C int komSrvrNodeInitialize(DskHandleEx* nodeHandle, const char* localNode,
                                       const char* targetNode, const char* iniFileName,
                                       const char* databaseDirectory, const char* role,
                                       uint32_t nodeKind, KomTriState* coherency);
KOS_EXTERN_C int komSrvrNodeFinalize(DskHandleEx* nodeHandle);
KOS_EXTERN_C int komSrvrNodeClear(DskHandleEx* nodeHandle);
KOS_EXTERN_C int komSrvrInterruptProcess(DskHandleEx* hProcess);
KOS_EXTERN_C int komSrvrGetNodeNumber(uint32_t* number);
KOS_EXTERN_C int komSrvrGetRemoteKdiHandle(uint32_t nodeNumber, void** description);
KOS_EXTERN_C int komSrvrCacheSynchronizationEvent(void* context, uint32_t job, DskParam* data);
KOS_EXTERN_C int komSrvrMgmtRequest(DskHandleEx* hProcess, uint32_t group, uint32_t number,
                                    DskParam* input, DskParam* output);
KOS_EXTERN_C int komSrvrSignOn(DskHandleEx* nodeHandle, DskHandleEx* hProcess,
                               DskHandleEx* hProcess2, const char* userCode, const char* password,
                               uint16_t accessType, uint16_t accessMode, const char* schemaName,
                               const char* applicationName, int32_t type);
KOS_EXTERN_C int komSrvrSignOff(DskHandleEx* hProcess);
KOS_EXTERN_C int komSrvrChangeAccessMode(DskHandleEx* hProcess, uint16_t accessType,
                                         uint16_t accessMode);
KOS_EXTERN_C int komSrvrSetSchema(DskHandleEx* hProcess, const DskObjectId* schema);
KOS_EXTERN_C int komSrvrSetExecInstances(DskHandleEx* hProcess, const DskObjectId* instances,
                                         uint16_t schemaNo);
KOS_EXTERN_C int komSrvrOpenFile(DskHandleEx* hProcess, uint16_t fileNo, const char* name,
                                 const char* path, uint16_t kind, uint16_t mode, int32_t* result);
KOS_EXTERN_C int komSrvrCloseFile(DskHandleEx* hProcess, uint16_t fileNo);
KOS_EXTERN_C int komSrvrBeginTrans(DskHandleEx* hProcess, uint8_t kind, uint64_t* identity);
KOS_EXTERN_C int komSrvrEndTrans(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrAbortTrans(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrCommitTrans(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrBeginLoad(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrEndLoad(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrBeginLock(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrEndLock(DskHandleEx* hProcess, uint8_t kind);
KOS_EXTERN_C int komSrvrGetOid(DskHandleEx* hProcess, DskBuffer* header);
KOS_EXTERN_C int komSrvrGetEdition(DskHandleEx* hProcess, DskBuffer* header);
KOS_EXTERN_C int komSrvrGetLatestEdition(DskHandleEx* hProcess, DskBuffer* header);
KOS_EXTERN_C int komSrvrGetObject(DskHandleEx* hProcess, DskBuffer* buffer, int32_t option,
                                  uint32_t* wait, DskObjectId* lockedBy);
KOS_EXTERN_C int komSrvrLockObject(DskHandleEx* hProcess, DskBuffer* buffer, uint8_t lockType,
                                   uint8_t duration, uint32_t timeout, uint32_t* wait,
                                   int32_t option, int32_t flag, DskObjectId* lockedBy);
KOS_EXTERN_C int komSrvrPutObject(DskHandleEx* hProcess, void* putRecord);
KOS_EXTERN_C int komSrvrUnlockObject(DskHandleEx* hProcess, const DskObjectId* oid, int32_t option);
KOS_EXTERN_C int komSrvrRemoveLocks(DskHandleEx* hProcess, uint8_t kind, uint8_t duration,
                                    uint8_t level);
KOS_EXTERN_C int komSrvrAcquireSchema(DskHandleEx* hProcess, uint16_t schemaNo,
                                      const DskObjectId* oid);
KOS_EXTERN_C int komSrvrReleaseSchema(DskHandleEx* hProcess, uint16_t schemaNo,
                                      const DskObjectId* oid);
KOS_EXTERN_C int komSrvrAcquireClass(DskHandleEx* hProcess, uint16_t classNo,
                                     const DskObjectId* oid);
KOS_EXTERN_C int komSrvrReleaseClass(DskHandleEx* hProcess, uint16_t classNo,
                                     const DskObjectId* oid);
KOS_EXTERN_C int komSrvrCanUpdateClass(DskHandleEx* hProcess, uint16_t classNo, uint16_t schemaNo,
                                       DskObjectId* blocking);
KOS_EXTERN_C int komSrvrSendMessage(DskHandleEx* hProcess, DskBuffer* receiver, DskParam* cell1,
                                    DskParam* cell2, DskParam* cell3, DskParam* cell4,
                                    DskParam* cell5);
KOS_EXTERN_C int komSrvrSendDbMsg(DskHandleEx* hProcess, DskBuffer* receiver, DskParam* message,
                                  DskParam* input, DskParam* output);
KOS_EXTERN_C int komSrvrBeginNotification(DskHandleEx* hProcess, DskParam* cell1, DskParam* cell2,
                                          DskParam* cell3, const DskObjectId* target,
                                          int32_t value1, int32_t value2, int32_t value3,
                                          int32_t value4);
KOS_EXTERN_C int komSrvrReturnNotes(DskHandleEx* hProcess);
KOS_EXTERN_C int komSrvrQueryNotification(DskHandleEx* hProcess, DskParam* subscriber,
                                          DskParam* cell2, const DskObjectId* target,
                                          int32_t value1, int32_t value2, int32_t value3,
                                          int32_t value4);
KOS_EXTERN_C int komSrvrEndNotification(DskHandleEx* hProcess, const DskObjectId* target,
                                        int32_t eventType, DskParam* subscriber, DskParam* cell2);
KOS_EXTERN_C int komSrvrCauseEvent(DskHandleEx* hProcess, const DskObjectId* target,
                                   int32_t eventType, int32_t immediate, DskParam* userInfo,
                                   int32_t kind);
// Version branches are not served remotely: each gives 1068.
KOS_EXTERN_C int komSrvrGetObjectBranches(DskHandleEx* hProcess, const DskObjectId* oid,
                                          uint16_t* count);
KOS_EXTERN_C int komSrvrGetBranchObjects(DskHandleEx* hProcess, const DskObjectId* oid,
                                         uint16_t branch, DskParam* result);
KOS_EXTERN_C int komSrvrGetBranchObjectOid(DskHandleEx* hProcess, const DskObjectId* oid,
                                           uint16_t branch, uint32_t version, DskObjectId* found);
KOS_EXTERN_C int komSrvrGetLastBranch(DskHandleEx* hProcess, const DskObjectId* oid,
                                      uint16_t branch, DskObjectId* last);
KOS_EXTERN_C int komSrvrGetLatestVersionOid(DskHandleEx* hProcess, DskObjectId* oid);
