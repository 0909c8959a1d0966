// Files added, dropped and renamed by number: the database side of the
// journal's file-level records (create, delete, rename). Places named by a
// journal record are confined to the database directory.
#include <cstring>

#include "base/db_names.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "intl_text.h"
#include "journal/auditor.h"
#include "shared_settings.h"

namespace zev {

namespace {

// A directory text that stays inside the directory it is taken relative to:
// not absolute, no ".." component.
bool isContainedDirectory(const char* text) {
    if (kosIsAbsolutePath(text) || text[0] == '/' || text[0] == '\\') return false;
    const char* p = text;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\')
            ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

bool isPlainFileName(const char* name) {
    if (!name || !*name) return false;
    if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strlen(name) <= ControlRecord::NameSize - 1;
}

// directory lies at or below base (both normalised with a final "/").
bool isBelow(const KelpTextString& directory, const char* base) {
    size_t n = std::strlen(base);
    return directory.length() >= n && std::strncmp(directory.c_string(), base, n) == 0;
}

bool fileExists(const char* path) { return kosFileAccess(path, 0, false) == 0; }

} // namespace

int Database::resolveJournalledFile(uint32_t number, const char* directoryText, const char* name,
                                    KelpTextString& directory, KelpTextString& path) {
    if (!isPlainFileName(name)) {
        _log.logMessage("*** ERROR *** file name refused for file [%d]: '%s'", int(number),
                        name ? name : "");
        return DB_ERR_INVALID_FILE_NAME;
    }
    const char* text = directoryText ? directoryText : "";
    if (!isContainedDirectory(text)) {
        _log.logMessage("*** ERROR *** file directory refused for %s[%d]: '%s' (outside the "
                        "database directory)",
                        name, int(number), text);
        return DB_ERR_INVALID_PATH;
    }
    directory = isSystemFileNumber(number) && !*text ? getSystemFileDirectory() : getPath();
    if (*text) {
        directory += text;
        kosNormaliseDirectory(directory);
    }
    path = directory;
    path += name;
    path += dbFileExtension(uint16_t(number));
    return 0;
}

int Database::addDbFile(DbUser* user, uint32_t number, const char* name, const char* directory) {
    if (number <= RebuildWorkFileNumber || number > 0xFFFF) {
        _log.logMessage("Invalid file number for a new file: %d", int(number));
        return DB_ERR_INVALID_FILE_NUMBER;
    }
    if (!_controlFile) return DB_ERR_CONTROL_FILE_IO;
    const uint16_t n = uint16_t(number);
    KelpTextString place;
    KelpTextString path;
    int result = resolveJournalledFile(number, directory, name, place, path);
    if (result != 0) return result;
    // The control record names the database directory by an empty text.
    const bool inDatabaseDirectory = !directory || !*directory;
    const char* recordDirectory = inDatabaseDirectory ? "" : place.c_string();

    if (n > _controlFile->getHighestSlot()) {
        result = _controlFile->extendSlots(n);
        if (result != 0) return result;
    }
    ControlRecord record;
    result = _controlFile->getControlRecord(n, record);
    if (result != 0) return result;
    const bool samePlace =
        (record.flag() == ControlFlagAssigned || record.flag() == ControlFlagNew) &&
        intlStricmpFixed(record.name(), name) == 0 &&
        (inDatabaseDirectory ? record.directory()[0] == 0
                             : kosComparePathNames(record.directory(), recordDirectory));

    if (user && user->getFlag(DbUser::Audit) && isAuditorOn()) {
        result = checkUpdateAllowed(user);
        if (result != 0) return result;
        _auditor->auditFileCreate(user->getTransaction(), n, directory ? directory : "", name);
    }
    if (!samePlace) {
        if (isDbFileOpen(n)) {
            result = closeDbFile(n, false);
            if (result != 0) return result;
        }
        result = _controlFile->assignControlRecord(n, recordDirectory, name, ControlFlagNew);
        if (result != 0) return result;
    }
    if (isDbFileOpen(n)) return 0;
    return openDbFileByNumber(n);
}

int Database::dropDbFile(uint32_t number) {
    if (number <= RebuildWorkFileNumber || number > 0xFFFF) return DB_ERR_INVALID_FILE_NUMBER;
    if (!_controlFile) return DB_ERR_CONTROL_FILE_IO;
    const uint16_t n = uint16_t(number);
    if (isDbFileOpen(n)) {
        int result = closeDbFile(n, false);
        if (result != 0) return result;
    }
    ControlRecord record;
    int result = _controlFile->getControlRecord(n, record);
    if (result != 0) return result;
    if (!record.name()[0]) return 0;
    KelpTextString directory;
    bool inDatabaseDirectory = true;
    result = getDbFilePath(directory, n, record.directory(), false, inDatabaseDirectory);
    if (result != 0) return result;
    if (!inDatabaseDirectory && !isBelow(directory, getPath())) {
        _log.logMessage("*** ERROR *** %s[%d] not removed: %s lies outside the database "
                        "directory",
                        record.name(), int(n), directory.c_string());
        return DB_ERR_INVALID_PATH;
    }
    KelpTextString path(directory);
    path += record.name();
    path += dbFileExtension(n);
    if (fileExists(path.c_string())) {
        result = BaseFile::mapIOError(kosFileDelete(path.c_string()));
        if (result != 0) return result;
        kosSyncDirectory(path.c_string());
    }
    _log.logMessage("%s[%d] removed", record.name(), int(n));
    return 0;
}

int Database::renameDbFile(uint32_t number, const char* directory, const char* name) {
    if (number <= RebuildWorkFileNumber || number > 0xFFFF) {
        _log.logMessage("Invalid file number for a rename: %d", int(number));
        return DB_ERR_INVALID_FILE_NUMBER;
    }
    if (!_controlFile) return DB_ERR_CONTROL_FILE_IO;
    const uint16_t n = uint16_t(number);
    KelpTextString newDirectory;
    KelpTextString newPath;
    int result = resolveJournalledFile(number, directory, name, newDirectory, newPath);
    if (result != 0) return result;
    const bool toDatabaseDirectory = !directory || !*directory;

    ControlRecord record;
    result = _controlFile->getControlRecord(n, record);
    if (result != 0) return result;
    uint16_t other = 0;
    if (_controlFile->findFileByName(name, other) == 0 && other != n) {
        ControlRecord holder;
        if (_controlFile->getControlRecord(other, holder) == 0 &&
            holder.flag() == ControlFlagAssigned) {
            _log.logMessage("Cannot change file [%d] name from %s to %s: [%d] %s exists", int(n),
                            record.name(), name, int(other), holder.name());
            return DB_ERR_FILE_NAME_MISMATCH;
        }
    }

    KelpTextString oldDirectory;
    bool inDatabaseDirectory = true;
    result = getDbFilePath(oldDirectory, n, record.directory(), false, inDatabaseDirectory);
    if (result != 0) return result;
    if (!inDatabaseDirectory && !isBelow(oldDirectory, getPath())) {
        _log.logMessage("*** ERROR *** %s[%d] not renamed: %s lies outside the database "
                        "directory",
                        record.name(), int(n), oldDirectory.c_string());
        return DB_ERR_INVALID_PATH;
    }
    if (isDbFileOpen(n)) {
        result = closeDbFile(n, true);
        if (result != 0) return result;
    }
    if (record.name()[0]) {
        KelpTextString oldPath(oldDirectory);
        oldPath += record.name();
        oldPath += dbFileExtension(n);
        // Already at the new place (a rename repeated by recovery): nothing to move.
        if (!kosComparePathNames(oldPath.c_string(), newPath.c_string()) &&
            fileExists(oldPath.c_string())) {
            if (fileExists(newPath.c_string())) {
                _log.logMessage("Cannot rename %s to %s: the target exists", oldPath.c_string(),
                                newPath.c_string());
                return DB_ERR_FILE_EXISTS;
            }
            if (kosValidateDirectory(newDirectory.c_string()) != 0) {
                result = BaseFile::mapIOError(kosCreateDirectory(newDirectory.c_string()));
                if (result != 0) return result;
            }
            result = BaseFile::mapIOError(kosFileRename(oldPath.c_string(), newPath.c_string()));
            if (result != 0) return result;
            kosSyncDirectory(oldPath.c_string());
            kosSyncDirectory(newPath.c_string());
        }
    }
    result = _controlFile->renameControlRecord(
        n, toDatabaseDirectory ? "" : newDirectory.c_string(), name);
    if (result == 0)
        _log.logMessage("%s[%d] renamed to %s", record.name(), int(n), newPath.c_string());
    return result;
}

// ---------------------------------------------------------------------------
// Object volatility

int Database::setDbFileVolatility(uint32_t number, uint32_t volatility, bool replaying) {
    // The administration's change (utility mode, journalled) belongs to the
    // database administration.
    if (!replaying) return DB_ERR_NOT_SUPPORTED;
    if (number < 11) return DB_ERR_INVALID_FILE_NUMBER;
    if (number == 12) return 0;
    DbFile* file = nullptr;
    int rc = getOpenDbFile(number, file);
    if (rc != 0) return rc;
    const uint32_t old = file->getHeader().volatility();
    rc = file->setVolatility(uint8_t(volatility));
    if (rc != 0) {
        _log.logFailure("setVolatility", file->name(), rc);
        return rc;
    }
    _log.logMessage("File %s [%u]: Object Volatility changed from %s to %s", file->name(),
                    unsigned(number), decodeDbVolatility(old), decodeDbVolatility(volatility));
    return 0;
}

} // namespace zev
