// The database's side of torn-write protection (double_write.h): the
// batches written back at restart, then a new generation that the flushes
// write through.
#include <set>
#include <vector>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "cache/double_write.h"
#include "database/database.h"
#include "db_errors.h"
#include "files/db_file.h"

namespace zev {

namespace {

// The side file open, or null. Held by one open at a time: another open of
// the same database in this process goes on without it.
DoubleWrite* openedDoubleWrite(Database& db) {
    DoubleWrite* dw = db.getDoubleWrite();
    if (!dw) return nullptr;
    if (!dw->isOpen()) {
        if (int rc = dw->open(db.getPath()); rc != 0) {
            db.getLog().logMessage("<<WARNING>> %s not opened in %s (%d): flushes are not "
                                   "protected against torn writes",
                                   DoubleWrite::FileName, db.getPath(), rc);
            return nullptr;
        }
    }
    return dw;
}

} // namespace

int Database::restoreDoubleWrites() {
    DoubleWrite* dw = openedDoubleWrite(*this);
    if (!dw || (_cacheMgr && _cacheMgr->getDoubleWrite() == dw)) return 0;
    std::set<uint16_t> files;
    std::vector<uint8_t> copy;
    uint32_t count = 0;
    uint32_t skipped = 0;
    int rc = dw->replay(
        [&](uint16_t n, uint64_t offset, const uint8_t* bytes, uint32_t length) {
            DbFile* file = nullptr;
            if (!isDbFileOpen(n, &file)) {
                // A file since dropped has no control record: nothing to mend.
                if (openDbFileByNumber(n) != 0 || getOpenDbFile(n, file) != 0) {
                    ++skipped;
                    return 0;
                }
            }
            files.insert(n);
            if (length < RecordOverhead || recordLength(bytes) != length)
                return DB_ERR_INVALID_JOURNAL_RECORD;
            copy.assign(bytes, bytes + length);
            return file->writeRecord(copy.data(), offset);
        },
        count);
    for (uint16_t n : files) {
        DbFile* file = nullptr;
        if (getOpenDbFile(n, file) != 0) continue;
        if (int synced = file->commit(); rc == 0) rc = synced;
        // Nothing read before the rewrite may stay cached.
        if (_cacheMgr) _cacheMgr->discardFile(n);
    }
    if (count != 0 || skipped != 0)
        _log.logMessage("%u record images rewritten from %s (%u of files not open)", count,
                        DoubleWrite::FileName, skipped);
    if (rc != 0) _log.logMessage("*** ERROR *** rewriting %s (%d)", DoubleWrite::FileName, rc);
    return rc;
}

int Database::startDoubleWrite() {
    if (!_cacheMgr || (getDoubleWrite() && _cacheMgr->getDoubleWrite() == getDoubleWrite()))
        return 0;
    DoubleWrite* dw = openedDoubleWrite(*this);
    if (!dw) return 0;
    if (int rc = dw->reset(); rc != 0) {
        _log.logMessage("*** ERROR *** %s not reset (%d)", DoubleWrite::FileName, rc);
        return rc;
    }
    _cacheMgr->setDoubleWrite(dw);
    return 0;
}

void Database::stopDoubleWrite() {
    DoubleWrite* dw = getDoubleWrite();
    if (!dw) return;
    if (_cacheMgr && _cacheMgr->getDoubleWrite() == dw) _cacheMgr->setDoubleWrite(nullptr);
    dw->close();
}

} // namespace zev
