// The typed operations of a file's free-space index.
#include "index/free_space_index.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/db_msg_log.h"
#include "db_errors.h"
#include "files/indexed_file.h"
#include "kos_assert.h"

namespace zev {

namespace {

FreeSpaceKey keyAt(const uint8_t* p) {
    FreeSpaceKey key;
    key.length = le::getU32(p);
    key.offset = le::getU64(p + 4);
    return key;
}

} // namespace

void formatFreeSpaceKey(const FreeSpaceKey& key, char* out, uint32_t outSize) {
    uint8_t e[FreeSpaceIndexEntry::Size];
    FreeSpaceIndexEntry::make(e, key.length, key.offset);
    FreeSpaceIndexEntry::formatKey(e, out, outSize);
}

// The same line for get, put and remove: the extent must lie after the
// file header and end at or before the end of file.
static int checkExtent(IndexedFile& file, DbMsgLog& log, const FreeSpaceKey& key) {
    const uint64_t eof = file.getEndOfFile();
    const uint64_t offset = key.offset;
    const uint32_t length = key.length;
    // offset + length cannot wrap once offset <= eof.
    if (offset >= FileHeader::Size && offset <= eof && length <= eof - offset) return 0;
    log.logMessage("Error in Free Space BTree atGet, allocated file offset:%" PRIu64
                   ", size=%u > end-of-file=%" PRIu64 " in file: %s",
                   offset, unsigned(length), eof, file.name());
    return DB_ERR_EXTENT_OUTSIDE_FILE;
}

int IndexedFile::freeSpaceIndexGet(DbUser* user, const FreeSpaceKey& key,
                                   DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[FreeSpaceIndexEntry::Size];
    FreeSpaceIndexEntry::make(e, key.length, key.offset);
    int rc = _freeSpaceTree.atGet(user, e);
    if (rc != 0) return rc;
    address.fileNumber = _fileNumber;
    address.offset = key.offset;
    return checkExtent(*this, log(), key);
}

int IndexedFile::freeSpaceIndexPut(DbUser* user, const FreeSpaceKey& key) {
    if (int rc = ensureIndexes()) return rc;
    if (int rc = checkExtent(*this, log(), key)) return rc;
    uint8_t e[FreeSpaceIndexEntry::Size];
    FreeSpaceIndexEntry::make(e, key.length, key.offset);
    return _freeSpaceTree.atPut(user, e);
}

int IndexedFile::freeSpaceIndexRemove(DbUser* user, const FreeSpaceKey& key,
                                      DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    if (int rc = checkExtent(*this, log(), key)) return rc;
    uint8_t e[FreeSpaceIndexEntry::Size];
    FreeSpaceIndexEntry::make(e, key.length, key.offset);
    int rc = _freeSpaceTree.removeKey(user, e);
    if (rc != 0) return rc;
    address.offset = keyAt(e).offset;
    return 0;
}

int IndexedFile::freeSpaceIndexGetList(DbUser* user, const FreeSpaceKey& start,
                                       FreeSpaceKeyList& list, uint32_t max, uint8_t& more) {
    KOS_PRECONDITION(max <= MAX_FS_KEYS);
    list.entries = 0;
    more = 0;
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[FreeSpaceIndexEntry::Size];
    FreeSpaceIndexEntry::make(e, start.length, start.offset);
    return _freeSpaceTree.getKeyList(user, e, max, list, more, keyAt);
}

int IndexedFile::freeSpaceIndexVerify(DbUser*, BTreeBase::ProgressCallback cb, uint32_t& keyCount,
                                      uint32_t& errorCount) {
    if (int rc = ensureIndexes()) return rc;
    return _freeSpaceTree.verify(cb, keyCount, errorCount);
}

} // namespace zev
