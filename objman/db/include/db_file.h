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

#include "indexed_file.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class KOS_EXPORT DbFile : public IndexedFile {
public:
    DbFile(Database* database, uint16_t fileNumber);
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
};

} // namespace zev
