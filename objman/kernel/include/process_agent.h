// The process agent as the entry points see it: the agent of one signed-on
// process, found in the calling thread's slot. This class holds only what
// the entry points call; every operation answers KOM_ERR_NOT_SUPPORTED
// (1068) until an agent implements it. The local and remote agents derive
// from it, and so do the test agents.
//
// An agent belongs to one thread at a time (the one whose slot holds it);
// its operations are called only from that thread. The thread slot itself is
// the kernel's: the sign-on entry binds the agent the node agent made, a
// remote agent binds and unbinds itself around a request.
#pragma once

#include <cstdint>
#include <vector>

#include "dsk_buffer.h"
#include "kernel_heap.h"
#include "kom_types.h"
#include "kos_export.h"
#include "kos_net.h"

// The operation kinds ("API numbers") by which the process reports an
// error's origin; the entries also pass them to the prohibition check.
enum class KomApi : uint8_t {
    Kernel = 0, // the entries' own errors and entries without a number of their own
    BeginLoad = 7,
    EndLoad = 8,
    EndLock = 10,
    BeginTransaction = 11,
    EndTransaction = 12,
    AbortTransaction = 13,
    CloseClass = 15,
    CreateObject = 16,
    DeleteObject = 17,
    GetProperty = 18,
    GetPropertyDesc = 19,
    SetProperty = 20,
    SendMessage = 21,
    CallPrimMethod = 22,
    SendDbMsg = 23,
    InheritMethod = 24,
    SendEventMsg = 25,
    ExecuteMethod = 27,
    GetObject = 28,
    LockObject = 29,
    UnlockObject = 30,
    GetLockStatus = 31,
    GetLatestEdition = 33,
    GetBufferEdition = 34,
    UpdateEdition = 35,
    ClearBuffers = 36,
    ChangeAccessMode = 37,
    BeginNotification = 38,
    EndNotification = 39,
    CauseEvent = 40,
    IsKindOf = 42,
    SetSchema = 43,
    GetSchema = 44,
    SetDelta = 45,
    CreateVersion = 46,
    CreateBranchVersion = 47,
    GetObjectBranches = 48,
    GetBranchObjects = 49,
    GetBranchLastObject = 50,
    GetBranchObject = 51,
    GetParentObject = 52,
    DeletePriorVersions = 53,
    UpdateMethod = 55,
    GetObjectBuffer = 56,
    GetBufferProperty = 57,
    SetBufferProperty = 58,
    SendMsgToBuffer = 59,
    ClassNewVersion = 60,
    ChangeBufferSize = 61,
    ArmExceptionHandler = 62,
    DisarmExceptionHandler = 63,
    RaiseException = 64,
    GetMethodsStack = 65,
    Terminate = 67,
    GetSystemStatus = 68,
    CloneObject = 69,
    UpdateClass = 73,
    GetObjectGroup = 76,
    LockObjectGroup = 77,
    RecreateObject = 78,
    FlushBuffers = 79,
    CopyObject = 80,
    UnlockObjectGroup = 82,
    BeginFilterHandler = 83,
    UpdateBufferEdition = 85,
    ImportMethod = 93,
    InvokeMethod = 94,
    InvokeMethodOnBuffer = 95,
    RespondsTo = 96,
    DeleteNextVersions = 97,
    GetDelta = 100,
};

class CacheBuffer;
class ObjectCacheMgr;
class SchemaAgent;
class ServerAgent;
struct LockRequest;

class KOS_EXPORT ProcessAgent : public KernelHeapObject {
public:
    ProcessAgent() = default;
    virtual ~ProcessAgent();
    ProcessAgent(const ProcessAgent&) = delete;
    ProcessAgent& operator=(const ProcessAgent&) = delete;

    // ---- the entry frame -------------------------------------------------------
    // Counted at the start of every entry (statistics, when sampling is on).
    virtual void countKernelCall();
    // Whether the process may not run the operation now (1271).
    virtual bool isProhibited(KomApi api, const DskObjectId* oid);
    // The depth of the method calls in progress (0: called from outside a
    // method).
    virtual int32_t getCallLevels() const;
    // The error a deferred result (1205) stands for at call level 0; 0 when
    // none is set.
    virtual int getDeferredError() const;
    virtual int resetExceptionState();
    // This node's own process (not the server-side agent of a client's).
    virtual bool isLocal() const;
    // The handle the sign-on hands out: slot and reference.
    virtual DskHandleEx getProcessHandle() const;

    // ---- process and application ---------------------------------------------
    virtual int registerTerminationCallBack(KomTerminationCallBack callBack, void* value);
    virtual int deregisterTerminationCallBack(KomTerminationCallBack callBack, void* value);
    virtual int changeAccessMode(const DskParam* accessType, const DskParam* accessMode,
                                 uint32_t line);
    virtual int initializeApplication(int32_t kind, const DskObjectId* applicationOrParameter,
                                      uint32_t line);
    virtual int finalizeApplication(int32_t kind, uint32_t line);
    virtual int terminate(int32_t kind, uint32_t line);
    virtual int isInterrupted(bool& interrupted, uint32_t line);
    virtual int setSession(const DskObjectId* session, uint32_t line);
    virtual int getAppContextByPackage(DskObjectId* appContext, const DskObjectId* package,
                                       uint32_t line);
    virtual int getTransientAppByContext(DskObjectId* application, const DskObjectId* appContext,
                                         uint32_t line);
    // outputs: global, application, root schema, schema, system, node,
    // process, session (each may be null).
    virtual int getExecInstances(DskObjectId* const outputs[8], uint32_t line);
    virtual int getAllExecInstances(KomExecInstanceTable* table, uint32_t line);
    virtual int getSystemStatus(int32_t* persistentTransaction, int32_t* transientTransaction,
                                int32_t* loadState, int32_t* lockState, int32_t* exceptionState,
                                int32_t* reserved, DskParam* methodName, uint32_t line);
    virtual int getExecutingMethod(int32_t* runsForClient, uint32_t* state, DskParam* method,
                                   uint32_t line);
    virtual int getMethodsStack(const DskObjectId* process, DskParam* descriptions, uint32_t line);
    virtual int isReceiverOnStack(const DskObjectId* receiver, bool& onStack, uint32_t line);
    virtual int getSchemaOid(DskObjectId* schema, uint32_t line);
    virtual int setSchema(const DskObjectId* schema, uint32_t line);
    virtual int getWorkingSchema(DskObjectId* schema, uint32_t line);
    virtual int setDelta(const DskObjectId* delta, uint32_t line);
    virtual int getDelta(DskObjectId* delta, uint32_t line);

    // ---- transactions and brackets --------------------------------------------
    virtual int beginTransaction(uint8_t kind, uint32_t line);
    virtual int endTransaction(uint8_t kind, uint32_t line);
    virtual int abortTransaction(uint8_t kind, uint32_t line);
    virtual int beginLoad(uint32_t line);
    virtual int endLoad(uint32_t line);
    virtual int beginLock(uint32_t line);
    virtual int endLock(uint32_t line);

    // ---- objects and buffers ---------------------------------------------------
    virtual int createObj(DskObjectId* oid, uint8_t creationType, DskParam* creationParameter,
                          DskParam* ownerParameter, uint8_t internal, uint32_t line);
    // options: the entry's parameters and result, then a third option, the
    // object that asks for the deletion (or none) and a fourth option.
    virtual int deleteObject(const DskObjectId* oid, DskParam* parameters, DskParam* result,
                             uint32_t option3, const DskObjectId* requester, uint32_t option4,
                             uint32_t line);
    virtual int recreateObject(const DskObjectId* oid, DskParam* creationParameter,
                               uint32_t dataLength, uint8_t option, uint32_t creationTime,
                               uint32_t line);
    virtual int cloneObject(const DskObjectId* source, DskBuffer** newBuffer, uint16_t classNo,
                            bool transient, bool copy, uint32_t line);
    virtual int copyObject(const DskObjectId* target, const DskObjectId* source, uint32_t line);
    virtual int getObject(const DskObjectId* oid, DskParam* cell, uint32_t line);
    virtual int updateEdition(const DskObjectId* oid, uint32_t line);
    virtual int clearBuffers(const DskObjectId* oid, uint32_t line);
    virtual int flushBuffers(const DskObjectId* processOid, const DskObjectId* oidOrClass,
                             uint8_t sharedTransient, uint8_t option, uint32_t line);
    virtual int getObjectBuffer(const DskObjectId* oid, DskBuffer** buffer, uint32_t line);
    virtual int changeBufferSize(DskBuffer** buffer, uint32_t newSize, uint32_t line);
    virtual int updateBufferEdition(DskBuffer* buffer, uint32_t line);
    virtual int getObjectGroup(DskParam* group, bool resynchronise, uint32_t line);
    virtual int lockObjectGroup(DskParam* group, uint8_t lockType, uint8_t duration,
                                uint32_t waitTime, bool wait, uint32_t line);
    virtual int unlockObjectGroup(DskParam* group, uint32_t line);
    // Does nothing: 0.
    virtual int getOwner(const DskObjectId* oid, uint32_t line);
    virtual int collectionPropertyHasInverse(const DskObjectId* collection, bool& hasInverse,
                                             uint32_t line);
    virtual int getLatestEdition(const DskObjectId* oid, uint32_t& edition, uint32_t line);
    virtual int getBufferEdition(DskObjectId* oid, uint32_t line);

    // ---- properties ------------------------------------------------------------
    virtual int getProperty(const DskObjectId* oid, DskParam* feature, DskParam* result,
                            uint32_t line);
    virtual int setProperty(const DskObjectId* oid, DskParam* feature, DskParam* value,
                            uint32_t line);
    virtual int getPropertyDesc(const DskObjectId* oid, DskParam* feature, void* descriptor,
                                uint32_t line);
    virtual int getBufferProperty(DskBuffer* buffer, DskParam* feature, DskParam* result,
                                  uint32_t line);
    virtual int setBufferProperty(DskBuffer* buffer, DskParam* feature, DskParam* value,
                                  uint32_t line);

    // ---- messages --------------------------------------------------------------
    virtual int sendMessage(const DskObjectId* receiver, DskParam* selector, DskParam* parameters,
                            DskParam* result, uint32_t flags, uint32_t line);
    virtual int sendMessageWithApp(const DskObjectId* receiver, DskParam* selector,
                                   DskParam* parameters, DskParam* result, uint32_t flags,
                                   const DskObjectId* application, uint32_t line);
    virtual int callPrimMethod(uint16_t primitiveType, DskParam* receiverValue, DskParam* selector,
                               DskParam* parameters, DskParam* result, uint32_t line);
    virtual int sendEventMsg(const DskObjectId* receiver, DskParam* selector, DskParam* parameters,
                             DskParam* result, uint32_t reportErrors, int32_t eventError,
                             uint32_t reportNotFound, int32_t notFoundError, uint32_t line,
                             const DskObjectId* application);
    // schemaNumber: none for komExecuteMethod.
    virtual int executeMethod(const DskObjectId* receiver, DskParam* schemaNumber, DskParam* method,
                              DskParam* parameters, DskParam* result, uint32_t line);
    virtual int executePrimMethod(uint16_t primitiveType, DskParam* receiverValue, DskParam* method,
                                  DskParam* parameters, DskParam* result, uint32_t line);
    virtual int inheritMethod(const DskObjectId* receiver, DskParam* parameters, DskParam* result,
                              uint32_t line);
    virtual int importMethod(const DskObjectId* receiver, DskParam* selector, DskParam* parameters,
                             DskParam* result, uint32_t line);
    virtual int sendDbMsg(const DskObjectId* target, DskParam* message, DskParam* parameters,
                          DskParam* result, uint32_t line);
    virtual int loadMethodAddress(uint16_t classNo, const char* methodName, uint32_t line);
    virtual int sendMsgToBuffer(DskBuffer* buffer, DskParam* selector, DskParam* parameters,
                                DskParam* result, uint32_t flags, uint32_t line);
    virtual int sendMsgToBufferWithApp(DskBuffer* buffer, DskParam* selector, DskParam* parameters,
                                       DskParam* result, uint32_t flags,
                                       const DskObjectId* application, uint32_t line);
    virtual int invokeMethodOnBuffer(DskBuffer* buffer, const DskObjectId* contextOid,
                                     const DskObjectId* methodOid, DskParam* parameters,
                                     DskParam* result, uint32_t line);
    virtual int invokeMethod(const DskObjectId* receiver, const DskObjectId* appContext,
                             const DskObjectId* methodOid, DskParam* parameters, DskParam* result,
                             uint32_t line);
    virtual int getBoundMethodOid(const DskObjectId* oid, DskParam* selector,
                                  DskObjectId* methodOid, uint32_t line);
    virtual int beginFilterHandler(const DskObjectId* receiver, void* chainedHandler,
                                   DskParam* method, uint32_t line);
    virtual int endFilterHandler(uint32_t line);

    // ---- locks -----------------------------------------------------------------
    // wait: a conflict raises a lock exception; locked (may be null) receives
    // whether the lock is held; option goes to the class agent.
    virtual int lockObject(const DskObjectId* oid, uint8_t lockType, uint8_t duration,
                           uint32_t timeout, uint32_t wait, uint32_t* locked, uint8_t option,
                           uint32_t line);
    virtual int unlockObject(const DskObjectId* oid, uint32_t line);
    virtual int getLockStatus(const DskObjectId* oid, uint8_t& lockType, uint8_t& duration,
                              DskObjectId& owner, uint32_t line);

    // ---- notifications and events ------------------------------------------------
    virtual int beginNotification(DskParam* subscriber, DskParam* interfaceMethod,
                                  const DskObjectId* target, uint32_t eventType,
                                  uint32_t responseType, uint32_t onceOnly, uint32_t tag,
                                  uint32_t line);
    virtual int endNotification(const DskObjectId* target, uint32_t eventType, DskParam* subscriber,
                                DskParam* interfaceMethod, uint32_t line);
    // kind: 1 user event, 2 synchronised-database event, 5 development event.
    virtual int causeEvent(const DskObjectId* target, uint32_t eventType, bool immediate,
                           DskParam* userInfo, const DskObjectId* causer, uint32_t kind,
                           uint32_t line);

    // ---- versions --------------------------------------------------------------
    virtual int createVersion(const DskObjectId* oid, DskObjectId* newVersion, uint32_t line);
    virtual int createBranchVersion(const DskObjectId* oid, DskObjectId* branchFirst,
                                    uint16_t* branchNumber, uint32_t line);
    virtual int getObjectBranches(const DskObjectId* oid, uint16_t* count, uint32_t line);
    virtual int getBranchObjects(const DskObjectId* oid, uint16_t branch, DskParam* result,
                                 uint32_t line);
    virtual int getBranchLastObject(const DskObjectId* oid, uint16_t branch, DskObjectId* last,
                                    uint32_t line);
    virtual int getBranchObject(const DskObjectId* oid, uint16_t branch, uint32_t version,
                                DskObjectId* found, uint32_t line);
    virtual int getParentObject(const DskObjectId* oid, DskObjectId* parent, uint32_t line);
    virtual int deleteNextVersions(const DskObjectId* oid, uint32_t line);
    virtual int deletePriorVersions(const DskObjectId* oid, uint32_t line);
    virtual int isLatestVersion(const DskObjectId* oid, bool& latest, uint32_t line);

    // ---- exceptions --------------------------------------------------------------
    virtual int armExceptionHandler(const DskObjectId* receiver, const DskObjectId* exceptionClass,
                                    DskParam* method, DskParam* parameters, uint8_t global,
                                    uint32_t line);
    virtual int disarmExceptionClassHandler(const DskObjectId* exceptionClass, uint8_t global,
                                            uint32_t line);
    virtual int raiseExceptionObject(const DskObjectId* exception, uint8_t kind, uint32_t line);
    virtual int getExceptionUnwindState(bool& unwinding, uint32_t line);
    virtual int getExceptionHistory(DskParam* history, uint32_t line);

    // ---- classes, schemas and meta objects ------------------------------------
    virtual int isKindOf(const DskObjectId* oid, uint16_t classNo, uint32_t& isKind, uint32_t line);
    virtual int respondsTo(const DskObjectId* oid, uint16_t interfaceNo, uint32_t& responds,
                           uint32_t line);
    virtual int getClassOid(uint16_t classNo, DskObjectId* classOid, uint32_t line);
    virtual int getOidForMetaObject(uint32_t kind, uint16_t schemaNo, uint32_t unused,
                                    uint32_t first, uint32_t second, DskObjectId* oid,
                                    uint32_t line);
    virtual int classNewVersion(const DskObjectId* classOid, uint32_t line);
    virtual int closeClass(const DskObjectId* classOid, const DskObjectId* databaseOid,
                           uint32_t line);
    virtual int updateClass(const DskObjectId* classOid, uint8_t kind, uint32_t line);
    virtual int updateMethod(const DskObjectId* methodOid, char updateType, const char* name,
                             uint16_t classNo, char methodType, uint16_t methodNo, uint32_t line);
    virtual int canUpdateClass(uint16_t classNo, uint16_t schemaNo, DskParam* blocking,
                               uint32_t line);
    virtual int canReorgClass(uint16_t classNo, DskParam* blocking, uint32_t line);
    virtual int canReorgSchema(uint16_t schemaNo, DskParam* blocking, uint32_t line);

    // ==== what the object caches use ================================================
    // The fields below are read and written by the caches, under the cache
    // mutex or by the process's own thread, as each says.

    // ---- routing of cache requests to the process's server agents ------------------
    // By the cache's kind: the persistent server agent for the persistent
    // cache, the transient one otherwise. The result is the server agent's,
    // unchanged; the base answers 1068.
    virtual int fetchFromServerAgent(ObjectCacheMgr* cache, DskBuffer* image);
    virtual int fetchGroupFromServerAgent(ObjectCacheMgr* cache, DskParam* list);
    // obtained: the lock type granted (left at 0xFF when none is reported).
    virtual int lockFromServerAgent(ObjectCacheMgr* cache, DskBuffer* image,
                                    const LockRequest& request, uint8_t& obtained);
    // obtained: one lock type per entry of the list.
    virtual int lockGroupFromServerAgent(ObjectCacheMgr* cache, DskParam* list,
                                         const LockRequest& request, uint8_t* obtained);
    // The lock type the process holds (0 when none); the image is read only
    // when that lock is exclusive.
    virtual int refreshFromServerAgent(ObjectCacheMgr* cache, DskBuffer* image, uint8_t& held);
    virtual int putToServerAgent(ObjectCacheMgr* cache, DskBuffer* image);
    // The given server agent's putObject for the process.
    virtual int serverPutObject(ServerAgent* agent, DskBuffer* image);
    // Bits 10-11 of a persistent owner's repInfo, shifted down by 8, from
    // its edition record; a transient owner answers 0 and leaves bits.
    virtual int getOwnerCacheBits(const DskObjectId& owner, uint16_t& bits);

    // While a lock exception raised for this buffer (after 1027) is on the
    // process's exception stack; the base has none.
    virtual bool isLocking(const CacheBuffer* buffer) const;
    // The process's current schema agent (owner reads of sub-objects); none
    // in the base.
    virtual SchemaAgent* getSchemaAgent();

    // ---- what the method descriptors read ---------------------------------------------
    // Writes the process's state to the log (before an internal-error
    // assertion of a descriptor); the base writes its handle.
    virtual void logState();
    // Passed unchanged to the interpreter's entry points.
    void* interpreterContext = nullptr;
    // Read by an external-method call that caught a KomException: when not
    // 0 it is the call's result in place of the exception's sub-code.
    int32_t pendingExceptionResult = 0;

    // ---- what the property descriptors ask (base: 1068, or nothing) ------------------
    // The process's central error path: the error to report, or 0 when a
    // handler resolved or resumed the situation. The descriptors raise kind
    // 20 (the continuable decimal truncation, 4043, with the value's text).
    virtual int handleException(int32_t kind, const DskObjectId* oid, int error, uint32_t trace,
                                DskParam* extraText);
    // Slob and blob sub-objects of an owner's record: read into a cell (an
    // 8-byte reference with length word 0 is the empty value), write (the
    // reference is updated), delete (nothing for edition word 0; the
    // reference is cleared).
    virtual int readBlobObject(DskBuffer* owner, const DskObjectId& subObject, uint32_t offset,
                               DskParam* cell, ObjectCacheMgr* cache, uint32_t trace);
    virtual int writeBlobObject(DskBuffer* owner, const DskObjectId& subObject, uint32_t offset,
                                const DskParam* cell, uint32_t byteLength, ObjectCacheMgr* cache);
    virtual int deleteBlobObject(DskBuffer* owner, const DskObjectId& subObject, uint32_t offset,
                                 ObjectCacheMgr* cache);
    // The class number a sub-object of an owner whose class number lies in
    // 1280 to 2047 uses for a root-schema type's number (base: unchanged).
    virtual uint16_t mapSubObjectClassNumber(uint16_t classNo);
    // Switches the descriptors read on each call.
    uint8_t truncateDecimalOverflow = 0;
    uint8_t propagateUpdates = 1;
    uint8_t maintainKeys = 1;

    // ---- the work image --------------------------------------------------------------
    // The image reads from the server agent go into: room for dataSize
    // bytes after the 43-byte header; when it grows, the header is kept and,
    // with setStandard, the new size becomes the standard one. Null when the
    // kernel heap refuses (-100 for the caller).
    DskBuffer* ensureWorkBuffer(uint32_t dataSize, bool setStandard);
    // Back to the standard size when larger (contents not kept).
    void shrinkWorkBuffer();
    DskBuffer* getWorkBuffer() const { return _workBuffer; }
    // Bytes of the work image after its 43-byte header.
    uint32_t workBufferCapacity() const {
        return _workCapacity > DskBuffer::HeaderSize ? _workCapacity - DskBuffer::HeaderSize : 0;
    }

    // ---- transaction lists ------------------------------------------------------------
    // The ends of the process's two transaction lists, threaded through the
    // buffers' process links: the base holds the newest buffer, the tail the
    // oldest.
    CacheBuffer* getPersistentBaseBuffer() const { return _persistentBase; }
    CacheBuffer* getPersistentTailBuffer() const { return _persistentTail; }
    CacheBuffer* getTransientBaseBuffer() const { return _transientBase; }
    CacheBuffer* getTransientTailBuffer() const { return _transientTail; }
    void setPersistentBaseBuffer(CacheBuffer* buffer) { _persistentBase = buffer; }
    void setPersistentTailBuffer(CacheBuffer* buffer) { _persistentTail = buffer; }
    void setTransientBaseBuffer(CacheBuffer* buffer) { _transientBase = buffer; }
    void setTransientTailBuffer(CacheBuffer* buffer) { _transientTail = buffer; }

    // ---- overdraft ----------------------------------------------------------------------
    // The buffers whose space the cache lent to other processes; the list
    // exists while it has a buffer.
    void addOverdrawnBuffer(CacheBuffer* buffer);
    void removeOverdrawnBuffer(CacheBuffer* buffer);
    void replaceOverdrawnBuffer(CacheBuffer* from, CacheBuffer* to);
    bool isOverdrawnBuffer(const CacheBuffer* buffer) const;
    // Drops the overdrawn mark of every listed buffer and forgets them.
    void clearOverdrawnBuffers();

    // ---- modes and flags (bytes) ---------------------------------------------------------
    uint8_t noLocks = 0;
    uint8_t lockState = 0;
    uint8_t transactionState = 0;
    uint8_t loadState = 0;
    uint8_t remoteTransactionState = 0;
    uint8_t transientTransactionState = 0;
    uint8_t noAudit = 0;
    int32_t methodTransactionLevel = 0;
    uint8_t readingFromCache = 0;
    // Set when the process begins a transaction: releaseProcessBuffers then
    // releases the buffers it owns.
    uint8_t beganTransaction = 0;
    // Overflow flags: a modified buffer went to the server agent early.
    uint8_t persistentOverflow = 0;
    uint8_t sharedTransientOverflow = 0;
    uint8_t methodTransientOverflow = 0;
    // A stub or an already-written buffer left the transaction list: reads
    // then ask for the process's own uncommitted image.
    uint8_t persistentStubReleased = 0;
    uint8_t sharedTransientStubReleased = 0;
    // Objects of user classes are locked in the cache only.
    uint8_t bypassUserClasses = 0;
    // Sub-object collections are allocated without reading their owner.
    uint8_t skipOwnerReads = 0;
    // Keeps the server agent from recording the process's updated objects.
    uint8_t suppressUpdatedObjects = 0;

    // The process's state while the caches end its server-agent
    // transaction: WAITING, 1 while the buffers are sent.
    enum : int32_t { WAITING = 0, SENDING = 1 };
    int32_t status = WAITING;

    // The bytes the process owes a cache.
    uint32_t overdraftBuffersSize = 0;
    // Copies of the cache's counters after each change.
    uint32_t cacheReadStartCount = 0;
    uint32_t cacheReadStopCount = 0;
    uint32_t cacheWriteStartCount = 0;
    uint32_t cacheWriteStopCount = 0;
    // One per cache hit, miss and allocation.
    uint64_t cacheOperations = 0;
    // IO slots of the process in the persistent and transient caches (0:
    // none yet); the allocation index in the transient cache.
    uint16_t persistentIOSlot = 0;
    uint16_t transientIOSlot = 0;
    uint16_t transientAllocationIndex = 0;
    uint32_t processNumber = 0; // 0 is never used

    // The error of the last failed owner read.
    int lastOwnerError = 0;
    // The object of the last 1027 from a lock request.
    DskObjectId lastLockErrorOid{};
    // The object and buffer of the lock conflict being reported.
    DskObjectId lockedObjectOid{};
    CacheBuffer* lockedObjectBuffer = nullptr;
    // The process that holds a lock this process was refused (filled by the
    // server agent).
    DskObjectId lockedByOid{};
    // Passed unchanged with every lock request.
    uint8_t lockLevels = 0;
    // The class identifier and length of the last image sent.
    uint16_t lastSentClassId = 0;
    uint32_t lastSentLength = 0;

private:
    // Frees the work image and the overdrawn list (the destructor).
    void releaseCacheFields();

    DskBuffer* _workBuffer = nullptr;
    uint32_t _workCapacity = 0;
    uint32_t _standardWorkCapacity = DskBuffer::HeaderSize + 4096;
    CacheBuffer* _persistentBase = nullptr;
    CacheBuffer* _persistentTail = nullptr;
    CacheBuffer* _transientBase = nullptr;
    CacheBuffer* _transientTail = nullptr;
    std::vector<CacheBuffer*>* _overdrawn = nullptr;
};

// The calling thread's process agent (null when none is bound), and binding
// one to the calling thread (null unbinds). Remote agents bind themselves
// while they serve a request; the sign-on entry binds a new local agent.
KOS_EXPORT ProcessAgent* kernelThreadProcess();
KOS_EXPORT void bindKernelThreadProcess(ProcessAgent* agent);

// KOM_ERR_INVALID_HANDLE (1042) when the node agent no longer has the
// agent registered, else 0 with the agent in out.
KOS_EXPORT int checkProcessAgent(ProcessAgent* agent, ProcessAgent*& out);
