// Free space of a database file: object space through the free-space index,
// index space through the avail chain, the journalled chain fields with
// their redo and undo, the evaluation report and the retag routine; and the
// database's return of a committed transaction's freed space.
#include "index/free_space_mgr.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/cache_mgr.h"
#include "db_errors.h"
#include "files/db_file.h"
#include "files/indexed_file.h"
#include "index/free_space_index.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "oid_formatter.h"

namespace zev {

void FileIndexOp::encode(uint8_t* p) const {
    le::putU32(p, operation);
    le::putU64(p + 4, oldValue);
    le::putU64(p + 12, newValue);
}

FileIndexOp FileIndexOp::decode(const uint8_t* p) {
    FileIndexOp op;
    op.operation = le::getU32(p);
    op.oldValue = le::getU64(p + 4);
    op.newValue = le::getU64(p + 12);
    return op;
}

namespace {

constexpr int ErrNotFound = 4;
constexpr uint32_t ErrorLimit = 20;
constexpr uint32_t ProgressEvery = 200;
constexpr const char* RetagSource = "[IndexedFile::retagDeletedObjects]";

bool isValidIndexOp(uint32_t operation) {
    return operation == FileIndexOp::SetFirstAvail || operation == FileIndexOp::SetLastAvail;
}

// Reports progress every 200th entry; false when the callback asks to stop.
bool reportProgress(DbStatusCallback callback, uint64_t count) {
    if (!callback || count % ProgressEvery != 0) return true;
    char text[40];
    std::snprintf(text, sizeof text, "free blocks %lu", static_cast<unsigned long>(count));
    return callback(DbStatusProgress, text) != 0;
}

} // namespace

// ---- object space -------------------------------------------------------------------

int IndexedFile::getSpace(DbUser* user, DbRecordAddress& address, uint32_t length,
                          int& fromEnd) {
    KosLockGuard<ThreadMutex__> guard(_objectSpaceMutex);
    fromEnd = 1;
    address.fileNumber = _fileNumber;
    const bool returning = _context && _context->isReturningFreedSpace();
    if (_spaceReuse && getIndexRoot(0) != 0 && !isFileReorganising() && !returning) {
        FreeSpaceKey key{length, 0};
        int rc = geqKey(user, key);
        if (rc != 0 && rc != ErrNotFound) {
            log().logMessage("Get space error(%d): geqKey(%d), file: %s", rc, int(length), name());
        } else if (rc == 0 && key.length == length) {
            DbRecordAddress found;
            rc = freeSpaceIndexRemove(user, key, found);
            if (rc != 0) {
                log().logMessage("Get space error(%d): removeKey(%d,%" PRIu64 "), file: %s", rc,
                                 int(length), uint64_t(key.offset), name());
                return rc;
            }
            fromEnd = 0;
            address.offset = key.offset;
        }
    }
    if (fromEnd) return allocateAtEndOfFile(length, address.offset);
    return 0;
}

int IndexedFile::returnSpace(DbUser* user, const DbRecordAddress& address, uint32_t length) {
    KosLockGuard<ThreadMutex__> guard(_objectSpaceMutex);
    if (!_spaceReuse && getIndexRoot(0) == 0) return 0;
    const uint64_t availOffset = address.offset;
    const uint64_t availLen = length;
    KOS_ASSERT(availLen + availOffset <= getEndOfFile());
    FreeSpaceKey key{length, address.offset};
    int rc = freeSpaceIndexPut(user, key);
    if (rc != 0)
        log().logMessage("Return space error on key add to index (%d), file: %s", rc, name());
    return rc;
}

int IndexedFile::geqKey(DbUser* user, FreeSpaceKey& key) {
    FreeSpaceKeyList keyList;
    uint8_t more = 0;
    int rc = freeSpaceIndexGetList(user, key, keyList, 1, more);
    if (rc != 0) return rc;
    if (keyList.entries == 0) return ErrNotFound;
    KOS_ASSERT(keyList.entries == 1);
    key = keyList.keys[0];
    return 0;
}

// ---- index space ----------------------------------------------------------------------

int IndexedFile::getIndexSpace(DbUser* user, DbRecordAddress& address, int& fromEnd) {
    return getIndexSpace(user, getIndexBlockSize(), address, fromEnd);
}

int IndexedFile::getIndexSpace(DbUser* user, uint32_t blockSize, DbRecordAddress& address,
                               int& fromEnd) {
    KosLockGuard<ThreadMutex__> guard(_indexSpaceMutex);
    if (blockSize == 0) blockSize = FileHeader::DefaultIndexBlockSize;
    address.fileNumber = _fileNumber;
    uint64_t first = 0, last = 0;
    getAvailChain(first, last);
    if (first != 0) {
        void* image = nullptr;
        DbRecordAddress head{_fileNumber, first};
        const uint8_t avail = uint8_t(DbRecordType::AvailIndexSpace);
        int rc = _pCacheMgr ? _pCacheMgr->getRecord(avail, head, blockSize, image)
                            : DB_ERR_FILE_NOT_OPEN;
        if (rc == 0 && recordType(image) == avail) {
            uint64_t next = IndexBlock(static_cast<uint8_t*>(image)).nextAvail();
            // A link at or beyond the end of file is a broken chain too: it
            // is forgotten like a head of the wrong type.
            if (next < getEndOfFile()) {
                setFirstAvail(user, next);
                if (next == 0) setLastAvail(user, 0);
                _pCacheMgr->unpinRecord(image);
                address.offset = first;
                fromEnd = 0;
                return 0;
            }
            rc = DB_ERR_BEYOND_END;
            _pCacheMgr->unpinRecord(image);
        } else if (rc == 0) {
            _pCacheMgr->unpinRecord(image);
        }
        log().logMessage("Get index space error: fetching avail record buffer %s (%d)", name(),
                         rc);
        setFirstAvail(user, 0);
        setLastAvail(user, 0);
    }
    fromEnd = 1;
    return allocateAtEndOfFile(blockSize, address.offset);
}

int IndexedFile::freeIndexSpace(DbUser* user, const DbRecordAddress& address,
                                uint64_t& previousHead) {
    uint64_t first = 0, last = 0;
    getAvailChain(first, last);
    previousHead = first;
    setFirstAvail(user, address.offset);
    if (last == 0) setLastAvail(user, address.offset);
    return 0;
}

// ---- the journalled chain fields ---------------------------------------------------------

namespace {

// Journalling as the file's trees do it: a journal and a user whose changes
// are journalled.
BTreeJournal* chainJournal(BTreeJournal* journal, DbUser* user) {
    return journal && user && user->getFlag(DbUser::Audit) ? journal : nullptr;
}

} // namespace

static int setAvailField(IndexedFile& file, BTreeJournal* journal, DbUser* user,
                         uint32_t operation, uint64_t value) {
    uint64_t first = 0, last = 0;
    file.getAvailChain(first, last);
    const uint64_t current = operation == FileIndexOp::SetFirstAvail ? first : last;
    KomLSN lsn;
    bool journalled = false;
    if (BTreeJournal* j = chainJournal(journal, user)) {
        FileIndexOp op;
        op.operation = operation;
        op.oldValue = current;
        op.newValue = value;
        uint8_t data[FileIndexOp::Size];
        op.encode(data);
        lsn = j->auditFileSpaceOp(user, file.fileNumber(), data, FileIndexOp::Size);
        journalled = true;
    }
    file.getAvailChain(first, last);
    if (operation == FileIndexOp::SetFirstAvail)
        file.setAvailChain(value, last);
    else
        file.setAvailChain(first, value);
    if (journalled) file.setFileLSN(lsn);
    return 0;
}

int IndexedFile::setFirstAvail(DbUser* user, uint64_t value) {
    return setAvailField(*this, getIndexJournal(), user, FileIndexOp::SetFirstAvail, value);
}

int IndexedFile::setLastAvail(DbUser* user, uint64_t value) {
    return setAvailField(*this, getIndexJournal(), user, FileIndexOp::SetLastAvail, value);
}

int IndexedFile::redoFileIndexOp(const KomLSN& lsn, const FileIndexOp& op) {
    KOS_ASSERT_AT(isValidIndexOp(op.operation),
                  "pIndexOp->operation == FileIndexOp::SetFirstAvail", __FILE__);
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (!(_header.fileLSN() < lsn)) return 0;
    if (op.operation == FileIndexOp::SetFirstAvail)
        _header.setFirstAvail(op.newValue);
    else
        _header.setLastAvail(op.newValue);
    _header.setFileLSN(lsn);
    _headerState = HeaderChanged;
    return 0;
}

int IndexedFile::undoFileIndexOp(DbUser* user, const AuditRecord* record, const FileIndexOp& op) {
    KOS_ASSERT_AT(isValidIndexOp(op.operation),
                  "pIndexOp->operation == FileIndexOp::SetFirstAvail", __FILE__);
    {
        KosLockGuard<ThreadMutex__> guard(_fileMutex);
        if (op.operation == FileIndexOp::SetFirstAvail)
            _header.setFirstAvail(op.oldValue);
        else
            _header.setLastAvail(op.oldValue);
        _headerState = HeaderChanged;
    }
    BTreeJournal* journal = getIndexJournal();
    if (!journal) return 0;
    // Redoing the compensation restores the old value.
    FileIndexOp compensation;
    compensation.operation = op.operation;
    compensation.oldValue = op.newValue;
    compensation.newValue = op.oldValue;
    uint8_t data[FileIndexOp::Size];
    compensation.encode(data);
    KomLSN lsn = journal->auditFileSpaceCompensation(user, record, data, FileIndexOp::Size);
    setFileLSN(lsn);
    return 0;
}

// ---- evaluation ----------------------------------------------------------------------------

int IndexedFile::evalFreeSpace(DbUser* user, DbStatusCallback callback, uint64_t& freeBytes,
                               uint32_t& errorCount) {
    freeBytes = 0;
    errorCount = 0;
    DbMsgLog& out = *DbMsgLog::getThreadLog();
    // Every "***" line counts as one error.
    auto error = [&](const char* fmt, auto... args) {
        out.infoLocal(fmt, args...);
        ++errorCount;
    };

    if (callback) {
        if (callback(DbStatusPhase, "Scanning free space keys") == 0) return DB_ERR_STOPPED_BY_USER;
        if (callback(DbStatusProgress, "") == 0) return DB_ERR_STOPPED_BY_USER;
    }

    // Checks the closing tag of the record at offset with the given tag.
    auto checkTrailer = [&](uint64_t offset, uint8_t type, uint32_t length) {
        uint8_t closing[RecordTagSize];
        const uint64_t at = offset + length - RecordTagSize;
        int rc = read(closing, at, RecordTagSize);
        if (rc != 0)
            error("*** I/O error reading record tag at offset: %" PRIu64 " (%d)", at, rc);
        else if (closing[0] != type)
            error("*** Type mismatch in trailer at file offset: %" PRIu64 ", type: 0x%02X", at,
                  unsigned(closing[0]));
    };

    // Key scan.
    FreeSpaceKey start{0, 0};
    uint64_t keysRead = 0;
    for (;;) {
        FreeSpaceKeyList list;
        uint8_t more = 0;
        int rc = freeSpaceIndexGetList(user, start, list, MAX_FS_KEYS, more);
        if (rc == 0 && list.entries == 0) rc = ErrNotFound;
        if (rc == ErrNotFound) {
            if (keysRead) error("*** unexpected object not found while obtaining free space keys");
            break;
        }
        if (rc != 0) {
            error("*** unexpected error obtaining free space keys (%d)", rc);
            return rc;
        }
        for (uint32_t i = 0; i < list.entries; ++i) {
            const FreeSpaceKey key = list.keys[i];
            const uint64_t offset = key.offset;
            const uint32_t length = key.length;
            ++keysRead;
            if (!reportProgress(callback, keysRead)) return DB_ERR_STOPPED_BY_USER;
            DbRecordAddress found;
            rc = freeSpaceIndexGet(user, key, found);
            if (rc != 0) {
                error("*** free space index access error, key = [%u, %" PRIu64 "] (%d)", length,
                      offset, rc);
                continue;
            }
            uint8_t tag[RecordTagSize];
            rc = readAt(tag, offset, RecordTagSize);
            if (rc != 0) {
                error("*** file access error at offset: %" PRIu64 " (%d)", offset, rc);
                continue;
            }
            const uint8_t type = tag[0];
            const uint32_t tagLength = le::getU32(tag + 1);
            if (type == uint8_t(DbRecordType::AvailObjectSpace)) {
                if (tagLength == length)
                    freeBytes += tagLength;
                else
                    error("*** Size mismatch error at file offset: %" PRIu64
                          "Size in free space index = %u available size on disk = %u",
                          offset, length, tagLength);
            } else if (isDeletedForm(type)) {
                uint8_t id[DskObjectIdLength] = {};
                const uint32_t oidOffset = getRecordOidOffset(type);
                DskObjectId oid{};
                if (readAt(id, offset + oidOffset, DskObjectIdLength) == 0)
                    oid = le::getDskObjectId(id);
                OidFormatter formatter;
                out.infoLocal(">>> unexpected %s %s @ offset: %" PRIu64, recordTypeName(type),
                              formatter.formatOid(oid), offset);
                continue;
            } else {
                error("*** error at file offset: %" PRIu64 " - invalid record type: 0x%02X",
                      offset, unsigned(type));
            }
            checkTrailer(offset, type, tagLength);
        }
        if (errorCount > ErrorLimit) {
            error("*** error Limit exceeded");
            break;
        }
        if (!more) break;
        start = list.keys[list.entries - 1];
        start.offset += 1;
    }

    if (callback && callback(DbStatusPhase, "Scanning free space chain") == 0)
        return DB_ERR_STOPPED_BY_USER;

    // Chain scan. A chain longer than the file could hold loops.
    const uint32_t blockSize = getIndexBlockSize();
    const uint64_t maxBlocks = getEndOfFile() / blockSize + 1;
    uint64_t first = 0, last = 0;
    getAvailChain(first, last);
    uint64_t blocks = 0;
    for (uint64_t position = first; position != 0;) {
        ++blocks;
        if (!reportProgress(callback, blocks)) return DB_ERR_STOPPED_BY_USER;
        if (blocks > maxBlocks) {
            error("*** avail chain loops at file offset: %" PRIu64, position);
            break;
        }
        uint8_t head[IndexBlockOffset::LeftBlock];
        int rc = readAt(head, position, sizeof head);
        if (rc != 0) {
            error("*** file access error at offset: %" PRIu64 " (%d)", position, rc);
            break;
        }
        const uint8_t type = head[0];
        const uint32_t tagLength = le::getU32(head + 1);
        if (type == uint8_t(DbRecordType::AvailIndexSpace) && tagLength == blockSize)
            freeBytes += blockSize;
        else if (type == uint8_t(DbRecordType::AvailIndexSpace))
            error("*** Size mismatch error at file offset: %" PRIu64
                  "expected size = %u, size found in record header = %u",
                  position, blockSize, tagLength);
        else
            error("*** error at file offset: %" PRIu64 " - invalid record type: 0x%02X", position,
                  unsigned(type));
        checkTrailer(position, type, tagLength);
        if (errorCount > ErrorLimit) {
            error("*** error Limit exceeded ***");
            break;
        }
        position = le::getU64(head + IndexBlockOffset::NextAvail);
    }

    out.infoLocal("    %" PRIu64 " - bytes of free space found in file", freeBytes);
    return errorCount ? DB_ERR_VERIFY_ERRORS : 0;
}

// ---- retagging ---------------------------------------------------------------------------------

int IndexedFile::retagDeletedObjects(DbUser* user, uint32_t& count) {
    KOS_PRECONDITION(!isDirty());
    count = 0;
    DbMsgLog& db = log();
    uint8_t* buffer = CacheMgr::getThreadWorkBuffer(4096);
    if (!buffer) {
        db.infoMessage("*** file %s getThreadBuffer allocate error (%d) %s", name(),
                       DB_ERR_NO_MEMORY, RetagSource);
        return DB_ERR_NO_MEMORY;
    }
    // The retags below write in place, outside the cache.
    if (_pCacheMgr)
        if (int rc = _pCacheMgr->forgetDoubleWrites(fileNumber()); rc != 0) return rc;
    FreeSpaceKey start{0, 0};
    bool anyKey = false;
    for (;;) {
        FreeSpaceKeyList list;
        uint8_t more = 0;
        int rc = freeSpaceIndexGetList(user, start, list, MAX_FS_KEYS, more);
        if (rc == 0 && list.entries == 0) rc = ErrNotFound;
        if (rc == ErrNotFound) {
            if (!anyKey) return 0;
            db.infoMessage("*** file %s unexpected object not found while obtaining free space "
                           "keys %s",
                           name(), RetagSource);
            return rc;
        }
        if (rc != 0) {
            db.infoMessage("*** file %s unexpected error obtaining free space keys (%d) %s", name(),
                           rc, RetagSource);
            return rc;
        }
        anyKey = true;
        for (uint32_t i = 0; i < list.entries; ++i) {
            const uint64_t offset = list.keys[i].offset;
            const uint32_t length = list.keys[i].length;
            rc = readAt(buffer, offset, RecordTagSize);
            if (rc == 0 && !isDeletedForm(buffer[0])) continue;
            if (rc == 0) {
                buffer = CacheMgr::getThreadWorkBuffer(length);
                if (!buffer) {
                    db.infoMessage("*** file %s getThreadBuffer allocate error (%d) %s", name(),
                                   DB_ERR_NO_MEMORY, RetagSource);
                    return DB_ERR_NO_MEMORY;
                }
                rc = readAt(buffer, offset, length);
                // The record's own length must be the extent's: the write
                // takes its length from the tag.
                if (rc == 0 && (length < RecordOverhead || recordLength(buffer) != length))
                    rc = DB_ERR_RECORD_LENGTH_MISMATCH;
            }
            if (rc != 0) {
                db.infoMessage("*** file %s access error at offset %" PRIu64 " (%d) %s", name(),
                               offset, rc, RetagSource);
                return rc;
            }
            {
                OidFormatter formatter;
                DskObjectId oid = getRecordObjectId(buffer);
                db.trace(">>> file %s retagging %s %s @ offset %" PRIu64, name(),
                         recordTypeName(buffer[0]), formatter.formatOid(oid), offset);
            }
            buffer[0] = uint8_t(DbRecordType::AvailObjectSpace);
            rc = writeRecord(buffer, offset);
            if (rc != 0) {
                db.infoMessage("*** file %s write error at offset %" PRIu64 " (%d) %s", name(),
                               offset, rc, RetagSource);
                return rc;
            }
            if (_pCacheMgr) rc = _pCacheMgr->discardRecord(DbRecordAddress{_fileNumber, offset});
            if (rc != 0) {
                db.infoMessage("*** file %s cache manager:discardRecordBuffer error at offset %" PRIu64
                               " (%d) %s",
                               name(), offset, rc, RetagSource);
                return rc;
            }
            ++count;
        }
        if (!more) break;
        start = list.keys[list.entries - 1];
        start.offset += 1;
    }
    {
        KosLockGuard<ThreadMutex__> guard(_fileMutex);
        _header.setFlags(_header.flags() & ~FileHeader::FlagDirty);
        _headerState = HeaderChanged;
    }
    leaveDeletedTagging();
    int rc = commitHeader();
    if (rc != 0) {
        db.infoMessage("*** file %s error resetting dirty (%d) %s", name(), rc, RetagSource);
        return rc;
    }
    _dirtyOnDisk.store(false, std::memory_order_release);
    rc = commit();
    if (rc != 0) {
        db.infoMessage("*** file %s error during commit (%d) %s", name(), rc, RetagSource);
        return rc;
    }
    return 0;
}

// ---- the journal of the chain fields ---------------------------------------------------------

KomLSN BTreeJournal::auditFileSpaceOp(DbUser*, uint16_t, const uint8_t*, uint32_t) {
    return KomLSN::null();
}

KomLSN BTreeJournal::auditFileSpaceCompensation(DbUser*, const AuditRecord*, const uint8_t*,
                                                uint32_t) {
    return KomLSN::null();
}

KomLSN AuditorBTreeJournal::auditFileSpaceOp(DbUser* user, uint16_t fileNumber,
                                             const uint8_t* data, uint32_t length) {
    KomLSN lsn;
    _auditor->auditUpdate({.tran = user ? user->getTransaction() : nullptr,
                           .subtype = UPD_FILE_SPACE_OP,
                           .kind = AUDIT_KIND_FILE,
                           .fileNumber = fileNumber,
                           .data1 = data,
                           .length1 = length,
                           .undoLSN = KomLSN::null(),
                           .flags = AUDIT_REDO | AUDIT_UNDO},
                          &lsn);
    return lsn;
}

KomLSN AuditorBTreeJournal::auditFileSpaceCompensation(DbUser* user, const AuditRecord* undone,
                                                       const uint8_t* data, uint32_t length) {
    KomLSN lsn;
    _auditor->auditCompensation(user ? user->getTransaction() : nullptr, undone,
                                UPD_FILE_SPACE_OP, data, length, KomLSN::null(), nullptr, nullptr,
                                &lsn);
    return lsn;
}

} // namespace zev
