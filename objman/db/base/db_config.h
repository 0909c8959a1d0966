// The settings of an open persistent database, read once at open from the
// section [PersistentDb] of the ini file (Database::readConfig) and kept in
// one record that the database owns for its whole life; the engine's parts
// read their limits from it.
//
// Out-of-range numbers are clamped to their limits; the keys read with
// write-back put the value used (the default when missing, the clamped value
// when outside the limits) into the ini file. Unknown names of priorities,
// compression levels and close actions fall back to Normal, Normal and None.
// Directories stay texts here, with the placeholders "<default>" and
// "<dbpath>"; Database::resolveDirectory makes paths of them.
#pragma once

#include <cstdint>

#include "kelp_string.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "thread_manager.h"

namespace zev {

// The ini section of the database settings.
inline constexpr const char* PersistentDbSection = "PersistentDb";
// The placeholders of configured directories.
inline constexpr const char* DefaultDirectoryMarker = "<default>";
inline constexpr const char* DbPathMarker = "<dbpath>";

// JournalCloseAction values.
enum JournalCloseAction : uint32_t {
    CloseActionNone = 0,
    CloseActionRemove = 1,
    CloseActionCopy = 2,
    CloseActionMove = 3,
    CloseActionCopyAndCompress = 4,
    CloseActionMoveAndCompress = 5,
    CloseActionStart = 6,
    CloseActionInvalid = 7,
};
// The value of a close action name (any case); 7 for any other text.
KOS_EXPORT uint32_t journalCloseActionValue(const char* text);

// BackupCompressionLevel values.
enum BackupCompressionLevel : uint32_t {
    BackupCompressionMaximum = 0,
    BackupCompressionNormal = 1,
    BackupCompressionFast = 2,
};

// The configuration record (in memory only; never stored).
struct KOS_EXPORT DbConfig {
    KOS_HEAP_OPERATORS(zev::heap())

    uint64_t defInitialFileSize = 16384;
    uint64_t defFileGrowthIncrement = 65536;
    uint32_t cacheSizeLimit = 4194304;
    uint32_t overlayGoal = 0;
    uint32_t indexCompressionRatio = 95; // percent
    uint32_t fileNumberHeadroom = 2048;
    bool spaceReuse = true;
    bool printStatistics = false;
    bool suppressDialogs = false;
    bool objectTrace = false;
    KelpTextString activityLogDirectory;
    uint32_t fileCacheHint = 0; // KOSFile::CacheHint
    KelpTextString journalRootDirectory;
    KelpTextString systemFileDirectory;
    KelpTextString stateOverflowDirectory;
    KelpTextString journalArchiveDirectory;
    KelpTextString reorgWorkDirectory;
    // Priorities as the thread manager names them ("Normal" is the default).
    ThreadPriority backupThreadPriority = ThreadPriorityDefault;
    ThreadPriority journalSwitchPriority = ThreadPriorityDefault;
    uint32_t backupCompressionLevel = BackupCompressionNormal;
    uint32_t journalCloseAction = CloseActionNone;
    uint32_t journalReadBuffers = 3;
    uint32_t journalReadBlockSize = 131072;
    uint32_t journalWriteBuffers = 4;
    uint32_t journalWriteBuffersLimit = 100;
    uint32_t journalWriteBlockSize = 65536;
    uint32_t recoveryTimeTarget = 300;  // seconds
    uint32_t maxWaitForQuietPoint = 0;  // seconds
    uint32_t journalMaxSize = 67108864; // bytes
    uint32_t backupBuffers = 4;
    uint32_t backupBlockSize = 65536;
    uint32_t journalMinSize = 0;        // bytes
    uint32_t journalSwitchInterval = 0; // minutes
    uint32_t reorgWorkFileCacheSizeLimit = 131072;
    uint32_t reorgWorkerThreads = 1;
    int32_t groupCommitTime = -1; // milliseconds; -1 off
    bool archivalRecoveryEnabled = false;
    bool verifyTransactionLog = false;
    bool backupStats = false;
    bool backupVerifyDebug = false;
    bool networkDrivesAllowed = false;
    bool auditingDisabled = false;
    bool journalIOStats = false;
    bool journalSyncStats = false;
    bool reorgStopOnError = false;
    bool suppressWriteThrough = false;
};

} // namespace zev
