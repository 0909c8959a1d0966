#include "files/db_file.h"

#include <cstdio>

#include "base/db_msg_log.h"
#include "db_errors.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "kos_file.h"
#include "kos_services.h"

namespace zev {

DbFile::DbFile(EngineContext* context, uint16_t fileNumber) : IndexedFile(context, fileNumber) {
    char name[16];
    std::snprintf(name, sizeof name, "DbFile_%03d", int(fileNumber));
    _objectSpaceMutex.setName(name);
    _systemFile = fileNumber >= 21 && fileNumber <= 30;
    _schemaFile = fileNumber >= 31 && fileNumber <= 39;
}

DbFile::~DbFile() = default;

void DbFile::reportConfiguration() {
    const DbFileSettings& s = settings();
    DbMsgLog& out = log();
    if (s.retryResourceErrors) {
        out.infoMessage("<<INFO>> Retrying out of resource errors is enabled");
        out.infoMessage("<<INFO>> Retry delay = %ums, retry limit = %u", s.retryDelay,
                        s.retryLimit);
    }
    if (!s.asyncIO) out.infoMessage("<<INFO>> DbFile asynchronous I/O is disabled");
    KOSFile::CacheHint hint = KOSFile::getFileCacheHint();
    if (hint != KOSFile::CacheHintNone)
        out.infoMessage("<<INFO>> DbFileCacheHint=%s has been specified",
                        KOSFile::cacheHintValueToName(hint));
}

int DbFile::open(const char* directory, const char* name, uint32_t access, uint32_t openFlags,
                 DiagnosticCallback diagnostic) {
    _systemFile = _fileNumber >= 21 && _fileNumber <= 30;
    _schemaFile = _fileNumber >= 31 && _fileNumber <= 39;
    _refuseOrdinaryUpdates.store((openFlags & 0x10) != 0);
    if (_fileNumber == 21) reportConfiguration();
    return BaseFile::open(directory, name, access, openFlags, diagnostic);
}

int DbFile::close() { return BaseFile::close(); }

int DbFile::create(uint64_t growthIncrement, uint64_t initialSize, uint32_t indexCompressionRatio,
                   bool spaceReuse) {
    int result = createHeader(growthIncrement, initialSize, indexCompressionRatio, spaceReuse);
    if (result != 0) return result;
    // The free-space, object and sub-object trees bind to the cache here when
    // it is already set, else at their first use.
    if (_pCacheMgr) {
        result = attachIndexes();
        if (result != 0) return result;
    }
    _openState = OpenStateReady;
    return 0;
}

void DbFile::acquireWriteLock() {
    _writerLock.acquireWriteLock();
    KOS_ASSERT_AT(_writeLockThreadId.load(std::memory_order_acquire) == 0,
                  "_writeLockThreadId == 0", "dbfile");
    _writeLockThreadId.store(kosGetCurrentThreadId(), std::memory_order_release);
}

void DbFile::releaseWriteLock() {
    KOS_ASSERT_AT(_writeLockThreadId.load(std::memory_order_acquire) == kosGetCurrentThreadId(),
                  "_writeLockThreadId == kosGetCurrentThreadId()", "dbfile");
    _writeLockThreadId.store(0, std::memory_order_release);
    _writerLock.relinquishWriteLock();
}

int DbFile::setReorganisedFlag(bool on) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader before = _header;
    uint8_t flags = _header.flags();
    _header.setFlags(on ? flags | FileHeader::FlagReorganised
                        : flags & ~FileHeader::FlagReorganised);
    return writeHeaderOrRestore(before);
}

int DbFile::setReorganising() { return setReorganisedFlag(true); }
int DbFile::clearReorganising() { return setReorganisedFlag(false); }

bool DbFile::isReorganised() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return (_header.flags() & FileHeader::FlagReorganised) != 0;
}

int DbFile::checkUpdateAllowed(DbUser* user) {
    return checkUpdateAllowed(user && user->hasReorgMark(), user && user->isInTransaction());
}

int DbFile::checkUpdateAllowed(bool reorganisingUser, bool userInTransaction) {
    int result = 0;
    if (_updatesDisallowed.load() || isReorganised()) {
        if (!reorganisingUser) {
            log().logMessage("Attempt to update reorging file: %s and updates are disallowed",
                             name());
            return DB_ERR_FILE_IN_REORG;
        }
    } else if (isReadOnly()) {
        log().logMessage("Attempt to update read-only file: %s", name());
        return _systemFile ? DB_ERR_SYSTEM_FILE_READ_ONLY : DB_ERR_FILE_READ_ONLY;
    } else if (_refuseOrdinaryUpdates.load()) {
        return DB_ERR_FILE_READ_ONLY;
    }
    if (result == 0 && _schemaTransactionRequired.load() && _schemaFile && !userInTransaction) {
        log().logMessage("Attempt to update schema file: %s and not in tran state", name());
        return DB_ERR_UPDATE_OUTSIDE_TRANSACTION;
    }
    return result;
}

void DbFile::attachReorgTarget(DbFile* target) {
    acquireWriteLock();
    _reorgTarget.store(target, std::memory_order_release);
}

bool DbFile::matchesClassNumber(uint16_t classNumber) const {
    if (_fileNumber != 21 && _fileNumber != 31) return false;
    return (classNumber & 0xC000) == 0x8000;
}

} // namespace zev
