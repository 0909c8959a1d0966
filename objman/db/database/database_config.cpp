// Reading the database configuration and resolving configured directories.
#include <cstring>
#include <strings.h>

#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "database/journal_start.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_file.h"
#include "kos_services.h"
#include "service_client.h"

namespace zev {

namespace {

constexpr const char* Section = PersistentDbSection;
constexpr uint32_t TextSize = 520;
constexpr const char* RecentDatabasesList = "RecentPaths61";
// The default that tells that JournalRootDirectory is absent, so the keys of
// the older layout must be carried over.
constexpr const char* OldLayoutMarker = "<defaultluafed>";

// The key readers of the current ini file, with and without write-back.
struct IniReader {
    const char* file;

    bool boolean(const char* key, bool defaultValue, bool writeBack) const {
        return getIniFileBooleanParam(file, Section, key, defaultValue, writeBack);
    }
    uint32_t number(const char* key, uint32_t defaultValue, bool writeBack, uint32_t minimum,
                    uint32_t maximum) const {
        return getIniFileUIntegerParam(file, Section, key, defaultValue, writeBack, minimum,
                                       maximum);
    }
    int32_t signedNumber(const char* key, int32_t defaultValue, bool writeBack, int32_t minimum,
                         int32_t maximum) const {
        return getIniFileIntegerParam(file, Section, key, defaultValue, writeBack, minimum,
                                      maximum);
    }
    uint32_t size(const char* key, uint32_t defaultValue, bool writeBack, uint32_t minimum,
                  uint32_t maximum) const {
        return getIniFileMetricUnitsParam(file, Section, key, defaultValue, writeBack, minimum,
                                          maximum);
    }
    uint64_t size64(const char* key, uint64_t defaultValue, bool writeBack, uint64_t minimum,
                    uint64_t maximum) const {
        return getIniFileMetricUnitsParam64(file, Section, key, defaultValue, writeBack, minimum,
                                            maximum);
    }
    void text(const char* key, const char* defaultValue, bool writeBack,
              KelpTextString& value) const {
        char buffer[TextSize];
        getIniFileStringParam(file, Section, key, defaultValue, writeBack, buffer, sizeof buffer);
        value = buffer;
    }
    ThreadPriority priority(const char* key, bool writeBack) const {
        KelpTextString name;
        text(key, "Normal", writeBack, name);
        ThreadPriority value = ThreadManager::threadPriorityNameToValue(name.c_string());
        return value == ThreadPriorityInvalid ? ThreadManager::threadPriorityNameToValue("Normal")
                                              : value;
    }
    void remove(const char* key) const { kosSaveProfileString(file, Section, key, nullptr); }
};

// A share of physical memory as a 32-bit byte count (at least minimum).
uint32_t memoryLimit(uint64_t numerator, uint64_t denominator, uint32_t minimum) {
    uint64_t limit = kosGetMaxPhysicalMemory() / denominator * numerator;
    if (limit > 0xFFFFFFFFull) limit = 0xFFFFFFFFull;
    return limit < minimum ? minimum : uint32_t(limit);
}

bool startsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool runningAsService() {
    ServiceManager* manager = ServiceManager::existingInstance();
    return manager && manager->geCtrlHandler() != nullptr;
}

} // namespace


int Database::readConfig(const char* dbPath, DbConfig& config, bool indexOnly, bool ownIniFile) {
    if (ownIniFile) {
        KelpTextString ini(dbPath ? dbPath : "");
        ini += "Kelp.ini";
        setIniFileName(ini.c_string(), true);
    }
    IniReader ini{getIniFileName()};

    if (indexOnly) {
        config.cacheSizeLimit =
            ini.size("IndexCacheSizeLimit", 131072, true, 65536, memoryLimit(2, 3, 65536));
        config.overlayGoal = 0;
    } else {
        config.cacheSizeLimit =
            ini.size("ObjectCacheSizeLimit", 4194304, true, 131072, memoryLimit(2, 3, 131072));
        uint32_t percent = ini.number("PercentOverlayGoal", 5, true, 0, 50);
        config.overlayGoal = config.cacheSizeLimit / 100 * percent;
    }
    config.objectTrace = ini.boolean("ObjectTrace", false, true);
    config.spaceReuse = ini.boolean("SpaceReuseOption", true, true);
    config.printStatistics = ini.boolean("PrintStatistics", false, true);
    config.suppressDialogs = ini.boolean("SuppressDialogs", false, true) || runningAsService();
    config.defInitialFileSize = ini.size64("DefInitialFileSize", 16384, true, 4096, ~uint64_t(0));
    config.defFileGrowthIncrement =
        ini.size64("DefFileGrowthIncrement", 65536, true, 4096, ~uint64_t(0));
    config.fileNumberHeadroom = ini.number("FileNumberHeadroom", 2048, false, 100, 65536);
    KelpTextString hint;
    ini.text("DbFileCacheHint", "None", false, hint);
    config.fileCacheHint = uint32_t(KOSFile::cacheHintNameToValue(hint.c_string()));
    config.indexCompressionRatio = ini.number("IndexCompressionRatio", 95, true, 50, 95);
    config.networkDrivesAllowed = ini.boolean("AllowNetworkDrives", false, false);
    config.recoveryTimeTarget = ini.number("RecoveryTimeTarget", 300, true, 1, 3600);
    config.maxWaitForQuietPoint = ini.number("MaxWaitForQuietPoint", 0, true, 0, 600);

    readBackupConfig(config);
    readJournalConfig(config);
    readReorgConfig(config);

    ini.text("ActivityLogDirectory", DefaultDirectoryMarker, true, config.activityLogDirectory);
    ini.text("SystemFileDirectory", DefaultDirectoryMarker, true, config.systemFileDirectory);
    ini.text("StateOverflowDirectory", DefaultDirectoryMarker, true, config.stateOverflowDirectory);
    ini.remove("DisableAuditing");
    config.auditingDisabled = ini.boolean("_DisableAuditing_", false, false);
    return 0;
}

void Database::readBackupConfig(DbConfig& config) {
    IniReader ini{getIniFileName()};
    config.backupStats = ini.boolean("BackupStats", false, true);
    config.backupBuffers = ini.number("BackupBuffers", 4, true, 2, 10);
    config.backupBlockSize = ini.size("BackupBlockSize", 65536, true, 65536, 524288);
    config.backupThreadPriority = ini.priority("BackupThreadPriority", true);
    KelpTextString level;
    ini.text("BackupCompressionLevel", "Normal", true, level);
    if (strcasecmp(level.c_string(), "Maximum") == 0)
        config.backupCompressionLevel = BackupCompressionMaximum;
    else if (strcasecmp(level.c_string(), "Fast") == 0)
        config.backupCompressionLevel = BackupCompressionFast;
    else
        config.backupCompressionLevel = BackupCompressionNormal;
    config.backupVerifyDebug = ini.boolean("BackupVerifyDebug", false, false);
}

void Database::readJournalConfig(DbConfig& config) {
    IniReader ini{getIniFileName()};

    // The older layout: carry its keys over, keeping their values.
    KelpTextString root;
    ini.text("JournalRootDirectory", OldLayoutMarker, false, root);
    if (std::strcmp(root.c_string(), OldLayoutMarker) == 0) {
        static const char* const renamed[][2] = {
            {"LogRootDirectory", "JournalRootDirectory"},
            {"ArchiveJournalDirectory", "JournalArchiveDirectory"},
            {"AuditStats", "JournalIOStats"},
            {"AuditSyncWaits", "JournalSyncStats"},
            {"AuditReadBuffers", "JournalReadBuffers"},
            {"AuditReadBlockSize", "JournalReadBlockSize"},
            {"AuditWriteBuffers", "JournalWriteBuffers"},
            {"AuditWriteBlockSize", "JournalWriteBlockSize"},
        };
        for (const auto& pair : renamed)
            kosMaintainIniFile(ini.file, Section, pair[0], Section, pair[1], false, nullptr);
        uint32_t megabytes = ini.number("RecoveryLogFileSize", 64, false, 1, 1000);
        ini.remove("RecoveryLogFileSize");
        ini.size("JournalMaxSize", megabytes * 1048576u, true, 1048576, 0x80000000u);
    }

    config.archivalRecoveryEnabled = ini.boolean("EnableArchivalRecovery", false, true);
    ini.text("JournalRootDirectory", DefaultDirectoryMarker, true, config.journalRootDirectory);
    ini.text("JournalArchiveDirectory", DefaultDirectoryMarker, true,
             config.journalArchiveDirectory);
    KelpTextString action;
    ini.text("JournalCloseAction", "None", true, action);
    config.journalCloseAction = journalCloseActionValue(action.c_string());
    if (config.journalCloseAction == CloseActionInvalid)
        config.journalCloseAction = CloseActionNone;
    config.verifyTransactionLog = ini.boolean("VerifyTransactionLog", false, true);
    int32_t groupCommit = ini.signedNumber("GroupCommitTime", -1, false, -1, 100);
    config.groupCommitTime = groupCommit == 0 || groupCommit == 100 ? -1 : groupCommit;
    config.suppressWriteThrough = ini.boolean("SuppressFFWriteThrough", false, false);
    config.journalIOStats = ini.boolean("JournalIOStats", false, false);
    config.journalSyncStats = ini.boolean("JournalSyncStats", false, false);
    config.journalReadBuffers = ini.number("JournalReadBuffers", 3, false, 2, 10);
    config.journalReadBlockSize = ini.size("JournalReadBlockSize", 131072, false, 4096, 524288);
    config.journalWriteBuffers = ini.number("JournalWriteBuffers", 4, false, 2, 10);
    config.journalWriteBuffersLimit = ini.number("JournalWriteBuffersLimit", 100, false, 10, 500);
    config.journalWriteBlockSize = ini.size("JournalWriteBlockSize", 65536, false, 65536, 524288);
    config.journalMaxSize = ini.size("JournalMaxSize", 67108864, true, 1048576, 0x80000000u);
    config.journalMinSize = ini.size("JournalMinSize", 0, true, 0, 0x80000000u);
    if (config.journalMinSize != 0 && config.journalMinSize < 65536)
        config.journalMinSize = ini.size("JournalMinSize", 0, true, 65536, 0x80000000u);
    config.journalSwitchInterval = ini.number("JournalSwitchInterval", 0, true, 0, 1440);
    config.journalSwitchPriority = ini.priority("JournalSwitchPriority", false);
    KelpTextString unused;
    ini.text("UseJournalDescriptions", "false", true, unused);
}

void Database::readReorgConfig(DbConfig& config) {
    IniReader ini{getIniFileName()};
    ini.text("ReorgWorkDirectory", DefaultDirectoryMarker, true, config.reorgWorkDirectory);
    config.reorgWorkerThreads = ini.number("ReorgWorkerThreads", 1, true, 1, 8);
    config.reorgWorkFileCacheSizeLimit =
        ini.size("ReorgWorkFileCacheSizeLimit", 131072, false, 32768, memoryLimit(1, 4, 32768));
    config.reorgStopOnError = ini.boolean("ReorgStopOnError", false, false);
    if (!_path.isEmpty() && resolveDirectory(config.reorgWorkDirectory.c_string(), _path.c_string(),
                                             nullptr, true, false, _reorgWorkDirectory) != 0) {
        _log.logMessage("<<WARNING>> Reorg work directory %s not valid on this machine",
                        config.reorgWorkDirectory.c_string());
        _reorgWorkDirectory = _path;
    }
}

int Database::resolveDirectory(const char* configured, const char* defaultDirectory,
                               const char* subdirectory, bool create, bool relativeToDbPath,
                               KelpTextString& path) {
    const char* text = configured ? configured : "";
    bool appendSubdirectory = false;
    const size_t markerLength = std::strlen(DbPathMarker);
    if (strcasecmp(text, DefaultDirectoryMarker) == 0) {
        path = defaultDirectory ? defaultDirectory : "";
        appendSubdirectory = subdirectory && *subdirectory;
    } else if (startsWithNoCase(text, DbPathMarker)) {
        path = _path;
        const char* rest = text + markerLength;
        if (*rest == '/' || *rest == '\\') {
            if (!path.isEmpty() && path.tail() != '/') path += '/';
            path += rest + 1;
        }
    } else {
        path = text;
    }
    if (!path.isEmpty() && !kosIsAbsolutePath(path.c_string())) {
        KelpTextString absolute;
        if (relativeToDbPath) {
            absolute = _path;
        } else {
            char home[4096];
            kosGetHomeDirectory(home, sizeof home);
            absolute = home;
        }
        if (!absolute.isEmpty() && absolute.tail() != '/') absolute += '/';
        absolute += path;
        path = absolute;
    }
    kosNormaliseDirectory(path);
    if (appendSubdirectory) {
        path += subdirectory;
        path += '/';
    }
    if (path.isEmpty()) return DB_ERR_INVALID_PATH;
    int result = kosValidateDirectory(path.c_string());
    if (result == KOS_FE_NO_DIRECTORY && create) result = kosCreateDirectory(path.c_string());
    return result == 0 ? 0 : DB_ERR_INVALID_PATH;
}

int Database::initialiseConfig(const char* name, const char* path, uint32_t flags) {
    if (_state != 0) return DB_ERR_ALREADY_INITIALISED;
    _name = name ? name : "<unspecified>";
    _openFlags = flags;
    _readOnly = (flags & (DbOpenReadOnly | DbOpenIndexOnly)) != 0;
    if (flags & DbOpenPrimary)
        setDatabaseRole(DB_Primary);
    else if (flags & DbOpenSecondary)
        setDatabaseRole(DB_Secondary);

    _path = path ? path : "";
    if (_path.isEmpty() || kosNormaliseDirectoryAbs(_path) != 0) {
        _log.logMessage("Control file directory %s not found", path ? path : "");
        return DB_ERR_DIRECTORY_NOT_FOUND;
    }

    int result = readConfig(_path.c_string(), _config, (flags & DbOpenIndexOnly) != 0,
                            (flags & DbOpenIniBesideDatabase) != 0);
    if (result != 0) return result;
    if (_config.suppressDialogs) KOSFile::suppressDialogs();
    if (_config.fileCacheHint != KOSFile::CacheHintNone)
        KOSFile::setFileCacheHint(static_cast<KOSFile::CacheHint>(_config.fileCacheHint));
    _log.logMessage("Database initialising with komdb version: %s, ini=%s", EngineVersion,
                    getIniFileName());
    result = resolveConfiguredDirectories();
    if (result != 0) return result;
    // The most recently used databases. A list that can't be written does
    // not stop the open.
    result = saveRecentPath(RecentDatabasesList, _path.c_string());
    if (result != 0) _log.logFailure("Save", RecentDatabasesList, result);
    return 0;
}

int Database::resolveConfiguredDirectories() {
    char systemDefault[4096];
    kosGetDefaultSystemDirectory(systemDefault, sizeof systemDefault);
    if (resolveDirectory(_config.systemFileDirectory.c_string(), systemDefault, nullptr, false,
                         false, _systemFileDirectory) != 0) {
        _log.logMessage("*** ERROR *** System File Directory %s not found",
                        _config.systemFileDirectory.c_string());
        return DB_ERR_SYSTEM_DIRECTORY_NOT_FOUND;
    }

    if (resolveDirectory(_config.activityLogDirectory.c_string(), KomLog::getLogDirectory(),
                         nullptr, true, false, _activityLogDirectory) != 0) {
        _log.logMessage("<<WARNING>> Activity log directory: %s not valid on this machine",
                        _config.activityLogDirectory.c_string());
        _activityLogDirectory = _path;
    }
    if (resolveDirectory(_config.stateOverflowDirectory.c_string(), _path.c_string(), "ZEV_OSM",
                         true, true, _stateOverflowDirectory) != 0) {
        _log.logMessage("<<WARNING>> State overflow directory %s not valid on this machine",
                        _config.stateOverflowDirectory.c_string());
        _stateOverflowDirectory = _path;
    }
    if (resolveDirectory(_config.reorgWorkDirectory.c_string(), _path.c_string(), nullptr, true,
                         false, _reorgWorkDirectory) != 0) {
        _log.logMessage("<<WARNING>> Reorg work directory %s not valid on this machine",
                        _config.reorgWorkDirectory.c_string());
        _reorgWorkDirectory = _path;
    }
    _log.logMessage("System file directory: %s", _systemFileDirectory.c_string());
    return 0;
}

} // namespace zev
