// A database file proper: an IndexedFile with the object and sub-object
// indexes (roots in header slots 1 and 2), the writer lock "DB_File" that
// serialises structural changes of the file, the reorganisation state and
// the checks that refuse updates.
//
// File-number classes, set at open: 21 to 30 system files, 31 to 39 schema
// files. The object-space lock of a DbFile is named "DbFile_%03d".
//
// Ownership: the database creates one DbFile per file number on first use
// and destroys it when the file is closed. The reorganisation target is
// another DbFile of the same database, not owned. No user is stored here:
// the update check is given what it needs of the calling user.
#pragma once

#include <atomic>
#include <cstdint>

#include "files/db_object_ops.h"
#include "files/indexed_file.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class Auditor;
class DbUser;

class KOS_EXPORT DbFile : public IndexedFile {
public:
    DbFile(EngineContext* context, uint16_t fileNumber);
    ~DbFile() override;

    // Sets the file-class flags and the refuse-ordinary-updates mark (open
    // flag 0x10); for file 21 reports the file layer's configuration to the
    // database log; then the base open.
    int open(const char* directory, const char* name, uint32_t access, uint32_t openFlags,
             DiagnosticCallback diagnostic = nullptr) override;
    int close() override;
    // The header part of IndexedFile::create; the index layer then attaches
    // the object and sub-object indexes (block size 2048 when the header
    // holds 0). Open state 3.
    int create(uint64_t growthIncrement, uint64_t initialSize, uint32_t indexCompressionRatio,
               bool spaceReuse) override;

    // The writer lock: one writer at a time, recorded by thread id. Taking
    // it twice on one thread or releasing it from another thread ends the
    // process through the assertion handler.
    void acquireWriteLock();
    void releaseWriteLock();
    uint32_t getWriteLockThreadId() const {
        return _writeLockThreadId.load(std::memory_order_acquire);
    }
    // Readers take the lock shared through it.
    GroupLock2__& getWriterLock() { return _writerLock; }

    // Header flag 0x02 (reorganised, not yet validated: updates refused),
    // header written.
    int setReorganising();
    int clearReorganising();
    bool isReorganised();

    // 0 when the calling user may update the file, else: 3116 while updates
    // are disallowed or the file is reorganised (except for the
    // reorganisation's own user); 3083 for a read-only system file, 3037 for
    // another read-only file or while ordinary updates are refused; 3012 for
    // a schema file that requires a transaction when the user is in none.
    // Refusals are logged.
    int checkUpdateAllowed(bool reorganisingUser, bool userInTransaction);
    // The same for a user: its reorg mark and its transaction state.
    int checkUpdateAllowed(DbUser* user);

    // Takes the writer lock (and keeps it) and stores the target that dual
    // updates also go to; detach only forgets the target.
    void attachReorgTarget(DbFile* target);
    void detachReorgTarget() { _reorgTarget.store(nullptr, std::memory_order_release); }
    DbFile* getReorgTarget() const { return _reorgTarget.load(std::memory_order_acquire); }

    // Files 21 and 31 hold the classes numbered 0x8000 to 0xBFFF.
    bool matchesClassNumber(uint16_t classNumber) const;

    bool isSystemFile() const { return _systemFile; }
    bool isSchemaFile() const { return _schemaFile; }
    void setUpdatesDisallowed(bool on) { _updatesDisallowed.store(on); }
    bool getUpdatesDisallowed() const { return _updatesDisallowed.load(); }
    void setRefuseOrdinaryUpdates(bool on) { _refuseOrdinaryUpdates.store(on); }
    bool getRefuseOrdinaryUpdates() const { return _refuseOrdinaryUpdates.load(); }
    void setSchemaTransactionRequired(bool on) { _schemaTransactionRequired.store(on); }
    bool getSchemaTransactionRequired() const { return _schemaTransactionRequired.load(); }

    // Modes set by the reorganisation and the synchronised database service:
    // a file a reorganisation is building (relocated collection blocks get
    // their index entries removed and inserted; large objects may be
    // restructured without the write lock); changes of a user without a
    // journalled transaction still stamped with the transaction's position.
    void setReorgTargetMode(bool on) { _reorgTargetMode.store(on); }
    bool isReorgTargetMode() const { return _reorgTargetMode.load(); }
    void setJournalledWithoutUser(bool on) { _journalledWithoutUser.store(on); }
    bool isJournalledWithoutUser() const { return _journalledWithoutUser.load(); }
    // The reorganisation state (1: replayed update records of the file are
    // skipped during an asynchronous reorganisation) and the reopen mark
    // (recovery closes the file and opens it again by number).
    void setReorgState(uint32_t state) { _reorgState.store(state); }
    uint32_t getReorgState() const { return _reorgState.load(); }
    void setReopenMark(bool on) { _reopenMark.store(on); }
    bool hasReopenMark() const { return _reopenMark.load(); }

    // ---- Object operations (db_object_ops.cpp)
    // Record-level create, update and delete of objects, collection headers,
    // collection blocks and large objects. Every operation returns 0 or an
    // error number; 4 means not found. A user is journalled when its audit
    // flag is set and the file has an auditor: each change is journalled
    // before its record is released, and space it frees goes to the user's
    // pending-free list (returned when its transaction ends) instead of
    // back to free space at once. A file without an auditor (the transient
    // build) journals nothing.
    //
    // The public forms take the object-space lock while a reorganisation
    // target is attached, hold "DB_File" for reading, run the do step and,
    // when it succeeds, apply the same operation to the target, whose
    // result becomes theirs. Images are the object manager's record images
    // (record offset 5 onwards): an Object, CollectionHeader or
    // CollectionBlock image is the record less its tags; a blob image is the
    // u16 flags word, the 14-byte identifier, then the data (size - 16
    // bytes).
    int createObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                     uint32_t imageLength, const void* image);
    int updateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                     uint32_t imageLength, const void* image);
    // In place when the stored block has the image's length, else relocated.
    int updateCollBlock(DbUser* user, const DskObjectId& oid, uint32_t imageLength,
                        const void* image);
    // imageLength 0 deletes a record of any length. An identifier that is
    // not indexed is success.
    int deleteObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                     uint32_t imageLength);
    int createLob(DbUser* user, const DskObjectId& oid, uint32_t size, const void* image);
    int updateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image);

    // Replay forms (no lock or dual update of their own); objectType is
    // never Blob.
    int createObjectIfAbsent(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                             uint32_t imageLength, ObjectCopyStep copy, const ObjectImage& image);
    int updateOrCreateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                             uint32_t imageLength, ObjectCopyStep copy, const ObjectImage& image);
    int createLobIfAbsent(DbUser* user, const OidKey& key, uint32_t size, const void* image);
    int updateOrCreateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image);
    // One pass of the segment update without the restructuring retry (file
    // reorganisation): 3005 or 3006 are returned to the caller.
    int doUpdateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image);

    // The do steps.
    int doCreateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                       uint32_t imageLength, ObjectCopyStep copy, const ObjectImage& image);
    int doUpdateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                       uint32_t imageLength, ObjectCopyStep copy, const ObjectImage& image);
    int doDeleteObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                       uint32_t imageLength);
    int doResizeCollBlock(DbUser* user, const DskObjectId& oid, const DbRecordAddress& address,
                          uint32_t imageLength, const void* image);
    int doCreateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image);
    // The segment update with the 3005/3006 handling: gives up the caller's
    // "DB_File" read lock (readLocked becomes false) before it takes the
    // write lock.
    int _doUpdateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image,
                     bool& readLocked);

    // The auditor that journals this file's record changes; null for none.
    // Not owned.
    void setAuditor(Auditor* auditor) { _auditor.store(auditor, std::memory_order_release); }
    Auditor* getAuditor() const { return _auditor.load(std::memory_order_acquire); }
    // Whether the user's changes are journalled (audit flag and an auditor).
    bool isJournalled(DbUser* user) const;

    // ---- Index replay on a secondary (index_audit.cpp)
    // Called by the secondary's replay thread only, one record at a time in
    // journal order. The first block record of a key operation (the tree's
    // replay flag was clear: firstOfKeyOp) counts the operation and, when
    // nothing was active, takes the write lock so readers wait until the
    // operation is whole; then the record is redone as redoIndexBlockOp.
    int replayIndexBlockOp(const KomLSN& lsn, uint32_t kind, const DbRecordAddress& blockAddress,
                           const uint8_t* op, uint32_t opLength, bool& firstOfKeyOp);
    // The key record of the operation was replayed: returns the count of
    // active key operations before; isObjectDelete when it removed an
    // object-index entry (the object's record deletion follows). The write
    // lock goes when nothing stays active.
    int endReplayedIndexKeyOp(const AuditRecord* record, bool& isObjectDelete);
    // The object's record deletion was replayed: returns the count of
    // pending object deletions before.
    int endReplayedObjectDelete();
    // Tracking stopped: logs and releases what is still active, clears the
    // trees' replay flags and both counts.
    void resetReplayedIndexOps();

private:
    void reportConfiguration();
    int setReorganisedFlag(bool on);

    GroupLock2__ _writerLock{"DB_File"};
    std::atomic<uint32_t> _writeLockThreadId{0};
    std::atomic<DbFile*> _reorgTarget{nullptr};
    bool _systemFile = false; // 21 to 30
    bool _schemaFile = false; // 31 to 39
    std::atomic<bool> _updatesDisallowed{false};
    std::atomic<bool> _refuseOrdinaryUpdates{false};
    std::atomic<bool> _schemaTransactionRequired{false};
    std::atomic<bool> _reorgTargetMode{false};
    std::atomic<bool> _journalledWithoutUser{false};
    std::atomic<uint32_t> _reorgState{0};
    std::atomic<bool> _reopenMark{false};
    // ---- Index replay on a secondary (index_audit.cpp)
    int32_t _activeIndexBlockOps = 0;
    int32_t _activeObjectDeleteOps = 0;

    // ---- Object operations (db_object_ops.cpp)
    int _allocateRecord(DbUser* user, DbRecordType type, DbRecordAddress& address,
                        uint32_t length, uint8_t*& record, bool& fromEnd);
    int _commitNewRecord(DbUser* user, const DbRecordAddress& address, uint8_t* record,
                         bool fromEnd, bool replacing, const KomLSN& position);
    int _getRecordForUpdate(DbUser* user, DbRecordType type, const DskObjectId& oid,
                            const DbRecordAddress& address, uint8_t*& record, uint32_t length,
                            const uint8_t* newHeader, uint32_t newHeaderLength,
                            const uint8_t* newData, uint32_t newDataLength);
    void _commitUpdatedRecord(DbUser* user, const DbRecordAddress& address, uint8_t* record);
    int _deleteRecord(DbUser* user, DbRecordType type, const DbRecordAddress& address,
                      uint32_t length, bool replacing, KomLSN& position);
    KomLSN _auditUpdateBefore(DbUser* user, DbRecordType type, const DbRecordAddress& address,
                              const uint8_t* record, const uint8_t* newHeader,
                              uint32_t newHeaderLength, const uint8_t* newData,
                              uint32_t newDataLength);
    KomLSN _auditBlobNextSegmentUpdate(DbUser* user, const DbRecordAddress& address,
                                       const uint8_t* record, uint64_t newNext);
    int _createLobSegments(DbUser* user, uint32_t size, const uint8_t* image,
                           DbRecordAddress& blobAddress);
    int _updateLobSegments(DbUser* user, const OidKey& key, const DbRecordAddress& blobAddress,
                           uint32_t size, const uint8_t* image);
    // The segment update of _doUpdateLob (readLocked given: restructures on
    // 3005/3006) and doUpdateLob (null: returns them); failures logged with
    // the operation's name and positions.
    int _updateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image,
                   bool* readLocked, const char* operation, int lookupPosition, int failPosition);
    int _deleteLobChain(DbUser* user, const DbRecordAddress& blobAddress);
    // Deletes the chain from offset (a Blob first when firstIsBlob).
    int _deleteLobChainFrom(DbUser* user, uint64_t offset, bool firstIsBlob);
    // Ends the process: no memory for a delta image.
    [[noreturn]] void deltaBufferFailure(int step);
    // The record's object lookup: object index for Object, else sub-object.
    int indexGet(DbUser* user, const DskObjectId& oid, DbRecordType type,
                 DbRecordAddress& address);
    bool isWriter() const;

    std::atomic<Auditor*> _auditor{nullptr};
};

} // namespace zev
