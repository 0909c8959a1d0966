// The control file "_control.dat" of a database directory: the database's
// format, character set, open and usage state, role, journal positions,
// highest transaction number, identifiers, and one control record per file
// number. The file is an array of 512-byte slots, slot n at byte n * 512,
// every integer little-endian:
//   slot 0   the control header (ControlHeader, 316 bytes; rest zero)
//   slot 1   journal directory record: u16 1, u8 0xFE, the path (at most
//            260 characters and a NUL) from byte 3; 264 bytes written
//   slot 2   bytes 4 to 125 (file offsets 1028 to 1149): a 122-byte block
//            whose bytes 106 to 121 (file offset 1134) are the database
//            identifier; the block's other bytes are kept as they are
//   slot 9   control information record: byte 3 production mode, u32
//            control value at 4 (24837 in a new database), control text
//            (100 bytes) at 136; 236 bytes read, 512 written
//   slot 10  relational population names: u16 10, u8 0xFE, two names of
//            at most 31 characters at 3 and 34 (65 bytes)
//   11 and up the control record of that file number (ControlRecord)
// A new control file holds slots 0 to 50.
//
// Texts are never cut: a name, directory or path longer than its field is
// refused (3053 names, 3045 directories and paths). Files of an older
// control format ("06002", and control records of another format than
// "A610") are refused (3030), never converted.
//
// Sharing: the file is opened read-only shared by a loaded database and
// exclusively while update rights are held (openForUpdate), through the
// file layer's share modes (open-file-description locks), so a second
// opener, in this or another process, gets 1049 while they conflict.
//
// Concurrency: every operation holds the control-file mutex "CFile" for its
// whole duration; the in-memory header changes only under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "dsk_param.h"
#include "files/base_file.h"
#include "files/db_record.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class DbMsgLog;
class DbUser;
class IndexedFile;

// The offset the character set must have in the header.
constexpr uint32_t DBC_CHARSET_OFFSET = 10;

// The flag of a control record.
enum ControlFileFlag : uint8_t {
    ControlFlagNull = 0x00,
    ControlFlagUnmapped = 0xAA,
    ControlFlagDeleted = 0xCC,
    ControlFlagNew = 0xF0,
    ControlFlagAssigned = 0xFE,
    ControlFlagUnassigned = 0xFF,
};

// The file status of a control record.
enum ControlFileStatus : uint8_t {
    FileStatusClosed = 0,
    FileStatusOpenInquiry = 1,
    FileStatusOpenUpdate = 2,
    FileStatusInUse = 3,
    FileStatusOpenReorg = 4,
    FileStatusSynchronising = 5,
    FileStatusDualUpdate = 6,
    FileStatusReorged = 7,
    FileStatusUnvalidated = 8,
};

// Slot 0 as on disk: 316 bytes.
class KOS_EXPORT ControlHeader {
public:
    static constexpr uint32_t Size = 316;
    static constexpr const char* Format = "06003";
    static constexpr const char* OldFormat = "06002";
    static constexpr uint32_t MajorVersion = 6;
    static constexpr uint32_t VersionNumber = 0x6100D002;
    static constexpr const char* VersionText = "6.1.13.002"; // 10 bytes, not terminated
    static constexpr uint32_t ByteOrderMark = 1234;
    static constexpr uint8_t AnsiCharacterSet = 2;

    enum : uint32_t {
        OffOpenFlag = 2,          // u32
        OffLastMode = 6,          // u16
        OffLastUsage = 8,         // u16
        OffCharacterSet = 10,     // u8
        OffFormat = 11,           // 6 bytes
        OffCreationTime = 19,     // u64
        OffLastOpenTime = 27,     // u64
        OffLastCloseTime = 35,    // u64
        OffMajorVersion = 59,     // u32
        OffVersionNumber = 63,    // u32
        OffVersionText = 67,      // 10 bytes
        OffPlatform = 77,         // u32
        OffByteOrderMark = 81,    // u32
        OffArchivalRecovery = 85, // u8
        OffOnlineBackup = 86,     // u8
        OffUpgradeWait = 87,      // u8
        OffRole = 89,             // u8
        OffSubrole = 90,          // u8
        OffRpsStorageMode = 91,   // u8
        OffReorgStatus = 92,      // u8
        OffHighestSlot = 122,     // u16
        OffHighestTransaction = 124,       // u64
        OffTwoWords = 132,                 // u64
        OffOfflineBackupRecovery = 140,    // KomLSN
        OffCurrentJournal = 148,           // KomLSN
        OffLastCheckpoint = 156,           // KomLSN
        OffRestartRecovery = 164,          // KomLSN
        OffOnlineBackupRecovery = 172,     // KomLSN
        OffOnlineBackupCompletion = 180,   // KomLSN
        OffFarthestBack = 188,             // KomLSN
        OffRelationalPopulation = 196,     // KomLSN
        // The end of the journal the last restart recovery closed (its
        // records are durable before it) and that journal's create time.
        OffRecoveredJournalEnd = 204,         // KomLSN
        OffOfflineBackupTime = 212,           // u64
        OffCurrentJournalCreateTime = 220,    // u64
        OffCheckpointJournalUpdateTime = 228, // u64: recovery's checkpoint, its journal's
        OffSwitchTime = 236,               // u64
        OffRestartJournalCreateTime = 244, // u64
        OffControlTimestamp = 252,         // u64
        OffFarthestBackCreateTime = 260,   // u64
        OffRecoveredJournalCreateTime = 268, // u64
        OffInstanceIdentifier = 300,       // 16 bytes
    };

    uint8_t bytes[Size] = {};

    void clear();
    uint8_t u8(uint32_t off) const { return bytes[off]; }
    void setU8(uint32_t off, uint8_t v) { bytes[off] = v; }
    uint16_t u16(uint32_t off) const { return le::getU16(bytes + off); }
    void setU16(uint32_t off, uint16_t v) { le::putU16(bytes + off, v); }
    uint32_t u32(uint32_t off) const { return le::getU32(bytes + off); }
    void setU32(uint32_t off, uint32_t v) { le::putU32(bytes + off, v); }
    uint64_t u64(uint32_t off) const { return le::getU64(bytes + off); }
    void setU64(uint32_t off, uint64_t v) { le::putU64(bytes + off, v); }
    KomLSN lsn(uint32_t off) const { return KomLSN(u32(off), u32(off + 4)); }
    void setLsn(uint32_t off, const KomLSN& p) {
        setU32(off, p.number);
        setU32(off + 4, p.offset);
    }
    // The format text (at most 5 characters and its NUL).
    bool formatIs(const char* text) const;
    void setFormat(const char* text);
    uint16_t highestSlot() const { return u16(OffHighestSlot); }
};
static_assert(sizeof(ControlHeader) == ControlHeader::Size, "the control header is 316 bytes");
static_assert(ControlHeader::OffCharacterSet == DBC_CHARSET_OFFSET,
              "OFFSETOF(ControlHeader::characterSet) != DBC_CHARSET_OFFSET");

// One file's control record as on disk: 405 meaningful bytes of a 512-byte
// slot.
class KOS_EXPORT ControlRecord {
public:
    static constexpr uint32_t Size = 512;
    static constexpr uint32_t Meaningful = 405;
    static constexpr const char* Format = "A610";
    static constexpr uint32_t NameSize = 31;       // 30 characters and a NUL
    static constexpr uint32_t DirectorySize = 261; // 260 characters and a NUL
    static constexpr uint64_t DefaultInitialSize = 16384;
    static constexpr uint64_t DefaultGrowthIncrement = 65536;

    enum : uint32_t {
        OffFileNumber = 0,      // u16
        OffFlag = 2,            // u8
        OffFileStatus = 3,      // u8
        OffTimestampCheck = 4,  // u8: 0xEE keeps the update time in step
        OffPendingFlag = 5,     // u8
        OffFormat = 17,         // 8 bytes
        OffCreationTime = 25,   // u64
        OffUpdateTime = 33,     // u64
        OffInitialSize = 41,    // u64, 0 means 16384
        OffGrowthIncrement = 49, // u64, 0 means 65536
        OffName = 89,           // 31 bytes
        OffDirectory = 120,     // 261 bytes
        OffPosition = 381,      // KomLSN
        OffCarriedValue = 389,  // u64
    };
    static constexpr uint8_t TimestampChecked = 0xEE;

    uint8_t bytes[Size] = {};

    // An empty record of a slot: file number and flag 0xFF.
    void makeEmpty(uint16_t fileNumber);
    uint16_t fileNumber() const { return le::getU16(bytes + OffFileNumber); }
    void setFileNumber(uint16_t n) { le::putU16(bytes + OffFileNumber, n); }
    uint8_t flag() const { return bytes[OffFlag]; }
    void setFlag(uint8_t f) { bytes[OffFlag] = f; }
    uint8_t fileStatus() const { return bytes[OffFileStatus]; }
    void setFileStatus(uint8_t s) { bytes[OffFileStatus] = s; }
    uint8_t timestampCheck() const { return bytes[OffTimestampCheck]; }
    void setTimestampCheck(uint8_t c) { bytes[OffTimestampCheck] = c; }
    uint8_t pendingFlag() const { return bytes[OffPendingFlag]; }
    void setPendingFlag(uint8_t f) { bytes[OffPendingFlag] = f; }
    bool hasCurrentFormat() const;
    void setFormat(const char* text); // at most 7 characters
    uint64_t creationTime() const { return le::getU64(bytes + OffCreationTime); }
    void setCreationTime(uint64_t t) { le::putU64(bytes + OffCreationTime, t); }
    uint64_t updateTime() const { return le::getU64(bytes + OffUpdateTime); }
    void setUpdateTime(uint64_t t) { le::putU64(bytes + OffUpdateTime, t); }
    uint64_t initialSize() const { return le::getU64(bytes + OffInitialSize); }
    void setInitialSize(uint64_t v) { le::putU64(bytes + OffInitialSize, v); }
    uint64_t growthIncrement() const { return le::getU64(bytes + OffGrowthIncrement); }
    void setGrowthIncrement(uint64_t v) { le::putU64(bytes + OffGrowthIncrement, v); }
    // The texts, always terminated within their fields.
    const char* name() const { return reinterpret_cast<const char*>(bytes + OffName); }
    const char* directory() const {
        return reinterpret_cast<const char*>(bytes + OffDirectory);
    }
    // 3053 for a name longer than 30 characters, 3045 for a directory longer
    // than 260; the record is then unchanged.
    int setName(const char* name);
    int setDirectory(const char* directory);
    KomLSN position() const {
        return KomLSN(le::getU32(bytes + OffPosition), le::getU32(bytes + OffPosition + 4));
    }
    void setPosition(const KomLSN& p) {
        le::putU32(bytes + OffPosition, p.number);
        le::putU32(bytes + OffPosition + 4, p.offset);
    }
    uint64_t carriedValue() const { return le::getU64(bytes + OffCarriedValue); }
    void setCarriedValue(uint64_t v) { le::putU64(bytes + OffCarriedValue, v); }
};
static_assert(sizeof(ControlRecord) == ControlRecord::Size, "a control record fills its slot");

#pragma pack(push, 1)
// What getControlInfo returns: 129 packed bytes.
struct KomDbControlInfo {
    uint8_t productionMode;
    uint32_t controlValue;
    uint32_t lastCheckpointJournal;
    uint32_t lastCheckpointOffset;
    uint8_t instanceIdentifier[16];
    char controlText[100];
};
#pragma pack(pop)
static_assert(sizeof(KomDbControlInfo) == 129, "KomDbControlInfo is 129 bytes");

// What getControlFileInfo returns (in memory only).
struct DbControlFileInfo {
    uint32_t characterSet;
    char format[8];
    uint16_t lastMode;
    uint16_t lastUsage;
    uint64_t lastOpenTime;
    uint32_t majorVersion;
    uint32_t versionNumber;
    char versionText[12]; // zero-filled
    uint32_t platform;
    uint32_t byteOrderMark;
    uint8_t role;
    uint8_t databaseIdentifier[16];
    uint8_t instanceIdentifier[16];
    uint8_t archivalRecovery;
    uint8_t onlineBackup;
    uint8_t reorgInterrupted;
    uint8_t productionMode;
    uint8_t requiresRecovery;
    uint64_t highestTransaction;
    uint64_t twoWords;
    KomLSN currentJournal;
    KomLSN lastCheckpoint;
    KomLSN restartRecovery;
    KomLSN offlineBackupRecovery;
    KomLSN onlineBackupRecovery;
    KomLSN onlineBackupCompletion;
    KomLSN farthestBack;
};

// What writeHeaderAtOpenClose stores of the database.
struct ControlOpenCloseInfo {
    uint16_t mode = 0;
    uint16_t usage = 0;
    uint64_t highestTransaction = 0;
    bool archivalRecovery = false;
    uint32_t databaseRole = 0; // 0 none, 1 primary, 2 secondary
};

// What a checkpoint records: its own position, the restart recovery
// position (the checkpoint's minimum recovery position) with the create
// time of its journal, the farthest-back position with the create time of
// its journal, and the highest transaction number.
struct ControlCheckpointInfo {
    KomLSN checkpoint;
    KomLSN restartRecovery;
    uint64_t restartJournalCreateTime = 0;
    KomLSN farthestBack;
    uint64_t farthestBackCreateTime = 0;
    uint64_t highestTransaction = 0;
};

// What saveRecoveryState stores.
struct ControlRecoveryState {
    KomLSN restartRecovery;
    KomLSN currentJournal;
    uint64_t currentJournalCreateTime = 0;
    bool setOpenFlag = false;
    KomLSN farthestBack;
    uint64_t highestTransaction = 0;
    uint64_t twoWords = 0;
    KomLSN offlineBackupRecovery;
    uint64_t offlineBackupTime = 0;
};

// Journals a change of the control value (slot 9) within the user's
// transaction, giving the user a journalled transaction first. Registered
// by the database once its journal runs; not owned.
class KOS_EXPORT ControlValueJournal {
public:
    virtual ~ControlValueJournal();
    // 0 or the error that refuses the change.
    virtual int journalControlValue(DbUser* user, uint32_t oldValue, uint32_t newValue) = 0;
};

// Owned by the database (or a tool); allocated from the "zev" heap.
class KOS_EXPORT ControlFile {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    static constexpr const char* FileName = "_control.dat";
    static constexpr uint32_t SlotSize = 512;
    static constexpr uint32_t IdentifierBlockOffset = 1028; // slot 2, byte 4
    static constexpr uint32_t IdentifierBlockSize = 122;
    static constexpr uint32_t IdentifierInBlock = 106; // file offset 1134
    static constexpr uint16_t JournalDirectorySlot = 1;
    static constexpr uint16_t ControlInfoSlot = 9;
    static constexpr uint16_t RpsNamesSlot = 10;
    static constexpr uint16_t FirstUserFileNumber = 51;
    static constexpr uint16_t InitialHighestSlot = 50;
    static constexpr uint32_t NewControlValue = 24837; // 0x6105
    static constexpr uint32_t ControlInfoReadSize = 236;
    static constexpr uint32_t JournalPathMax = 260;
    static constexpr uint32_t RpsNameMax = 31;

    // The database's directory (with or without a final "/"); log lines go
    // to the given log, or the engine log.
    explicit ControlFile(const char* databaseDirectory, DbMsgLog* log = nullptr);
    ~ControlFile();
    ControlFile(const ControlFile&) = delete;
    ControlFile& operator=(const ControlFile&) = delete;

    // ---- Opening and closing
    // Creates a new control file (3071 when one exists; 1049 when another
    // holder refuses): header of a new database, slots 1 to 50 empty, slot 9
    // with the control value 24837, header written as at open.
    int createControlFile(const ControlOpenCloseInfo& info);
    // Opens read-only and loads the header and the database identifier.
    // 1049 when another holder refuses; 3031 without a control file; 3041
    // for a failed read; 3103 for another character set; 3030 for another
    // format; 3104 for another byte order. A failed load closes the file.
    // 0 at once when the file is open.
    int loadControlFile();
    // Reopens exclusively and sets the update mark: 1049 while another
    // holder has the file, 3037 without write access. A header not loaded
    // yet is read (with the load's checks). On failure the file is opened
    // read-only again when it was open before.
    int openForUpdate();
    // Closes and loads again (read-only); clears the update mark.
    int closeForUpdate();
    // Closes and opens again with the given open flags (BaseFile's).
    int reopen(uint32_t openFlags);
    // 3002 when not open.
    int closeControlFile();

    // ---- Header
    // The 316 header bytes and zeros up to 512 at offset 0, committed; 3041
    // on failure.
    int writeControlHeader();
    // Stores the open state of the database (open flag 1 when opening, 0 and
    // the close time when closing), the engine's version, the platform and
    // the byte order; a database that is not a secondary and has no
    // identifier yet gets one (logged as a warning). Then the header write.
    int writeHeaderAtOpenClose(bool open, const ControlOpenCloseInfo& info);
    // A new database identifier (UUID) in slot 2; the block's other bytes
    // are kept. 3041 on failure.
    int newDatabaseIdentifier();
    int saveDbReorgStatus(uint8_t status);
    int clearOnlineBackupFlag();
    // Role 0 to 2 (3067 for another) with its subrole.
    int setDatabaseRole(uint8_t role, uint8_t subrole);
    // 0 to 2; 3261 for another mode.
    int setRpsStorageMode(uint8_t mode);
    // The offline backup recovery position and its time.
    int saveJournalInfo(const KomLSN& offlineBackupRecovery, uint64_t time);
    // The current journal position, its create time and the two words.
    int setCurrentJournal(const KomLSN& position, uint64_t createTime, uint64_t twoWords);
    int clearJournalTime();
    int saveControlTimestamp(uint64_t timestamp);
    int saveRecoveryState(const ControlRecoveryState& state);
    // The positions a checkpoint leaves for restart recovery.
    int saveCheckpointInfo(const ControlCheckpointInfo& info);
    // Any other header change (fields owned by the journal, backup and
    // upgrade operations): change runs on the in-memory header under the
    // control-file mutex, then the header is written; a failed write (3041)
    // puts the previous header back.
    int updateHeader(const std::function<void(ControlHeader&)>& change);
    // Stored for the relational population (header offset 196).
    int setRelationalPopulationPosition(const KomLSN& position);

    // Reads the header from the file (3041) and fills info.
    int getControlFileInfo(DbControlFileInfo& info);
    int getControlInfo(KomDbControlInfo& info);
    // Opens for update when not; journals a change of the control value
    // (through the registered journal) before slot 9 is rewritten. 3041 for
    // a failed write.
    int setControlInfo(DbUser* user, const KomDbControlInfo& info);
    // Stores the control value in slot 9 (recovery's replay). 3041.
    int setControlValue(uint32_t value);
    // Slot 1; a path of more than 260 characters gives 3045.
    int setJournalDirectory(const char* path);
    // Slot 10: two string cells and the RPS storage mode as a DSKINTEGER.
    int getRpsNames(DskParam& first, DskParam& second, DskParam& storageMode);
    // Names of more than 31 characters give 3053.
    int setRpsNames(const char* first, const char* second);

    // ---- Control records (file number n addresses slot n)
    // Reads the record: 3063 when it can't be read (or another slot's record
    // has a bad flag), 3041 for a bad flag in its own slot, 3030 for an
    // assigned record of an older format.
    int getControlRecord(uint16_t n, ControlRecord& out);
    // An unassigned record in memory; the file grows to hold slot n first.
    int initControlRecord(uint16_t n, ControlRecord& out);
    // Empty records for the slots after the highest up to last; the highest
    // slot is raised (never lowered), header written and committed.
    int extendSlots(uint16_t last);
    int assignControlRecord(uint16_t n, const char* directory, const char* name, uint8_t flag);
    // The record of a file just opened: assigned, open update, the file
    // header's times, timestamp check 0xEE.
    int registerOpenedFile(IndexedFile& file, uint16_t n, const char* directory,
                           const char* name);
    int renameControlRecord(uint16_t n, const char* directory, const char* name);
    int clearControlRecord(uint16_t n);
    // Only with the update mark (else 0, nothing written).
    int setFileStatus(uint16_t n, uint8_t status);
    // Only with the update mark (else 3041, nothing written).
    int setFileUpdateTime(uint16_t n, uint64_t time);
    int setStatusAndPosition(uint16_t n, uint8_t status, uint64_t time, const KomLSN& position);
    int saveFileUpdateTime(IndexedFile& file);
    int clearTimestampCheck(uint16_t n);
    int setPendingFlag(uint16_t n, uint8_t flag);
    int commitPendingFlag(uint16_t n);
    int setFlag(uint16_t n, uint8_t flag);
    // Up to two fields by number (1 flag, 2 file status, 3 check byte, 4
    // creation time, 5 update time, 6 format, 7 name, 8 directory, 9
    // initial size, 10 growth increment; 0 ends the list; others 3119).
    // Texts for 6 to 8, values for the others. Sizes: all ones keeps the
    // field, 0 and 4096 up are stored, 1 to 4095 give 3122.
    int updateControlRecordFields(uint16_t n, uint32_t field1, uint32_t field2, const char* text1,
                                  const char* text2, uint64_t value1, uint64_t value2);
    // Sizes of 0 read as 16384 (initial) and 65536 (growth).
    int getControlRecordFields(uint16_t n, uint32_t field1, uint32_t field2, KelpTextString& text1,
                               KelpTextString& text2, uint64_t& value1, uint64_t& value2);
    // The file with the name (any case) among 51 to the highest slot; an
    // assigned one wins. 4 when there is none.
    int findFileByName(const char* name, uint16_t& n);
    // The first unassigned number from 51, else the highest slot + 1.
    int findFreeFileNumber(uint16_t& n);

    // ---- State
    bool isOpen() const { return _file.isOpen(); }
    bool hasUpdateMark() const { return _updateMark; }
    bool requiresRecovery() const { return _requiresRecovery; }
    // A copy of the in-memory header.
    ControlHeader getHeader();
    void getDatabaseIdentifier(uint8_t out[16]);
    uint64_t getHighestTransactionNumber();
    uint16_t getHighestSlot();
    const char* getPath() const { return _file.name(); }
    void setControlValueJournal(ControlValueJournal* journal) { _journal = journal; }

    // While on, getControlInfo reports production mode 0 (process-wide).
    static void setProductionModeSuppressed(bool on);
    static bool isProductionModeSuppressed();

private:
    DbMsgLog& log();
    int openControl(uint32_t openFlags);
    int loadLocked();
    // Reads and checks the header and the identifier of the open file.
    int readHeaderLocked();
    int writeHeaderLocked();
    int newIdentifierLocked();
    int readRecordRaw(uint16_t n, ControlRecord& out);
    int writeRecord(uint16_t n, const ControlRecord& record, uint32_t length);
    int writeAndCommit(uint16_t n, const ControlRecord& record, uint32_t length);
    int initRecordLocked(uint16_t n, ControlRecord& out);
    int extendLocked(uint16_t last);
    int readControlInfoRecord(uint8_t* record);
    void logFlagChange(const ControlRecord& record, uint8_t before);
    int storeField(ControlRecord& record, uint32_t field, const char* text, uint64_t value);
    int readField(const ControlRecord& record, uint32_t field, KelpTextString& text,
                  uint64_t& value);

    KelpTextString _directory;
    DbMsgLog* _log;
    BaseFile _file;
    ThreadMutex__ _mutex{"CFile"};
    ControlHeader _header;
    uint8_t _databaseIdentifier[16] = {};
    bool _headerLoaded = false;
    bool _updateMark = false;
    bool _requiresRecovery = false;
    ControlValueJournal* _journal = nullptr;

    static std::atomic<bool> productionModeSuppressed;
};

} // namespace zev
