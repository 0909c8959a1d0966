// The database agent: the object through which the object manager, the
// database utilities and the flat "kdb" entry points drive the persistent
// database. DbAgentInterface is the abstract interface (its default bodies
// answer 1068, "not supported"); zev::DbAgent forwards every operation to one
// zev::Database; zev::DiagDbAgent adds diagnostic hooks.
//
// Two call patterns:
//  - user calls validate the handle and mark the user busy
//    (Database::enterUserCall: 3011, 3072, 3081), run the operation for that
//    user and return Database::leaveUserCall of the result (which logs
//    unexpected errors);
//  - direct calls pass the result through DbAgent::_exit, which logs a
//    non-zero result as "DbAgent::<member> call failed due to error: ...".
//
// Life cycle: constructed (no database) -> initialize (database created and
// open; on failure none again) -> sign-ons, user calls, sign-offs ->
// finalize (database closed and destroyed) -> destroy. Operations other than
// initialize, finalize and the utility openers need the database: without
// one they answer 3052.
//
// The agent has no lock of its own; the database serialises. One handle
// runs one call at a time (a second concurrent call gets 3081).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "db_agent_callbacks.h"
#include "db_status.h"
#include "db_user.h"
#include "dsk_buffer.h"
#include "dsk_param.h"
#include "dsk_types.h"
#include "kelp_string.h"
#include "kos_diag_file.h"
#include "kos_export.h"
#include "komdb_heap.h"

namespace zev {
class Database;
struct KomDbLock;
struct KomDbLockList;
struct DbControlFileInfo;
struct KomDbControlInfo;
} // namespace zev

// Format code of the database request cell of sendMessage: the body holds
// the request kind (u32) and the request code (u32).
constexpr PFormat DSKDBREQUEST = 47;

// Request kinds of sendMessage.
enum DbRequestKind : uint32_t {
    DbRequestObject = 1,    // object requests (receiver buffer, two cells)
    DbRequestAdmin = 2,     // administration requests
    DbRequestDiagHook = 3,  // refused (3117): hooks are set in-process only
    DbRequestSdsAgent = 4,  // the synchronised service's current agent
    DbRequestSdsSecondary = 5, // the secondary agent's relational requests
};

// Reads and writes the kind and code of a request cell.
inline uint32_t dbRequestKind(const DskParam& cell) {
    uint32_t v;
    std::memcpy(&v, cell.body.bytes, 4);
    return v;
}
inline uint32_t dbRequestCode(const DskParam& cell) {
    uint32_t v;
    std::memcpy(&v, cell.body.bytes + 4, 4);
    return v;
}
inline void setDbRequest(DskParam& cell, uint32_t kind, uint32_t code) {
    std::memset(&cell.header, 0, sizeof cell.header);
    cell.header.format = DSKDBREQUEST;
    std::memcpy(cell.body.bytes, &kind, 4);
    std::memcpy(cell.body.bytes + 4, &code, 4);
}

class KOS_EXPORT DbAgentInterface {
public:
    // The factories: a new agent on the database heap (no database yet), or
    // null when memory runs out.
    static DbAgentInterface* getPersistentDbAgentInterface();
    static DbAgentInterface* getDiagPersistentDbAgentInterface();
    // Deletes the agent through its virtual destructor; null does nothing.
    static void destroy(DbAgentInterface* agent);

    DbAgentInterface() = default;
    DbAgentInterface(const DbAgentInterface&) = default;
    DbAgentInterface& operator=(const DbAgentInterface&) { return *this; }
    virtual ~DbAgentInterface();

    virtual int initialize(const char* name, const char* path, uint32_t flags) = 0;
    virtual int finalize() = 0;
    virtual int userSignOn(DskHandle& handle, const char* userName, uint16_t mode,
                           uint16_t usage, bool internal) = 0;
    virtual int userSignOff(const DskHandle& handle) = 0;
    // updateTime: the file's update time in seconds since 1970.
    virtual int openFile(const DskHandle& handle, uint16_t fileNumber, const char* fileName,
                         const char* directory, uint16_t openMode, int32_t& updateTime) = 0;
    virtual int closeFile(const DskHandle& handle, uint16_t fileNumber) = 0;
    virtual int resetFile(const DskHandle& handle, uint16_t fileNumber) = 0;
    virtual int createObject(const DskHandle& handle, DskBuffer* buffer) = 0;
    virtual int deleteObject(const DskHandle& handle, DskBuffer* buffer) = 0;
    virtual int getObject(const DskHandle& handle, DskBuffer* buffer) = 0;
    virtual int getAndDeleteObject(const DskHandle& handle, DskBuffer* buffer);
    virtual int getEdition(const DskHandle& handle, DskBuffer* buffer) = 0;
    virtual int updateObject(const DskHandle& handle, DskBuffer* buffer) = 0;
    virtual int getOid(const DskHandle& handle, DskBuffer* buffer) = 0;
    virtual int getInstanceCount(const DskHandle& handle, uint16_t fileNumber, ClassID classId,
                                 uint32_t& count) = 0;
    virtual int sendMessage(const DskHandle& handle, const DskBuffer* receiver,
                            const DskParam* request, DskParam* input, DskParam* output) = 0;
    virtual int createLock(const DskHandle& handle, const zev::KomDbLock& lock) = 0;
    virtual int deleteLock(const DskHandle& handle, const zev::KomDbLock& lock) = 0;
    virtual int updateLock(const DskHandle& handle, const zev::KomDbLock& lock) = 0;
    virtual int getProcessLocks(const DskHandle& handle, const DskObjectId& first,
                                const DskObjectId& second, zev::KomDbLockList& list,
                                uint8_t& more) = 0;
    virtual int getObjectLocks(const DskHandle& handle, const DskObjectId& first,
                               const DskObjectId& second, zev::KomDbLockList& list,
                               uint8_t& more) = 0;
    virtual int getAllLocks(const DskHandle& handle, const DskObjectId& first,
                            const DskObjectId& second, zev::KomDbLockList& list, uint8_t& more) = 0;
    virtual int mgmtRequest(uint32_t request, DskParam* input, DskParam* output);
    virtual int updateFileControlRecField(const DskHandle& handle, uint16_t fileNumber,
                                          int field1, int field2, const char* text1,
                                          const char* text2, uint64_t value1, uint64_t value2);
    virtual int addFile(const DskHandle& handle, uint16_t fileNumber, const char* fileName,
                        const char* directory);
    virtual int deleteFile(const DskHandle& handle, uint16_t fileNumber);
    virtual int removeFile(const DskHandle& handle, uint16_t fileNumber);
    virtual int beginTransaction(const DskHandle& handle, bool unaudited, uint64_t& tranId);
    virtual int commitTransaction(uint64_t tranId);
    virtual int commitTransaction(const DskHandle& handle);
    virtual int endTransaction(const DskHandle& handle);
    virtual int abortTransaction(const DskHandle& handle);
    virtual int getLockOwner(const DskHandle& handle, DskHandle& owner, uint64_t& value);
    virtual int changeAccessMode(const DskHandle& handle, uint16_t mode, uint16_t usage);
    virtual int changeUserId(const DskHandle& handle, const DskHandle& target,
                             const char* userName);
    virtual void registerUserSignonCallback(UserSignonCallback callback);
    virtual void registerUserSignoffCallback(UserSignoffCallback callback);
    virtual void registerDbUpdateCallback(DbUpdateCallback callback);
    virtual void registerTransactionActionCallback(TransactionActionCallback callback);
    virtual void registerSystemActionCallback(SystemActionCallback callback);
    virtual void registerDbRoleChangeCallback(void (*callback)(uint32_t role));
    virtual void registerCauseEventCallback(CauseEventCallback callback);
    virtual void registerGenericCallback(GenericCallback callback);
    virtual int activateSecondaryRole();
    virtual int deactivateSecondaryRole();
    virtual int releaseTransaction(uint64_t tranId);
    virtual int sdsCauseEvent(const DskHandle& handle, const DskObjectId& oid, uint32_t word1,
                              uint32_t word2, const void* data, uint32_t length);
};

namespace zev {

// The agent of one persistent database.
class KOS_EXPORT DbAgent : public DbAgentInterface {
public:
    // Allocated on the database heap.
    KOS_HEAP_OPERATORS(zev::heap())

    DbAgent() = default;
    // Not copyable: a copy would share the database object that each copy's
    // destruction deletes.
    DbAgent(const DbAgent&) = delete;
    DbAgent& operator=(const DbAgent&) = delete;
    // Destroys the database object first (without closing it cleanly).
    ~DbAgent() override;

    Database* getDatabase() const { return _database; }

    int initialize(const char* name, const char* path, uint32_t flags) override;
    // Closes and destroys the database; reports the close's error (0
    // without a database).
    int finalize() override;
    int userSignOn(DskHandle& handle, const char* userName, uint16_t mode, uint16_t usage,
                   bool internal) override;
    int userSignOff(const DskHandle& handle) override;
    // Reports 3004 (file not mapped) as it is; a 3047 (control record
    // repaired) is answered by one more open.
    int openFile(const DskHandle& handle, uint16_t fileNumber, const char* fileName,
                 const char* directory, uint16_t openMode, int32_t& updateTime) override;
    int closeFile(const DskHandle& handle, uint16_t fileNumber) override;
    int resetFile(const DskHandle& handle, uint16_t fileNumber) override;
    int createObject(const DskHandle& handle, DskBuffer* buffer) override;
    int deleteObject(const DskHandle& handle, DskBuffer* buffer) override;
    int getObject(const DskHandle& handle, DskBuffer* buffer) override;
    int getEdition(const DskHandle& handle, DskBuffer* buffer) override;
    int updateObject(const DskHandle& handle, DskBuffer* buffer) override;
    int getOid(const DskHandle& handle, DskBuffer* buffer) override;
    int getInstanceCount(const DskHandle& handle, uint16_t fileNumber, ClassID classId,
                         uint32_t& count) override;
    // 1000 for a request cell of another format; 3117 for an unlisted kind
    // (3 included); 3118 for an unlisted or, read-only, forbidden request.
    int sendMessage(const DskHandle& handle, const DskBuffer* receiver, const DskParam* request,
                    DskParam* input, DskParam* output) override;
    int createLock(const DskHandle& handle, const zev::KomDbLock& lock) override;
    int deleteLock(const DskHandle& handle, const zev::KomDbLock& lock) override;
    int updateLock(const DskHandle& handle, const zev::KomDbLock& lock) override;
    int getProcessLocks(const DskHandle& handle, const DskObjectId& first,
                        const DskObjectId& second, zev::KomDbLockList& list, uint8_t& more) override;
    int getObjectLocks(const DskHandle& handle, const DskObjectId& first,
                       const DskObjectId& second, zev::KomDbLockList& list, uint8_t& more) override;
    int getAllLocks(const DskHandle& handle, const DskObjectId& first, const DskObjectId& second,
                    zev::KomDbLockList& list, uint8_t& more) override;
    int updateFileControlRecField(const DskHandle& handle, uint16_t fileNumber, int field1,
                                  int field2, const char* text1, const char* text2,
                                  uint64_t value1, uint64_t value2) override;
    // Adds (and opens) a database file for the user; directory relative to
    // the database directory.
    int addFile(const DskHandle& handle, uint16_t fileNumber, const char* fileName,
                const char* directory) override;
    int beginTransaction(const DskHandle& handle, bool unaudited, uint64_t& tranId) override;
    int commitTransaction(uint64_t tranId) override;
    int commitTransaction(const DskHandle& handle) override;
    int endTransaction(const DskHandle& handle) override;
    int abortTransaction(const DskHandle& handle) override;
    int changeAccessMode(const DskHandle& handle, uint16_t mode, uint16_t usage) override;
    int changeUserId(const DskHandle& handle, const DskHandle& target,
                     const char* userName) override;
    void registerUserSignonCallback(UserSignonCallback callback) override;
    void registerUserSignoffCallback(UserSignoffCallback callback) override;
    void registerDbUpdateCallback(DbUpdateCallback callback) override;
    void registerTransactionActionCallback(TransactionActionCallback callback) override;
    void registerSystemActionCallback(SystemActionCallback callback) override;
    void registerDbRoleChangeCallback(void (*callback)(uint32_t role)) override;
    void registerCauseEventCallback(CauseEventCallback callback) override;
    void registerGenericCallback(GenericCallback callback) override;
    int activateSecondaryRole() override;
    int deactivateSecondaryRole() override;
    int releaseTransaction(uint64_t tranId) override;
    int sdsCauseEvent(const DskHandle& handle, const DskObjectId& oid, uint32_t word1,
                      uint32_t word2, const void* data, uint32_t length) override;

    // ---- Utility operations (db_agent_utility.cpp)

    // Opening without the object manager.
    int utilityInitialize(const char* path, uint32_t flags);
    int utilityOpen(DskHandle& handle, uint16_t mode, uint16_t usage, bool raw);
    int initialiseForRestore(const char* path, uint32_t flags);
    // Destroys the database object whatever the result.
    int finalisePostRestore(bool keepOpenFlag);
    int createDatabase();
    int deleteDatabase();

    // Files and control information (direct calls ignore the handle).
    int enableSysFileUpdates(const DskHandle& handle);
    int disableSysFileUpdates(const DskHandle& handle);
    int getFileControlRecField(const DskHandle& handle, uint16_t fileNumber, int field1,
                               int field2, KelpTextString& text1, KelpTextString& text2,
                               uint64_t& value1, uint64_t& value2);
    int getControlFileInfo(DbControlFileInfo& info);
    int getControlInfo(KomDbControlInfo& info);
    int setControlInfo(const DskHandle& handle, const KomDbControlInfo& info);

    // Journals.
    // An empty directory means the database's current journal directory.
    int verifyJournal(DbStatusCallback callback, KelpTextString directory, uint32_t number,
                      uint32_t& errorCount);
    int dumpJournal(DbStatusCallback callback, KelpTextString directory, uint32_t number,
                    uint32_t& errorCount);
    int journalingRates(DbStatusCallback callback, KelpTextString directory, uint32_t first,
                        uint32_t last, uint32_t interval, uint32_t& errorCount);
    int getActiveJournalDirectory(KelpTextString& directory);
    int getArchiveJournalDirectory(KelpTextString& directory);
    // The lowest and highest journal numbers in the current journal
    // directory (0, 0 when none). Always 0, not logged.
    int getJournalNumberRange(uint32_t& lowest, uint32_t& highest);
    // 3206 on a secondary, 3079 in mode Archive, else a user-forced switch.
    int closeCurrentJournal();
    // Configuration audit records (not logged): 3206 on a secondary, 3096
    // with auditing off or a reorganisation in progress.
    int auditParasiticData(const char* libraryName, const char* entryName, uint32_t length,
                           const void* data);
    int auditVersionCheck(const char* libraryName, const char* entryName, uint32_t length,
                          const void* data);

    // Transaction groups: user calls the database answers with 1068.
    int beginTransactionGroup(const DskHandle& handle);
    int commitTransactionGroup(const DskHandle& handle);
    int abortTransactionGroup(const DskHandle& handle);

protected:
    // Creates the database object when there is none (3018).
    int _touchDatabase();
    void _destroyDatabase();
    // Returns result; logs "<member> call failed due to error: <text> (<n>)"
    // when it is not 0.
    int _exit(const char* member, int result);
    // endTransaction (abort false) or abortTransaction as a user call; the
    // id of the user's transaction into tranId when given.
    int _endTransaction(const DskHandle& handle, bool abort, uint64_t* tranId);

    Database* _database = nullptr;
};

// Diagnostic hooks, process-wide, set through the in-process C++ interface
// only (never from a request cell). A hook should be set before the calls it
// is to observe.
using DbHookCallback = void (*)(uint32_t action, uint64_t tranId); // 1 commit, 2 abort
using ExtBasicFileIOHookCallback = KOSDiagFile::Callback;
using ExtDirectFileIOHookCallback = KOSDiagDirectFile::Callback;

// The agent with diagnostic hooks: its database's files report every file
// operation to the file hooks (a non-zero answer fails the operation), and
// ends and aborts of transactions are reported to the transaction hook.
class KOS_EXPORT DiagDbAgent : public DbAgent {
public:
    static std::atomic<DbHookCallback> _dbHookCB;
    static std::atomic<ExtBasicFileIOHookCallback> _extBasicFileIOHookCB;
    static std::atomic<ExtDirectFileIOHookCallback> _extDirectFileIOHookCB;

    // Forward to the registered file hooks; 0 when none is registered.
    static int basicFileioCallback(KOSFile::FileOp op, int userData, const KOSFile* file,
                                   uint64_t offset, const void* data, unsigned length);
    static int directFileioCallback(KOSFile::FileOp op, int userData, const KOSFile* file,
                                    uint64_t offset, const void* data, unsigned length,
                                    const DirectBuffer* buffer);

    // As DbAgent's, with the file hooks given to the database first;
    // failures are not logged by the agent.
    int initialize(const char* name, const char* path, uint32_t flags) override;
    // As DbAgent's; on success the transaction hook sees (1 or 2, the id).
    int endTransaction(const DskHandle& handle) override;
    int abortTransaction(const DskHandle& handle) override;
};

} // namespace zev

// ---- Flat entry points (kdb_entry.cpp), bound by name. Each checks that
// the agent is the process-wide one made by kdbInitialise (3011 otherwise).
extern "C" {
KOS_EXPORT int kdbInitialise(const char* path, uint32_t flags, DbAgentInterface** agent);
KOS_EXPORT int kdbOpenDatabase(DbAgentInterface* agent, const char* userName,
                               const char* reserved, uint16_t mode, uint16_t usage,
                               DskHandle** handle);
KOS_EXPORT int kdbCloseDatabase(DbAgentInterface* agent, DskHandle* handle);
KOS_EXPORT int kdbAuditParasiticData(DbAgentInterface* agent, const char* libraryName,
                                     const char* entryName, uint32_t length, const void* data);
KOS_EXPORT int kdbAuditVersionCheck(DbAgentInterface* agent, const char* libraryName,
                                    const char* entryName, uint32_t length, const void* data);
KOS_EXPORT int kdbFinalise(DbAgentInterface* agent);
KOS_EXPORT int kdbInitialiseA(const char* path, uint32_t flags, DbAgentInterface** agent);
KOS_EXPORT int kdbOpenDatabaseA(DbAgentInterface* agent, const char* userName,
                                const char* reserved, uint16_t mode, uint16_t usage,
                                DskHandle** handle);
KOS_EXPORT int kdbCloseDatabaseA(DbAgentInterface* agent, DskHandle* handle);
KOS_EXPORT int kdbAuditParasiticDataA(DbAgentInterface* agent, const char* libraryName,
                                      const char* entryName, uint32_t length, const void* data);
KOS_EXPORT int kdbAuditVersionCheckA(DbAgentInterface* agent, const char* libraryName,
                                     const char* entryName, uint32_t length, const void* data);
KOS_EXPORT int kdbFinaliseA(DbAgentInterface* agent);
}
