#include "files/base_file.h"

#include <mutex>
#include <new>

#include "db_errors.h"
#include "file_services.h"
#include "kos_config.h"

namespace zev {

namespace {

DbFileSettings fileSettings;
std::once_flag fileSettingsOnce;

void readFileSettings() {
    const char* ini = getIniFileName();
    const char* section = "PersistentDb";
    DbFileSettings s;
    s.retryResourceErrors =
        getIniFileBooleanParam(ini, section, "RetryResourceErrors", true, false);
    s.retryDelay = getIniFileUIntegerParam(ini, section, "ResourceErrorRetryDelay", 1000, false,
                                           10, 1800000);
    s.retryLimit = getIniFileUIntegerParam(ini, section, "ResourceErrorRetryLimit", 0, false, 0,
                                           0xFFFFFFFFu);
    s.asyncIO = getIniFileBooleanParam(ini, section, "DbFileAsyncIO", true, false);
    s.disableChecksums = getIniFileBooleanParam(ini, section, "DisableChecksums", false, false);
    fileSettings = s;
}

} // namespace

const DbFileSettings& BaseFile::settings() {
    std::call_once(fileSettingsOnce, readFileSettings);
    return fileSettings;
}

void BaseFile::reloadSettings() {
    std::call_once(fileSettingsOnce, [] {});
    readFileSettings();
}

BaseFile::BaseFile() { settings(); }

BaseFile::~BaseFile() {
    if (_osFile) {
        if (_osFile->isOpen()) _osFile->close();
        delete _osFile;
        _osFile = nullptr;
    }
}

const char* BaseFile::name() const { return _path.c_string(); }

uint64_t BaseFile::getFileLength() {
    if (!_osFile) return ~uint64_t(0);
    return _osFile->getFileLength();
}

bool BaseFile::isOpen() const { return _osFile && _osFile->isOpen(); }

int BaseFile::openFile(const char* directory, const char* name, uint32_t access,
                       uint32_t openFlags, DiagnosticCallback diagnostic) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (!_osFile) {
        try {
            if (diagnostic)
                _osFile = new KOSDiagFile(diagnostic, fileNumber());
            else
                _osFile = new KOSRandomFile();
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
        if (!settings().asyncIO) _osFile->disableAsyncIO();
    }

    KelpTextString path(directory ? directory : "");
    kosNormaliseDirectory(path);
    path += name ? name : "";
    _path = path;

    KOSFile::FileMode mode;
    KOSFile::ShareMode share;
    // Read-only follows the flags of this open, not of an earlier one.
    _readOnly = false;
    switch (openFlags & 0xFF) {
    case OpenReadShared:
        mode = KOSFile::ModeRead;
        share = KOSFile::ShareAll;
        _readOnly = true;
        break;
    case OpenExclusive:
        mode = KOSFile::ModeReadWrite;
        share = KOSFile::ShareExclusive;
        break;
    case OpenReadOnlyIfMarked:
    case OpenAlwaysReadOnly: {
        bool marked = false;
        bool exists = kosGetFileAttribute(_path.c_string(), FileAttributeReadOnly, marked) == 0;
        if (exists && marked) {
            mode = KOSFile::ModeRead;
            share = KOSFile::ShareRead;
            _readOnly = true; // a read-mode file can't take writes
        } else {
            mode = KOSFile::ModeReadWrite;
            share = KOSFile::ShareAll;
        }
        if ((openFlags & 0xFF) == OpenAlwaysReadOnly) _readOnly = true;
        break;
    }
    default:
        mode = KOSFile::ModeReadWrite;
        share = KOSFile::ShareRead;
        break;
    }

    unsigned flags = KOSFile::OpenDatabase;
    if (!(openFlags & OpenNoPrompts)) flags |= KOSFile::OpenInteractive;
    if (openFlags & OpenCreateFile) {
        flags |= KOSFile::OpenCreate;
        if (openFlags & OpenNoPrompts) flags |= KOSFile::OpenReplace;
    }

    int result = _osFile->open(_path.c_string(), mode, share, KOSFile::FileAccess(access), flags);
    if (result != 0) {
        delete _osFile;
        _osFile = nullptr;
        _openState = OpenStateFailed;
        return mapIOError(result);
    }
    _openState = OpenStateOpened;
    _writeState = WriteStateClean;
    _commitError.store(0, std::memory_order_release);
    return 0;
}

int BaseFile::open(const char* directory, const char* name, uint32_t access, uint32_t openFlags,
                   DiagnosticCallback diagnostic) {
    int result = openFile(directory, name, access, openFlags, diagnostic);
    if (result == 0) _openState = OpenStateReady;
    return result;
}

int BaseFile::close() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    int result = 0;
    if (_osFile && _osFile->isOpen()) result = _osFile->close();
    _openState = OpenStateClosed;
    _writeState = WriteStateClean;
    return mapIOError(result);
}

int BaseFile::remove() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (_osFile && _osFile->isOpen()) {
        int result = _osFile->close();
        if (result != 0) return mapIOError(result);
    }
    _openState = OpenStateRemoved;
    _writeState = WriteStateClean;
    if (_osFile) return mapIOError(_osFile->remove());
    return mapIOError(kosFileDelete(_path.c_string()));
}

int BaseFile::commit() {
    // After a failed flush the OS may have dropped the written pages and
    // report the next flush as a success: the failure stays until the file
    // is opened again.
    if (int failed = _commitError.load(std::memory_order_acquire)) return failed;
    if (_writeState.exchange(WriteStateClean) != WriteStateWritten) return 0;
    if (!_osFile) return DB_ERR_FILE_NOT_OPEN;
    int result = mapIOError(_osFile->commit());
    if (result != 0) {
        _writeState = WriteStateWritten;
        _commitError.store(result, std::memory_order_release);
    }
    return result;
}

int BaseFile::read(void* buffer, uint64_t offset, uint32_t length) {
    if (!_osFile) return DB_ERR_FILE_NOT_OPEN;
    return mapIOError(_osFile->read(buffer, offset, length));
}

int BaseFile::write(const void* buffer, uint64_t offset, uint32_t length) {
    if (!_osFile) return DB_ERR_FILE_NOT_OPEN;
    _writeState = WriteStateWritten;
    return mapIOError(_osFile->write(buffer, offset, length));
}

} // namespace zev
