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

namespace {

// A relational secondary keeps some numbers in its data store: they are not
// files of this database.
bool isKeptInDataStore(Database& db, uint16_t n) {
    if (n == SpecialFileNumber || (n >= 31 && n <= LastSchemaFileNumber) ||
        !isRelationalSecondary(db))
        return false;
    uint8_t storage = db.getControlFile()->getHeader().u8(ControlHeader::OffRpsStorageMode);
    return (storage == 1 && (n == 13 || (n >= 40 && n <= 50))) ||
           (storage == 2 && (n == 13 || n >= 40));
}

// One call of Database::openDbFile in its steps, under "FileChange": where
// the file is and what its control record says (locate), how it is opened
// (chooseOpenFlags, applyControlRecord), the open bound to the cache and the
// journal (open), the checks of the opened file (check) and its
// registration in the control record (registerOpened). A step that fails
// after the open closes the file again.
class DbFileOpening {
public:
    DbFileOpening(Database& db, const char* directory, const char* name, uint16_t n,
                  uint64_t initialSize)
        : _db(db), _log(db.getLog()), _control(db.getControlFile()), _directory(directory),
          _name(name), _n(n), _size(initialSize), _hasControlRecord(hasOwnControlRecord(n)),
          _reorgStatus(reorgStatusOf(_control)) {}

    int locate();
    void chooseOpenFlags();
    int applyControlRecord(bool skipRepair);
    int open(DbFile& file);
    int check(DbFile& file);
    int registerOpened(DbFile& file, uint64_t& updateTime);

private:
    int repairReorganised(bool skipRepair);
    int keepOldVersion();
    int fail(DbFile& file, int error);

    Database& _db;
    DbMsgLog& _log;
    ControlFile* _control;
    const char* _directory;
    const char* _name;
    const uint16_t _n;
    uint64_t _size;
    const bool _hasControlRecord;
    const uint8_t _reorgStatus;
    ControlRecord _record;
    KelpTextString _fileDirectory;
    bool _inDatabaseDirectory = true;
    KelpTextString _fileName;
    const char* _baseName = nullptr;
    uint32_t _flags = BaseFile::OpenNoPrompts | 0x400;
    bool _checkTimestamp = false;
    uint64_t _growthIncrement = 0;
};

// The file's directory and, for numbers that have one, its control record.
int DbFileOpening::locate() {
    int result = _db.getDbFilePath(_fileDirectory, _n, _directory, true, _inDatabaseDirectory);
    if (result != 0) {
        _log.logMessage("Opening File: %s [%d] in %s", _name, int(_n),
                        _directory ? _directory : "");
        return result;
    }
    if (!_hasControlRecord) return 0;
    if (!_control) return DB_ERR_CONTROL_FILE_IO;
    result = _control->getControlRecord(_n, _record);
    if (result != 0)
        _log.logMessage("Control record for file: %s [%d] not valid or not found", _name,
                        int(_n));
    return result;
}

// The open flags from the number and the database's state, and the file's
// name (the control record's name when it has one).
void DbFileOpening::chooseOpenFlags() {
    const char* extension = dbFileExtension(_n);
    JournalStart* journalStart = _db.getJournalStart();
    if (_n == RebuildWorkFileNumber) {
        _flags |= BaseFile::OpenCreateFile;
        extension = ".$rb";
    } else if (_n == 0) {
        extension = ".dat";
    } else if (_db.isReadOnly()) {
        _flags |= BaseFile::OpenReadShared;
    } else if (_db.isFileReadOnly(_n)) {
        _flags |= BaseFile::OpenAlwaysReadOnly;
    } else if ((_db.getDatabaseRole() == DB_Secondary ||
                (journalStart && journalStart->getNextDatabaseRole() == DB_Secondary)) &&
               _n != SpecialFileNumber) {
        _flags |= BaseFile::OpenReadOnlyIfMarked; // refuse ordinary updates
    }
    _baseName = _hasControlRecord && _record.name()[0] ? _record.name() : _name;
    _fileName = _baseName;
    _fileName += extension;
}

// A file a reorganisation left behind is put back (3047, so that the caller
// opens it once more); an interrupted reorganisation's open status is
// cleared; while a reorganisation instantiates, its file is put back.
int DbFileOpening::repairReorganised(bool skipRepair) {
    if (skipRepair) return 0;
    DbFileRestorer* restorer = _db.getFileTable().restorer;
    int result = 0;
    if (_reorgStatus == 0) {
        const uint8_t status = _record.fileStatus();
        if (status > FileStatusOpenReorg) {
            result = restorer ? restorer->restoreFile(_n, false) : 0;
            return result != 0 ? result : DB_ERR_CONTROL_RECORD_REPAIRED;
        }
        if (status == FileStatusOpenReorg) {
            result = _control->setFileStatus(_n, FileStatusClosed);
            if (result != 0) return result;
            _record.setFileStatus(FileStatusClosed);
        }
    }
    if (_reorgStatus == 5 && _record.fileStatus() > FileStatusOpenReorg &&
        _record.fileStatus() != FileStatusUnvalidated && restorer) {
        result = restorer->restoreFile(_n, true);
        if (result == 0) result = _control->getControlRecord(_n, _record);
    }
    return result;
}

// An existing file of a number flagged new or deleted is kept as
// "<name>.old" (an older ".old" is deleted).
int DbFileOpening::keepOldVersion() {
    KelpTextString path(_fileDirectory);
    path += _fileName.c_string();
    if (kosFileAccess(path.c_string(), 0, false) != 0) return 0;
    KelpTextString old(path);
    old += ".old";
    int result = 0;
    if (kosFileAccess(old.c_string(), 0, false) == 0) {
        result = BaseFile::mapIOError(kosFileDelete(old.c_string()));
        if (result != 0) return result;
    }
    result = BaseFile::mapIOError(kosFileRename(path.c_string(), old.c_string()));
    if (result != 0) return result;
    kosSyncDirectory(path.c_string());
    _log.logMessage("Old version of %s [%d] saved as: %s", _fileName.c_string(), int(_n),
                    old.c_string());
    _log.logMessage("A new empty version of %s [%d] will be created", _fileName.c_string(),
                    int(_n));
    return 0;
}

// What the control record's flag and status say about the open: a new
// file, a name that must match, the update time to compare, the sizes.
int DbFileOpening::applyControlRecord(bool skipRepair) {
    const bool readWrite =
        (_flags & (BaseFile::OpenReadShared | BaseFile::OpenAlwaysReadOnly)) == 0;
    const bool onlyFlags = _n == SpecialFileNumber && readWrite && !_db.isUtilityOpen();
    if (!_hasControlRecord || onlyFlags) return 0;
    int result = repairReorganised(skipRepair);
    if (result != 0) return result;

    const uint8_t flag = _record.flag();
    if (flag == ControlFlagDeleted || flag == ControlFlagNew ||
        (_db.getOpenFlags() & DbOpenCreate)) {
        result = keepOldVersion();
        if (result != 0) return result;
        _flags |= BaseFile::OpenCreateFile;
    } else if (flag == ControlFlagAssigned) {
        if (!_db.isInRecovery() && intlStricmpFixed(_record.name(), _name) != 0) {
            _log.logMessage("Attempt to change file [%d] name from: %s to %s", int(_n),
                            _record.name(), _name);
            return DB_ERR_FILE_NAME_MISMATCH;
        }
        _checkTimestamp = _record.timestampCheck() == ControlRecord::TimestampChecked &&
                          _record.fileStatus() <= FileStatusOpenReorg &&
                          (!isSystemFileNumber(_n) || _db.isInRecovery());
    } else if (flag == ControlFlagUnmapped) {
        return DB_ERR_FILE_NOT_MAPPED;
    } else {
        _log.logMessage("Invalid Control File Flag: 0x%02X for file %s[%d]", unsigned(flag),
                        _name, int(_n));
        return DB_ERR_CONTROL_FILE_IO;
    }
    _growthIncrement = _record.growthIncrement();
    if (_size == 0) _size = _record.initialSize();
    return 0;
}

// Opens the OS file, binds it to the page cache and, with an auditor, to
// the journal of its records and index blocks, and reads or makes its
// header.
int DbFileOpening::open(DbFile& file) {
    int result = file.open(_fileDirectory.c_string(), _fileName.c_string(), 0, _flags,
                           _db.isDiagnosticFileIO() ? _db.getDiagFileCallback() : nullptr);
    if (result != 0) return result;
    ++_db.getFileTable().opens;
    CacheMgr* cache = _db.getCacheMgr();
    if (cache) cache->attachFile(&file);
    // Changes to the file's records and index blocks are journalled by the
    // engine's auditor (for users whose changes are audited).
    if (Auditor* auditor = _db.getAuditor()) {
        BTreeJournal* indexJournal = _db.getIndexJournal();
        if (!indexJournal) {
            if (cache) cache->detachFile(_n);
            file.close();
            return DB_ERR_NO_MEMORY;
        }
        file.setAuditor(auditor);
        file.setIndexJournal(indexJournal);
    }
    const DbConfig& config = _db.getConfig();
    result = file.create(_growthIncrement ? _growthIncrement : config.defFileGrowthIncrement,
                         _size ? _size : config.defInitialFileSize,
                         config.indexCompressionRatio, config.spaceReuse);
    return result != 0 ? fail(file, result) : 0;
}

// The opened file against its control record: the update time, a header
// that needs recovery, a reorganisation that locks it.
int DbFileOpening::check(DbFile& file) {
    if (_checkTimestamp && file.getUpdateTime() != _record.updateTime()) {
        char inControl[32];
        char inFile[32];
        formatLocalTime(_record.updateTime(), inControl, sizeof inControl);
        formatLocalTime(file.getUpdateTime(), inFile, sizeof inFile);
        _log.logMessage("File %s update timestamp does not match control file:", file.name());
        _log.logMessage("Update timestamp in control file: %s", inControl);
        _log.logMessage("Update timestamp in file: %s", inFile);
        return fail(file, DB_ERR_FILE_TIMESTAMP_MISMATCH);
    }
    if (file.isDirty() && !_db.isInRecovery() && _db.getDatabaseRole() != DB_Secondary) {
        _log.logMessage("File open disallowed: %s requires recovery", file.name());
        return fail(file, DB_ERR_FILE_NEEDS_RECOVERY);
    }
    if (_hasControlRecord && _reorgStatus != 0 && !_db.isInRecovery() &&
        _db.getDatabaseRole() != DB_Secondary && _db.getAccessMode() != DbModeReorg &&
        _record.fileStatus() >= FileStatusOpenReorg) {
        file.setUpdatesDisallowed(true);
        _log.logMessage("<<WARNING>> file %s opened locked for reorg", file.name());
    }
    return 0;
}

// With update rights, a writable data file is registered in its control
// record (outside recovery its timestamp check cleared and its update time
// touched first).
int DbFileOpening::registerOpened(DbFile& file, uint64_t& updateTime) {
    if (!_db.hasUpdateRights() || file.isReadOnly() || _n <= RebuildWorkFileNumber ||
        _record.fileStatus() >= FileStatusOpenReorg)
        return 0;
    int result = 0;
    if (!_db.isInRecovery()) {
        result = _control->clearTimestampCheck(_n);
        if (result == 0) result = file.touchUpdateTime();
        if (result != 0) return fail(file, result);
        updateTime = file.getUpdateTime();
    }
    result = _control->registerOpenedFile(
        file, _n, _inDatabaseDirectory ? "" : (_directory ? _directory : ""), _baseName);
    return result != 0 ? fail(file, result) : 0;
}

// Drops the file's buffers, unbinds it from the cache and closes it.
int DbFileOpening::fail(DbFile& file, int error) {
    if (CacheMgr* cache = _db.getCacheMgr()) {
        cache->discardFile(_n);
        cache->detachFile(_n);
    }
    file.close();
    return error;
}

} // namespace

int Database::openDbFile(const char* directory, const char* name, uint32_t number, uint32_t mode,
                         uint64_t& updateTime, uint64_t initialSize, bool skipRepair) {
    if (mode == 1 && !(_openFlags & DbOpenSystemSchemaReadOnly)) return DB_ERR_INVALID_OPEN_MODE;
    if (!name || !*name) return DB_ERR_INVALID_FILE_NAME;
    if (number > 0xFFFF) return checkFileNumber(number);
    const uint16_t n = uint16_t(number);
    if (isKeptInDataStore(*this, n)) return DB_ERR_FILE_NOT_MAPPED;

    FileChangeGuard guard(_fileChangeLock);
    DbFile* file = nullptr;
    int result = getDbFile(number, file);
    if (result != 0) return result;
    if (file->isOpen()) {
        updateTime = file->getUpdateTime();
        return 0;
    }
    DbFileOpening opening(*this, directory, name, n, initialSize);
    result = opening.locate();
    if (result != 0) return result;
    opening.chooseOpenFlags();
    result = opening.applyControlRecord(skipRepair);
    if (result == 0) result = opening.open(*file);
    if (result != 0) return result;
    updateTime = file->getUpdateTime();
    if (mode == 0) file->setSchemaTransactionRequired(true);
    result = opening.check(*file);
    if (result == 0) result = opening.registerOpened(*file, updateTime);
    return result;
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
