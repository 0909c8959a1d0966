// The database's files by number: the file table, opening and closing files
// through their control records, the loops over open files and the version
// check of the system files.
#include "database/db_file_table.h"

#include <cstdio>
#include <new>

#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "db_user.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "intl_text.h"
#include "database/journal_start.h"
#include "kos_date.h"
#include "kos_file.h"

namespace zev {

DbFileRestorer::~DbFileRestorer() = default;

DbFileTable::~DbFileTable() {
    for (DbFile* file : _files) delete file;
    delete _placeholder;
}

int DbFileTable::resize(uint32_t entries) {
    if (entries > 65536) entries = 65536;
    if (entries <= _files.size()) return 0;
    try {
        _files.resize(entries, nullptr);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

int DbFileTable::put(uint16_t n, DbFile* file) {
    int result = resize(uint32_t(n) + 1);
    if (result != 0) return result;
    _files[n] = file;
    if (n > _highestInUse) _highestInUse = n;
    return 0;
}

DbFile* DbFileTable::take(uint16_t n) {
    if (n >= _files.size()) return nullptr;
    DbFile* file = _files[n];
    _files[n] = nullptr;
    return file;
}

DbFile* DbFileTable::placeholder(Database* database) {
    if (!_placeholder) _placeholder = new DbFile(database, 0);
    return _placeholder;
}

namespace {

using FileChangeGuard = KosLockGuard<ThreadMutex__>;

// Suppresses the file layer's error dialogs for a loop unless the
// configuration suppresses them for good.
class DialogSuppression {
public:
    explicit DialogSuppression(bool alreadySuppressed) : _restore(!alreadySuppressed) {
        if (_restore) KOSFile::suppressDialogs();
    }
    ~DialogSuppression() {
        if (_restore) KOSFile::enableDialogs();
    }

private:
    bool _restore;
};

bool isOpenFile(const DbFile* file) { return file && file->isOpen(); }

// Numbers 0 and 10 have no control record of their own (slots 0 and 10 hold
// the control header and the relational names).
bool hasOwnControlRecord(uint32_t n) { return n != 0 && n != RebuildWorkFileNumber; }

// An OS time (100 ns since 1601) as a local date and time text.
void formatLocalTime(uint64_t time, char* buffer, uint32_t size) {
    constexpr uint64_t SecondsTo1970 = 11644473600ULL;
    uint64_t seconds = time / 10000000ULL;
    int64_t unixSeconds = seconds > SecondsTo1970 ? int64_t(seconds - SecondsTo1970) : 1;
    kosGetFixedDateTimeString(buffer, size, unixSeconds);
}

uint8_t reorgStatusOf(ControlFile* control) {
    return control ? control->getHeader().u8(ControlHeader::OffReorgStatus) : 0;
}

bool isRelationalSecondary(Database& db) {
    ControlFile* control = db.getControlFile();
    return db.getDatabaseRole() == DB_Secondary && control &&
           control->getHeader().u8(ControlHeader::OffSubrole) == 2;
}

// Writes out (flush) or drops the file's cache buffers. With flush, every
// modified buffer of the file is on disk afterwards, so the dirty flag is
// cleared and the header written.
int releaseBuffers(Database& db, DbFile& file, bool flush) {
    CacheMgr* cache = db.getCacheMgr();
    uint16_t n = file.fileNumber();
    if (flush) {
        int result = cache ? cache->flushFile(n, true) : 0;
        if (result == 0) result = file.clearDirty();
        if (result == 0) result = file.commitHeader();
        if (result == 0) result = file.commit();
        if (result != 0) {
            db.getLog().logFailure("flushing buffers of", file.name(), result);
            return result;
        }
    }
    if (cache) {
        int result = cache->discardFile(n);
        if (result != 0) {
            db.getLog().logFailure("discarding buffers of", file.name(), result);
            return result;
        }
    }
    return 0;
}

// Closes an open file and destroys its object; setStatus records "closed"
// in its control record (with update rights).
int closeFileObject(Database& db, uint16_t n, bool flush, bool setStatus) {
    DbFileTable& table = db.getFileTable();
    DbFile* file = table.at(n);
    if (!isOpenFile(file)) return DB_ERR_FILE_NOT_OPEN;
    int result = releaseBuffers(db, *file, flush);
    if (result != 0) return result;
    result = file->close();
    if (result != 0) return result;
    ++table.closes;
    if (setStatus && db.hasUpdateRights() && hasOwnControlRecord(n)) {
        result = db.getControlFile()->setFileStatus(n, FileStatusClosed);
        if (result != 0) return result;
    }
    if (CacheMgr* cache = db.getCacheMgr()) cache->detachFile(n);
    delete table.take(n);
    return 0;
}

} // namespace

bool Database::hasUpdateRights() const { return _controlFile && _controlFile->hasUpdateMark(); }

bool Database::areSystemFilesReadOnly() const {
    if (_fileTable.systemFilesReadOnlySet) return _fileTable.systemFilesReadOnly;
    return (_openFlags & DbOpenSystemReadOnly) != 0;
}

int Database::sizeFileTable(uint32_t entries) {
    FileChangeGuard guard(_fileChangeLock);
    if (entries == 0) {
        uint32_t highest = _controlFile ? _controlFile->getHighestSlot() : 0;
        entries = highest + _config.fileNumberHeadroom;
    }
    return _fileTable.resize(entries);
}

int Database::checkFileNumber(uint32_t number) {
    uint32_t highest = _controlFile ? _controlFile->getHighestSlot() : 0;
    if (number > highest) {
        _log.logMessage("Invalid file number: %d, max assigned number: %d", int(number),
                        int(highest));
        return DB_ERR_INVALID_FILE_NUMBER;
    }
    return 0;
}

int Database::getDbFile(uint32_t number, DbFile*& file) {
    file = nullptr;
    int result = checkFileNumber(number);
    if (result != 0) return result;
    FileChangeGuard guard(_fileChangeLock);
    file = _fileTable.at(number);
    if (file) return 0;
    DbFile* made = nullptr;
    try {
        made = new DbFile(this, uint16_t(number));
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    result = _fileTable.put(uint16_t(number), made);
    if (result != 0) {
        delete made;
        return result;
    }
    file = made;
    return 0;
}

bool Database::isDbFileOpen(uint32_t number, DbFile** file) {
    FileChangeGuard guard(_fileChangeLock);
    DbFile* found = _fileTable.at(number);
    if (file) *file = found;
    return isOpenFile(found);
}

int Database::getOpenDbFile(uint32_t number, DbFile*& file) {
    file = nullptr;
    int result = checkFileNumber(number);
    if (result != 0) return result;
    DbFile* existing = nullptr;
    {
        FileChangeGuard guard(_fileChangeLock);
        existing = _fileTable.at(number);
    }
    if (existing) {
        GroupLock2__& lock = existing->getWriterLock();
        lock.acquireReadLock();
        if (!existing->isOpen()) result = openDbFileByNumber(number);
        lock.relinquishReadLock();
    } else {
        result = openDbFileByNumber(number);
    }
    if (result != 0) return result;
    FileChangeGuard guard(_fileChangeLock);
    file = _fileTable.at(number);
    return file ? 0 : DB_ERR_FILE_NOT_OPEN;
}

DbFile* Database::findDbFile(uint32_t number) {
    FileChangeGuard guard(_fileChangeLock);
    DbFile* file = _fileTable.at(number);
    return file ? file : _fileTable.placeholder(this);
}

int Database::ensureDbFileOpen(uint32_t number) {
    DbFile* file = nullptr;
    return getOpenDbFile(number, file);
}

int Database::getDbFilePath(KelpTextString& directory, uint32_t number, const char* directoryText,
                            bool create, bool& inDatabaseDirectory) {
    if (isSystemFileNumber(number)) {
        directory = getSystemFileDirectory();
        inDatabaseDirectory = true;
        return 0;
    }
    if (!directoryText || !*directoryText) {
        directory = getPath();
        inDatabaseDirectory = true;
        return 0;
    }
    directory = directoryText;
    int result = kosNormaliseDirectoryAbs(directory);
    if (kosComparePathNames(directory.c_string(), getPath())) {
        inDatabaseDirectory = true;
    } else {
        inDatabaseDirectory = false;
        if (result == KOS_FE_NO_DIRECTORY && !create) {
            _log.logMessage("*** ERROR *** file directory: %s not found", directory.c_string());
            return DB_ERR_INVALID_DIRECTORY;
        }
        if (result == KOS_FE_NO_DIRECTORY) {
            result = BaseFile::mapIOError(kosCreateDirectory(directory.c_string()));
            if (result != 0) return result;
        } else if (result != 0) {
            _log.logMessage("*** ERROR *** file directory: %s is not valid",
                            directory.c_string());
            return DB_ERR_INVALID_PATH;
        }
    }
    if (kosIsNetworkDrive(directory.c_string()))
        _log.logMessage("<<WARNING>> Non local file path %s", directory.c_string());
    return BaseFile::mapIOError(result);
}

bool Database::isFileReadOnly(uint32_t number) {
    if (number >= FirstSystemFileNumber && number <= LastSchemaFileNumber &&
        (_openFlags & DbOpenSystemSchemaReadOnly))
        return true;
    return isSystemFileNumber(number) && areSystemFilesReadOnly();
}

int Database::openDbFile(const char* directory, const char* name, uint32_t number, uint32_t mode,
                         uint64_t& updateTime, uint64_t initialSize, bool skipRepair) {
    if (mode == 1 && !(_openFlags & DbOpenSystemSchemaReadOnly)) return DB_ERR_INVALID_OPEN_MODE;
    if (!name || !*name) return DB_ERR_INVALID_FILE_NAME;
    if (number > 0xFFFF) return checkFileNumber(number);
    const uint16_t n = uint16_t(number);

    // A relational secondary keeps some numbers in its data store.
    if (n != SpecialFileNumber && !(n >= 31 && n <= LastSchemaFileNumber) &&
        isRelationalSecondary(*this)) {
        uint8_t storage = _controlFile->getHeader().u8(ControlHeader::OffRpsStorageMode);
        if ((storage == 1 && (n == 13 || (n >= 40 && n <= 50))) ||
            (storage == 2 && (n == 13 || n >= 40)))
            return DB_ERR_FILE_NOT_MAPPED;
    }

    FileChangeGuard guard(_fileChangeLock);
    DbFile* file = nullptr;
    int result = getDbFile(number, file);
    if (result != 0) return result;
    if (file->isOpen()) {
        updateTime = file->getUpdateTime();
        return 0;
    }

    KelpTextString fileDirectory;
    bool inDatabaseDirectory = true;
    result = getDbFilePath(fileDirectory, number, directory, true, inDatabaseDirectory);
    if (result != 0) {
        _log.logMessage("Opening File: %s [%d] in %s", name, int(n), directory ? directory : "");
        return result;
    }
    const bool hasControlRecord = hasOwnControlRecord(n);
    ControlRecord record;
    if (hasControlRecord) {
        if (!_controlFile) return DB_ERR_CONTROL_FILE_IO;
        result = _controlFile->getControlRecord(n, record);
        if (result != 0) {
            _log.logMessage("Control record for file: %s [%d] not valid or not found", name,
                            int(n));
            return result;
        }
    }

    uint32_t flags = BaseFile::OpenNoPrompts | 0x400;
    const char* extension = dbFileExtension(n);
    if (n == RebuildWorkFileNumber) {
        flags |= BaseFile::OpenCreateFile;
        extension = ".$rb";
    } else if (n == 0) {
        extension = ".dat";
    } else if (_readOnly) {
        flags |= BaseFile::OpenReadShared;
    } else if (isFileReadOnly(n)) {
        flags |= BaseFile::OpenAlwaysReadOnly;
    } else if ((getDatabaseRole() == DB_Secondary ||
                (_journalStart && _journalStart->getNextDatabaseRole() == DB_Secondary)) &&
               n != SpecialFileNumber) {
        flags |= BaseFile::OpenReadOnlyIfMarked; // refuse ordinary updates
    }

    const char* baseName = hasControlRecord && record.name()[0] ? record.name() : name;
    KelpTextString fileName(baseName);
    fileName += extension;

    const bool readWrite = (flags & (BaseFile::OpenReadShared | BaseFile::OpenAlwaysReadOnly)) == 0;
    const bool onlyFlags = n == SpecialFileNumber && readWrite && !isUtilityOpen();
    const uint8_t reorgStatus = reorgStatusOf(_controlFile);
    bool checkTimestamp = false;
    uint64_t growthIncrement = 0;
    uint64_t size = initialSize;

    if (hasControlRecord && !onlyFlags) {
        uint8_t status = record.fileStatus();
        if (reorgStatus == 0 && !skipRepair) {
            if (status > FileStatusOpenReorg) {
                result = _fileTable.restorer ? _fileTable.restorer->restoreFile(n, false) : 0;
                return result != 0 ? result : DB_ERR_CONTROL_RECORD_REPAIRED;
            }
            if (status == FileStatusOpenReorg) {
                result = _controlFile->setFileStatus(n, FileStatusClosed);
                if (result != 0) return result;
                record.setFileStatus(FileStatusClosed);
            }
        }
        if (reorgStatus == 5 && !skipRepair && record.fileStatus() > FileStatusOpenReorg &&
            record.fileStatus() != FileStatusUnvalidated && _fileTable.restorer) {
            result = _fileTable.restorer->restoreFile(n, true);
            if (result == 0) result = _controlFile->getControlRecord(n, record);
            if (result != 0) return result;
        }

        const uint8_t flag = record.flag();
        if (flag == ControlFlagDeleted || flag == ControlFlagNew ||
            (_openFlags & DbOpenCreate)) {
            KelpTextString path(fileDirectory);
            path += fileName.c_string();
            if (kosFileAccess(path.c_string(), 0, false) == 0) {
                KelpTextString old(path);
                old += ".old";
                if (kosFileAccess(old.c_string(), 0, false) == 0) {
                    result = BaseFile::mapIOError(kosFileDelete(old.c_string()));
                    if (result != 0) return result;
                }
                result = BaseFile::mapIOError(kosFileRename(path.c_string(), old.c_string()));
                if (result != 0) return result;
                kosSyncDirectory(path.c_string());
                _log.logMessage("Old version of %s [%d] saved as: %s", fileName.c_string(),
                                int(n), old.c_string());
                _log.logMessage("A new empty version of %s [%d] will be created",
                                fileName.c_string(), int(n));
            }
            flags |= BaseFile::OpenCreateFile;
        } else if (flag == ControlFlagAssigned) {
            if (!isInRecovery() && intlStricmpFixed(record.name(), name) != 0) {
                _log.logMessage("Attempt to change file [%d] name from: %s to %s", int(n),
                                record.name(), name);
                return DB_ERR_FILE_NAME_MISMATCH;
            }
            checkTimestamp = record.timestampCheck() == ControlRecord::TimestampChecked &&
                             record.fileStatus() <= FileStatusOpenReorg &&
                             (!isSystemFileNumber(n) || isInRecovery());
        } else if (flag == ControlFlagUnmapped) {
            return DB_ERR_FILE_NOT_MAPPED;
        } else {
            _log.logMessage("Invalid Control File Flag: 0x%02X for file %s[%d]", unsigned(flag),
                            name, int(n));
            return DB_ERR_CONTROL_FILE_IO;
        }
        growthIncrement = record.growthIncrement();
        if (size == 0) size = record.initialSize();
    }

    result = file->open(fileDirectory.c_string(), fileName.c_string(), 0, flags,
                        isDiagnosticFileIO() ? getDiagFileCallback() : nullptr);
    if (result != 0) return result;
    ++_fileTable.opens;
    if (_cacheMgr) _cacheMgr->attachFile(file);
    // Changes to the file's records and index blocks are journalled by the
    // engine's auditor (for users whose changes are audited).
    if (_auditor) {
        BTreeJournal* indexJournal = getIndexJournal();
        if (!indexJournal) {
            if (_cacheMgr) _cacheMgr->detachFile(n);
            file->close();
            return DB_ERR_NO_MEMORY;
        }
        file->setAuditor(_auditor);
        file->setIndexJournal(indexJournal);
    }

    auto fail = [&](int error) {
        if (_cacheMgr) {
            _cacheMgr->discardFile(n);
            _cacheMgr->detachFile(n);
        }
        file->close();
        return error;
    };

    result = file->create(growthIncrement ? growthIncrement : _config.defFileGrowthIncrement,
                          size ? size : _config.defInitialFileSize, _config.indexCompressionRatio,
                          _config.spaceReuse);
    if (result != 0) return fail(result);

    updateTime = file->getUpdateTime();
    if (mode == 0) file->setSchemaTransactionRequired(true);

    if (checkTimestamp && file->getUpdateTime() != record.updateTime()) {
        char inControl[32];
        char inFile[32];
        formatLocalTime(record.updateTime(), inControl, sizeof inControl);
        formatLocalTime(file->getUpdateTime(), inFile, sizeof inFile);
        _log.logMessage("File %s update timestamp does not match control file:", file->name());
        _log.logMessage("Update timestamp in control file: %s", inControl);
        _log.logMessage("Update timestamp in file: %s", inFile);
        return fail(DB_ERR_FILE_TIMESTAMP_MISMATCH);
    }
    if (file->isDirty() && !isInRecovery() && getDatabaseRole() != DB_Secondary) {
        _log.logMessage("File open disallowed: %s requires recovery", file->name());
        return fail(DB_ERR_FILE_NEEDS_RECOVERY);
    }
    if (hasControlRecord && reorgStatus != 0 && !isInRecovery() &&
        getDatabaseRole() != DB_Secondary && getAccessMode() != DbModeReorg &&
        record.fileStatus() >= FileStatusOpenReorg) {
        file->setUpdatesDisallowed(true);
        _log.logMessage("<<WARNING>> file %s opened locked for reorg", file->name());
    }
    if (hasUpdateRights() && !file->isReadOnly() && n > RebuildWorkFileNumber &&
        record.fileStatus() < FileStatusOpenReorg) {
        if (!isInRecovery()) {
            result = _controlFile->clearTimestampCheck(n);
            if (result == 0) result = file->touchUpdateTime();
            if (result != 0) return fail(result);
            updateTime = file->getUpdateTime();
        }
        result = _controlFile->registerOpenedFile(
            *file, n, inDatabaseDirectory ? "" : (directory ? directory : ""), baseName);
        if (result != 0) return fail(result);
    }
    return 0;
}

int Database::openDbFileByNumber(uint32_t number) {
    int result = checkFileNumber(number);
    if (result != 0) return result;
    ControlRecord record;
    result = _controlFile->getControlRecord(uint16_t(number), record);
    if (result != 0) {
        _log.logMessage("Control record for file number: %d not found", int(number));
        return result;
    }
    if (record.flag() == ControlFlagUnmapped) return DB_ERR_FILE_NOT_MAPPED;
    if (record.flag() == ControlFlagUnassigned) {
        _log.logMessage("Attempt to open file number: %d failed, file not defined in control file",
                        int(number));
        return DB_ERR_FILE_NOT_DEFINED;
    }
    // Copies: the record is read again inside.
    KelpTextString directory(record.directory());
    KelpTextString name(record.name());
    uint64_t updateTime = 0;
    result = openDbFile(directory.c_string(), name.c_string(), number, 0, updateTime, 0, false);
    if (result == DB_ERR_CONTROL_RECORD_REPAIRED)
        result = openDbFile(directory.c_string(), name.c_string(), number, 0, updateTime, 0, false);
    return result;
}

int Database::closeDbFile(uint32_t number, bool flush) {
    if (number > 0xFFFF) return DB_ERR_FILE_NOT_OPEN;
    FileChangeGuard guard(_fileChangeLock);
    return closeFileObject(*this, uint16_t(number), flush, true);
}

int Database::resetDbFile(uint32_t number) {
    FileChangeGuard guard(_fileChangeLock);
    DbFile* file = _fileTable.at(number);
    if (!isOpenFile(file)) return DB_ERR_FILE_NOT_OPEN;
    int result = releaseBuffers(*this, *file, false);
    return result != 0 ? result : file->reset();
}

int Database::detachDbFile(uint32_t number) {
    FileChangeGuard guard(_fileChangeLock);
    DbFile* file = _fileTable.at(number);
    if (!isOpenFile(file)) return DB_ERR_FILE_NOT_OPEN;
    int result = releaseBuffers(*this, *file, false);
    return result != 0 ? result : file->close();
}

int Database::setSystemFilesReadOnly(bool on) {
    FileChangeGuard guard(_fileChangeLock);
    for (uint32_t n = FirstSystemFileNumber; n < LastSystemFileNumber; ++n)
        if (DbFile* file = _fileTable.at(n); isOpenFile(file)) file->setReadOnly(on);
    _fileTable.systemFilesReadOnly = on;
    _fileTable.systemFilesReadOnlySet = true;
    return 0;
}

int Database::setReplicaFiles(uint32_t fromNumber, bool on) {
    FileChangeGuard guard(_fileChangeLock);
    for (uint32_t n = fromNumber; n < _fileTable.size(); ++n)
        if (DbFile* file = _fileTable.at(n); isOpenFile(file) && !file->isReadOnly())
            file->setRefuseOrdinaryUpdates(on);
    return 0;
}

int Database::commitDbFileHeaders() {
    FileChangeGuard guard(_fileChangeLock);
    for (uint32_t n = FirstDataFileNumber; n < _fileTable.size(); ++n)
        if (DbFile* file = _fileTable.at(n); isOpenFile(file))
            if (int result = file->commitHeader(); result != 0) return result;
    return 0;
}

int Database::commitDbFiles() {
    FileChangeGuard guard(_fileChangeLock);
    for (uint32_t n = FirstDataFileNumber; n < _fileTable.size(); ++n)
        if (DbFile* file = _fileTable.at(n); isOpenFile(file))
            if (int result = file->commit(); result != 0) return result;
    return 0;
}

int Database::stampDbFiles() {
    FileChangeGuard guard(_fileChangeLock);
    for (uint32_t n = FirstDataFileNumber; n < _fileTable.size(); ++n) {
        DbFile* file = _fileTable.at(n);
        // A read-only file can't take the new time.
        if (!isOpenFile(file) || file->isReadOnly()) continue;
        int result =
            _controlFile ? _controlFile->clearTimestampCheck(uint16_t(n)) : DB_ERR_CONTROL_FILE_IO;
        if (result == 0) result = file->touchUpdateTime();
        if (result == 0) result = _controlFile->saveFileUpdateTime(*file);
        if (result != 0) return result;
    }
    return 0;
}

int Database::resetDirtyFiles() {
    FileChangeGuard guard(_fileChangeLock);
    for (uint32_t n = FirstDataFileNumber; n < _fileTable.size(); ++n) {
        DbFile* file = _fileTable.at(n);
        if (!isOpenFile(file) || !file->isDirty()) continue;
        if (int result = file->clearDirty(); result != 0)
            fatalError("reset dirty: file header update", result, __LINE__);
        if (int result = file->commit(); result != 0)
            fatalError("reset dirty: file commit", result, __LINE__);
    }
    return 0;
}

int Database::closeDbFilesFrom(uint32_t number) {
    FileChangeGuard guard(_fileChangeLock);
    const bool reorgRecorded = reorgStatusOf(_controlFile) != 0;
    for (uint32_t n = number; n < _fileTable.size(); ++n) {
        DbFile* file = _fileTable.at(n);
        if (!isOpenFile(file)) continue;
        int result = 0;
        if (hasUpdateRights() && !file->isReadOnly() && hasOwnControlRecord(n)) {
            bool qualifies = true;
            if (isInRecovery() || reorgRecorded) {
                ControlRecord record;
                result = _controlFile->getControlRecord(uint16_t(n), record);
                if (result != 0) return result;
                qualifies = record.fileStatus() < FileStatusOpenReorg;
            }
            if (qualifies) {
                result = _controlFile->setFileUpdateTime(uint16_t(n), file->getUpdateTime());
                if (result == 0)
                    result = _controlFile->setFileStatus(uint16_t(n), FileStatusClosed);
                if (result != 0) return result;
            }
        }
        result = closeFileObject(*this, uint16_t(n), true, false);
        if (result != 0) return result;
    }
    return 0;
}

int Database::openAllDbFiles() {
    if (!_controlFile) return DB_ERR_CONTROL_FILE_IO;
    DialogSuppression dialogs(_config.suppressDialogs);
    int last = 0;
    uint32_t highest = _controlFile->getHighestSlot();
    for (uint32_t n = 13; n <= highest; ++n) {
        ControlRecord record;
        int result = _controlFile->getControlRecord(uint16_t(n), record);
        if (result != 0) return result;
        if (record.flag() != ControlFlagAssigned) continue;
        result = openDbFileByNumber(n);
        if (result == 0 || result == DB_ERR_FILE_NOT_MAPPED) continue;
        if (isOptionalSystemFileNumber(n) &&
            (result == DB_ERR_FILE_NOT_DEFINED || result == DB_ERR_FILE_NOT_FOUND))
            continue;
        last = result;
    }
    return last;
}

int Database::openSystemFiles() {
    if (!_controlFile) return DB_ERR_CONTROL_FILE_IO;
    DialogSuppression dialogs(_config.suppressDialogs);
    bool mismatch = false;

    ControlRecord record;
    int result = _controlFile->getControlRecord(FirstSystemFileNumber, record);
    if (result != 0) return result;
    if (record.fileStatus() > FileStatusInUse && !hasUpdateRights())
        (void)_controlFile->openForUpdate();
    DbFile* file = nullptr;
    result = getOpenDbFile(FirstSystemFileNumber, file);
    if (result != 0) return result;
    const uint32_t systemVersion = file->getPatchVersion();
    KelpTextString systemText;
    formatVersion(systemText, systemVersion);
    if (systemVersion != 0 && (systemVersion >> 12) != (EngineFileVersion >> 12)) {
        KelpTextString engineText;
        formatVersion(engineText, EngineFileVersion);
        _log.logMessage(">>> System file version error: _system version: %s, database engine "
                        "version: %s",
                        systemText.c_string(), engineText.c_string());
        mismatch = true;
    }
    result = closeDbFile(FirstSystemFileNumber, false);
    if (result != 0) return result;

    for (uint32_t n = FirstSystemFileNumber + 1; n <= LastSystemFileNumber; ++n) {
        result = _controlFile->getControlRecord(uint16_t(n), record);
        if (result != 0) return result;
        if (record.fileStatus() > FileStatusInUse && !hasUpdateRights())
            (void)_controlFile->openForUpdate();
        if (record.flag() != ControlFlagAssigned || isOptionalSystemFileNumber(n)) continue;
        result = getOpenDbFile(n, file);
        if (result != 0) return result;
        uint32_t version = file->getPatchVersion();
        if (version != systemVersion) {
            KelpTextString versionText;
            formatVersion(versionText, version);
            _log.logMessage(">>> System file version error: _system.dat is %s; file %s is %s",
                            systemText.c_string(), file->name(), versionText.c_string());
            mismatch = true;
        }
        result = closeDbFile(n, false);
        if (result != 0) return result;
    }
    return mismatch ? DB_ERR_SYSTEM_VERSION_MISMATCH : 0;
}

} // namespace zev
