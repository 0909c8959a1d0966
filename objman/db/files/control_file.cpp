#include "files/control_file.h"

#include <cstring>

#include "base/db_msg_log.h"
#include "base/db_names.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/indexed_file.h"
#include "intl_text.h"
#include "kos_services.h"
#include "kos_uuid.h"

namespace zev {

std::atomic<bool> ControlFile::productionModeSuppressed{false};

ControlValueJournal::~ControlValueJournal() = default;

// ---- ControlHeader and ControlRecord ------------------------------------

void ControlHeader::clear() { std::memset(bytes, 0, Size); }

bool ControlHeader::formatIs(const char* text) const {
    return std::strncmp(reinterpret_cast<const char*>(bytes + OffFormat), text, 6) == 0;
}

void ControlHeader::setFormat(const char* text) {
    std::memset(bytes + OffFormat, 0, 6);
    std::strncpy(reinterpret_cast<char*>(bytes + OffFormat), text, 5);
}

void ControlRecord::makeEmpty(uint16_t fileNumber) {
    std::memset(bytes, 0, Size);
    setFileNumber(fileNumber);
    setFlag(ControlFlagUnassigned);
}

bool ControlRecord::hasCurrentFormat() const {
    return std::memcmp(bytes + OffFormat, Format, 5) == 0;
}

void ControlRecord::setFormat(const char* text) {
    std::memset(bytes + OffFormat, 0, 8);
    std::strncpy(reinterpret_cast<char*>(bytes + OffFormat), text, 7);
}

namespace {

// Stores a text in a NUL-terminated field, or refuses it when it does not
// fit: a cut name or path would name another file.
bool storeText(uint8_t* field, uint32_t size, const char* text) {
    if (!text) text = "";
    size_t length = std::strlen(text);
    if (length >= size) return false;
    std::memset(field, 0, size);
    std::memcpy(field, text, length);
    return true;
}

} // namespace

int ControlRecord::setName(const char* name) {
    return storeText(bytes + OffName, NameSize, name) ? 0 : DB_ERR_INVALID_FILE_NAME;
}

int ControlRecord::setDirectory(const char* directory) {
    return storeText(bytes + OffDirectory, DirectorySize, directory) ? 0 : DB_ERR_INVALID_PATH;
}

// ---- ControlFile ------------------------------------------------------------

ControlFile::ControlFile(const char* databaseDirectory, DbMsgLog* log)
    : _directory(databaseDirectory ? databaseDirectory : ""), _log(log) {}

ControlFile::~ControlFile() = default;

DbMsgLog& ControlFile::log() { return _log ? *_log : ZevLog; }

void ControlFile::setProductionModeSuppressed(bool on) { productionModeSuppressed.store(on); }
bool ControlFile::isProductionModeSuppressed() { return productionModeSuppressed.load(); }

int ControlFile::openControl(uint32_t openFlags) {
    return _file.open(_directory.c_string(), FileName, 1, openFlags, nullptr);
}

ControlHeader ControlFile::getHeader() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return _header;
}

void ControlFile::getDatabaseIdentifier(uint8_t out[16]) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    std::memcpy(out, _databaseIdentifier, 16);
}

uint64_t ControlFile::getHighestTransactionNumber() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return _header.u64(ControlHeader::OffHighestTransaction);
}

uint16_t ControlFile::getHighestSlot() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return _header.highestSlot();
}

// ---- Opening and closing ----------------------------------------------------

int ControlFile::createControlFile(const ControlOpenCloseInfo& info) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (!_file.isOpen()) {
        int result = openControl(0x600);
        if (result == DB_ERR_SHARING_VIOLATION) return DB_ERR_DATABASE_IN_USE;
        if (result != 0) return result;
    }
    uint64_t now = kosGetSystemTimeAsFileTime();
    _header.clear();
    std::memset(_databaseIdentifier, 0, sizeof _databaseIdentifier);
    _header.setU16(ControlHeader::OffHighestSlot, 0);
    _header.setU64(ControlHeader::OffHighestTransaction, 0);
    _header.setLsn(ControlHeader::OffOfflineBackupRecovery, KomLSN(1, 0));
    _header.setLsn(ControlHeader::OffCurrentJournal, KomLSN(1, 0));
    _header.setLsn(ControlHeader::OffLastCheckpoint, KomLSN(1, 128));
    _header.setU64(ControlHeader::OffCreationTime, now);
    _header.setU64(ControlHeader::OffLastOpenTime, now);
    _header.setU32(ControlHeader::OffMajorVersion, ControlHeader::MajorVersion);
    _header.setU32(ControlHeader::OffByteOrderMark, ControlHeader::ByteOrderMark);
    _header.setU8(ControlHeader::OffCharacterSet, ControlHeader::AnsiCharacterSet);
    _header.setFormat(ControlHeader::Format);

    int result = extendLocked(InitialHighestSlot);
    if (result != 0) return result;
    uint8_t info9[SlotSize] = {};
    le::putU32(info9 + 4, NewControlValue);
    if (_file.write(info9, uint64_t(ControlInfoSlot) * SlotSize, SlotSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    _requiresRecovery = false;
    _headerLoaded = true;
    return writeHeaderAtOpenClose(true, info);
}

int ControlFile::loadControlFile() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return loadLocked();
}

int ControlFile::loadLocked() {
    if (_file.isOpen()) return 0;
    int result = openControl(BaseFile::OpenReadShared);
    if (result == DB_ERR_ACCESS_DENIED || result == DB_ERR_SHARING_VIOLATION)
        return DB_ERR_DATABASE_IN_USE;
    if (result == DB_ERR_FILE_NOT_FOUND) return DB_ERR_CONTROL_FILE_NOT_FOUND;
    if (result != 0) return result;
    result = readHeaderLocked();
    if (result != 0) _file.close();
    return result;
}

int ControlFile::readHeaderLocked() {
    ControlHeader image;
    if (_file.read(image.bytes, 0, ControlHeader::Size) != 0) return DB_ERR_CONTROL_FILE_IO;
    if (image.u8(ControlHeader::OffCharacterSet) != ControlHeader::AnsiCharacterSet)
        return DB_ERR_CHARACTER_SET;
    if (!image.formatIs(ControlHeader::Format)) {
        if (image.formatIs(ControlHeader::OldFormat))
            log().logMessage("Control file %s has the older format %s, which this engine does "
                             "not convert",
                             _file.name(), ControlHeader::OldFormat);
        return DB_ERR_INVALID_FILE_FORMAT;
    }
    uint32_t mark = image.u32(ControlHeader::OffByteOrderMark);
    if (mark != 0 && mark != ControlHeader::ByteOrderMark) return DB_ERR_BYTE_ORDER_MARK;

    uint8_t block[IdentifierBlockSize];
    if (_file.read(block, IdentifierBlockOffset, IdentifierBlockSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;

    if (image.u8(ControlHeader::OffRole) == 2 && image.u8(ControlHeader::OffUpgradeWait) == 0) {
        uint8_t info[ControlInfoReadSize];
        if (_file.read(info, uint64_t(ControlInfoSlot) * SlotSize, ControlInfoReadSize) != 0)
            return DB_ERR_CONTROL_FILE_IO;
        if (le::getU32(info + 4) != NewControlValue) image.setU8(ControlHeader::OffUpgradeWait, 1);
    }
    image.setU64(ControlHeader::OffLastOpenTime, kosGetSystemTimeAsFileTime());
    _header = image;
    std::memcpy(_databaseIdentifier, block + IdentifierInBlock, 16);
    _requiresRecovery = image.u32(ControlHeader::OffOpenFlag) == 1 &&
                        image.u16(ControlHeader::OffLastUsage) == 0;
    _headerLoaded = true;
    return 0;
}

int ControlFile::openForUpdate() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    bool wasOpen = _file.isOpen();
    if (wasOpen) _file.close();
    int result = openControl(BaseFile::OpenExclusive);
    if (result != 0) {
        if (result == DB_ERR_ACCESS_DENIED) result = DB_ERR_FILE_READ_ONLY;
        if (result == DB_ERR_SHARING_VIOLATION) result = DB_ERR_DATABASE_IN_USE;
        // Keep the read-only hold the database had.
        if (wasOpen) openControl(BaseFile::OpenReadShared);
        return result;
    }
    // Update rights on a file whose header was never read: read it now, so
    // that no record or slot is written against an empty header.
    if (!_headerLoaded) {
        result = readHeaderLocked();
        if (result != 0) {
            _file.close();
            return result;
        }
    }
    _updateMark = true;
    return 0;
}

int ControlFile::closeForUpdate() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    _file.close();
    int result = loadLocked();
    if (result == 0) _updateMark = false;
    return result;
}

int ControlFile::reopen(uint32_t openFlags) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    _file.close();
    return openControl(openFlags);
}

int ControlFile::closeControlFile() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (!_file.isOpen()) return DB_ERR_FILE_NOT_OPEN;
    _updateMark = false;
    return _file.close();
}

// ---- Header -----------------------------------------------------------------

int ControlFile::writeHeaderLocked() {
    uint8_t slot[SlotSize] = {};
    std::memcpy(slot, _header.bytes, ControlHeader::Size);
    if (_file.write(slot, 0, SlotSize) != 0) return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    return 0;
}

int ControlFile::writeControlHeader() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return writeHeaderLocked();
}

int ControlFile::writeHeaderAtOpenClose(bool open, const ControlOpenCloseInfo& info) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    _header.setU32(ControlHeader::OffOpenFlag, open ? 1 : 0);
    _header.setU16(ControlHeader::OffLastMode, info.mode);
    _header.setU16(ControlHeader::OffLastUsage, info.usage);
    _header.setU64(ControlHeader::OffHighestTransaction, info.highestTransaction);
    _header.setU8(ControlHeader::OffArchivalRecovery, info.archivalRecovery ? 1 : 0);
    _header.setU32(ControlHeader::OffMajorVersion, ControlHeader::MajorVersion);
    _header.setU32(ControlHeader::OffVersionNumber, ControlHeader::VersionNumber);
    std::memcpy(_header.bytes + ControlHeader::OffVersionText, ControlHeader::VersionText, 10);
    _header.setU32(ControlHeader::OffPlatform, uint32_t(kosGetVersion(nullptr)));
    _header.setU32(ControlHeader::OffByteOrderMark, ControlHeader::ByteOrderMark);
    if (open && info.databaseRole != 2 && kosUUIDisNil(_databaseIdentifier)) {
        log().logMessage("<<WARNING>> database identifier not found, generating new unique ID");
        int result = newIdentifierLocked();
        if (result != 0) return result;
    }
    if (!open) _header.setU64(ControlHeader::OffLastCloseTime, kosGetSystemTimeAsFileTime());
    return writeHeaderLocked();
}

int ControlFile::newIdentifierLocked() {
    uint8_t block[IdentifierBlockSize];
    if (_file.read(block, IdentifierBlockOffset, IdentifierBlockSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    kosUUIDcreateVariant(block + IdentifierInBlock, UuidTimeBased);
    if (_file.write(block, IdentifierBlockOffset, IdentifierBlockSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    std::memcpy(_databaseIdentifier, block + IdentifierInBlock, 16);
    return 0;
}

int ControlFile::newDatabaseIdentifier() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return newIdentifierLocked();
}

namespace {

// Changes the in-memory header and writes it; a failed write puts the
// previous header back.
template <class Change, class Write>
int changeHeader(ControlHeader& header, Change change, Write write) {
    ControlHeader before = header;
    change(header);
    int result = write();
    if (result != 0) header = before;
    return result;
}

} // namespace

int ControlFile::saveDbReorgStatus(uint8_t status) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header, [&](ControlHeader& h) { h.setU8(ControlHeader::OffReorgStatus, status); },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::clearOnlineBackupFlag() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header, [](ControlHeader& h) { h.setU8(ControlHeader::OffOnlineBackup, 0); },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::setDatabaseRole(uint8_t role, uint8_t subrole) {
    if (role > 2) return DB_ERR_INVALID_ROLE;
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [&](ControlHeader& h) {
            h.setU8(ControlHeader::OffRole, role);
            h.setU8(ControlHeader::OffSubrole, subrole);
        },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::setRpsStorageMode(uint8_t mode) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (mode > 2) {
        log().logMessage("Can't set RPS storage mode to: %d", int(mode));
        return DB_ERR_RPS_INVALID_MODE;
    }
    int result = changeHeader(
        _header, [&](ControlHeader& h) { h.setU8(ControlHeader::OffRpsStorageMode, mode); },
        [this] { return writeHeaderLocked(); });
    if (result == 0) log().logMessage("RPS storage mode changed to: %d", int(mode));
    return result;
}

int ControlFile::saveJournalInfo(const KomLSN& offlineBackupRecovery, uint64_t time) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [&](ControlHeader& h) {
            h.setLsn(ControlHeader::OffOfflineBackupRecovery, offlineBackupRecovery);
            h.setU64(ControlHeader::OffOfflineBackupTime, time);
        },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::setCurrentJournal(const KomLSN& position, uint64_t createTime,
                                   uint64_t twoWords) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [&](ControlHeader& h) {
            h.setLsn(ControlHeader::OffCurrentJournal, position);
            h.setU64(ControlHeader::OffCurrentJournalCreateTime, createTime);
            h.setU64(ControlHeader::OffTwoWords, twoWords);
        },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::clearJournalTime() {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [](ControlHeader& h) { h.setU64(ControlHeader::OffCurrentJournalCreateTime, 0); },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::saveControlTimestamp(uint64_t timestamp) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header, [&](ControlHeader& h) { h.setU64(ControlHeader::OffControlTimestamp, timestamp); },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::saveRecoveryState(const ControlRecoveryState& state) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [&](ControlHeader& h) {
            h.setLsn(ControlHeader::OffRestartRecovery, state.restartRecovery);
            h.setLsn(ControlHeader::OffCurrentJournal, state.currentJournal);
            h.setU64(ControlHeader::OffCurrentJournalCreateTime, state.currentJournalCreateTime);
            h.setU16(ControlHeader::OffLastMode, 3);
            h.setU16(ControlHeader::OffLastUsage, 0);
            if (state.setOpenFlag) h.setU32(ControlHeader::OffOpenFlag, 1);
            h.setLsn(ControlHeader::OffFarthestBack, state.farthestBack);
            h.setU64(ControlHeader::OffHighestTransaction, state.highestTransaction);
            h.setU64(ControlHeader::OffTwoWords, state.twoWords);
            h.setLsn(ControlHeader::OffOfflineBackupRecovery, state.offlineBackupRecovery);
            h.setU64(ControlHeader::OffOfflineBackupTime, state.offlineBackupTime);
        },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::saveCheckpointInfo(const ControlCheckpointInfo& info) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [&](ControlHeader& h) {
            h.setLsn(ControlHeader::OffLastCheckpoint, info.checkpoint);
            h.setLsn(ControlHeader::OffRestartRecovery, info.restartRecovery);
            h.setU64(ControlHeader::OffRestartJournalCreateTime, info.restartJournalCreateTime);
            h.setLsn(ControlHeader::OffFarthestBack, info.farthestBack);
            h.setU64(ControlHeader::OffFarthestBackCreateTime, info.farthestBackCreateTime);
            h.setU64(ControlHeader::OffHighestTransaction, info.highestTransaction);
        },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::updateHeader(const std::function<void(ControlHeader&)>& change) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(_header, change, [this] { return writeHeaderLocked(); });
}

int ControlFile::setRelationalPopulationPosition(const KomLSN& position) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return changeHeader(
        _header,
        [&](ControlHeader& h) { h.setLsn(ControlHeader::OffRelationalPopulation, position); },
        [this] { return writeHeaderLocked(); });
}

int ControlFile::readControlInfoRecord(uint8_t* record) {
    if (_file.read(record, uint64_t(ControlInfoSlot) * SlotSize, ControlInfoReadSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    return 0;
}

int ControlFile::getControlFileInfo(DbControlFileInfo& info) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlHeader h;
    if (_file.read(h.bytes, 0, ControlHeader::Size) != 0) return DB_ERR_CONTROL_FILE_IO;
    KomDbControlInfo control;
    int result = getControlInfo(control);
    if (result != 0) return result;

    info = DbControlFileInfo{};
    info.characterSet = h.u8(ControlHeader::OffCharacterSet);
    std::memcpy(info.format, h.bytes + ControlHeader::OffFormat, 6);
    info.lastMode = h.u16(ControlHeader::OffLastMode);
    info.lastUsage = h.u16(ControlHeader::OffLastUsage);
    info.lastOpenTime = h.u64(ControlHeader::OffLastOpenTime);
    info.majorVersion = h.u32(ControlHeader::OffMajorVersion);
    info.versionNumber = h.u32(ControlHeader::OffVersionNumber);
    std::memcpy(info.versionText, h.bytes + ControlHeader::OffVersionText, 10);
    info.platform = h.u32(ControlHeader::OffPlatform);
    info.byteOrderMark = h.u32(ControlHeader::OffByteOrderMark);
    info.role = h.u8(ControlHeader::OffRole);
    std::memcpy(info.databaseIdentifier, _databaseIdentifier, 16);
    std::memcpy(info.instanceIdentifier, h.bytes + ControlHeader::OffInstanceIdentifier, 16);
    info.archivalRecovery = h.u8(ControlHeader::OffArchivalRecovery);
    info.onlineBackup = h.u8(ControlHeader::OffOnlineBackup);
    info.reorgInterrupted = h.u8(ControlHeader::OffReorgStatus) != 0;
    info.productionMode = control.productionMode;
    info.requiresRecovery =
        h.u32(ControlHeader::OffOpenFlag) == 1 && h.u16(ControlHeader::OffLastUsage) == 0;
    info.highestTransaction = h.u64(ControlHeader::OffHighestTransaction);
    info.twoWords = h.u64(ControlHeader::OffTwoWords);
    info.currentJournal = h.lsn(ControlHeader::OffCurrentJournal);
    info.lastCheckpoint = h.lsn(ControlHeader::OffLastCheckpoint);
    info.restartRecovery = h.lsn(ControlHeader::OffRestartRecovery);
    info.offlineBackupRecovery = h.lsn(ControlHeader::OffOfflineBackupRecovery);
    info.onlineBackupRecovery = h.lsn(ControlHeader::OffOnlineBackupRecovery);
    info.onlineBackupCompletion = h.lsn(ControlHeader::OffOnlineBackupCompletion);
    info.farthestBack = h.lsn(ControlHeader::OffFarthestBack);
    return 0;
}

int ControlFile::getControlInfo(KomDbControlInfo& info) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint8_t record[ControlInfoReadSize];
    int result = readControlInfoRecord(record);
    if (result != 0) return result;
    uint8_t production = record[3];
    if (production && productionModeSuppressed.load()) {
        log().logMessage("Production mode has been suppressed");
        production = 0;
    }
    info.productionMode = production;
    info.controlValue = le::getU32(record + 4);
    KomLSN checkpoint = _header.lsn(ControlHeader::OffLastCheckpoint);
    info.lastCheckpointJournal = checkpoint.number;
    info.lastCheckpointOffset = checkpoint.offset;
    std::memcpy(info.instanceIdentifier, _header.bytes + ControlHeader::OffInstanceIdentifier,
                16);
    std::memcpy(info.controlText, record + 136, sizeof info.controlText);
    return 0;
}

int ControlFile::setControlInfo(DbUser* user, const KomDbControlInfo& info) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (!_updateMark) {
        int result = openForUpdate();
        if (result != 0) return result;
    }
    uint8_t current[ControlInfoReadSize];
    int result = readControlInfoRecord(current);
    if (result != 0) return result;

    uint8_t record[SlotSize] = {};
    record[3] = info.productionMode ? 1 : 0;
    le::putU32(record + 4, info.controlValue);
    std::memcpy(record + 136, info.controlText, sizeof info.controlText);

    uint32_t oldValue = le::getU32(current + 4);
    if (oldValue != info.controlValue && _journal) {
        result = _journal->journalControlValue(user, oldValue, info.controlValue);
        if (result != 0) return result;
    }
    if (_file.write(record, uint64_t(ControlInfoSlot) * SlotSize, SlotSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    if ((current[3] != 0) != (record[3] != 0))
        log().logMessage("Production Mode is now %sabled", record[3] ? "En" : "Dis");
    return 0;
}

int ControlFile::setControlValue(uint32_t value) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint8_t record[ControlInfoReadSize];
    if (readControlInfoRecord(record) != 0) return DB_ERR_CONTROL_FILE_IO;
    le::putU32(record + 4, value);
    if (_file.write(record, uint64_t(ControlInfoSlot) * SlotSize, ControlInfoReadSize) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    return 0;
}

int ControlFile::setJournalDirectory(const char* path) {
    if (!path) path = "";
    if (std::strlen(path) > JournalPathMax) return DB_ERR_INVALID_PATH;
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint8_t record[264] = {};
    le::putU16(record, JournalDirectorySlot);
    record[2] = ControlFlagAssigned;
    std::memcpy(record + 3, path, std::strlen(path));
    if (_file.write(record, uint64_t(JournalDirectorySlot) * SlotSize, sizeof record) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    return 0;
}

int ControlFile::getRpsNames(DskParam& first, DskParam& second, DskParam& storageMode) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint8_t record[65];
    if (_file.read(record, uint64_t(RpsNamesSlot) * SlotSize, sizeof record) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    DskParam* cells[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        const char* name = reinterpret_cast<const char*>(record + 3 + 31 * i);
        size_t length = strnlen(name, RpsNameMax);
        cells[i]->header.format = DSKSTRING;
        cells[i]->body.string.length = uint16_t(length);
        std::memcpy(cells[i]->body.string.text, name, length);
    }
    storageMode.header.format = DSKINTEGER;
    storageMode.body.integer = _header.u8(ControlHeader::OffRpsStorageMode);
    return 0;
}

int ControlFile::setRpsNames(const char* first, const char* second) {
    const char* names[2] = {first ? first : "", second ? second : ""};
    for (const char* name : names)
        if (std::strlen(name) > RpsNameMax) return DB_ERR_INVALID_FILE_NAME;
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint8_t record[65] = {};
    le::putU16(record, RpsNamesSlot);
    record[2] = ControlFlagAssigned;
    for (int i = 0; i < 2; ++i) std::memcpy(record + 3 + 31 * i, names[i], std::strlen(names[i]));
    if (_file.write(record, uint64_t(RpsNamesSlot) * SlotSize, sizeof record) != 0)
        return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    return 0;
}

// ---- Control records --------------------------------------------------------

int ControlFile::readRecordRaw(uint16_t n, ControlRecord& out) {
    std::memset(out.bytes, 0, ControlRecord::Size);
    out.setFlag(ControlFlagUnassigned);
    if (_file.read(out.bytes, uint64_t(n) * SlotSize, ControlRecord::Meaningful) != 0)
        return DB_ERR_NO_MORE_FILES;
    // The texts stay terminated within their fields whatever the file holds.
    out.bytes[ControlRecord::OffName + ControlRecord::NameSize - 1] = 0;
    out.bytes[ControlRecord::OffDirectory + ControlRecord::DirectorySize - 1] = 0;
    return 0;
}

int ControlFile::getControlRecord(uint16_t n, ControlRecord& out) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    int result = readRecordRaw(n, out);
    if (result != 0) return result;
    switch (out.flag()) {
    case ControlFlagNull:
    case ControlFlagUnmapped:
    case ControlFlagDeleted:
    case ControlFlagNew:
    case ControlFlagUnassigned:
        break;
    case ControlFlagAssigned:
        if (!out.hasCurrentFormat()) {
            log().logMessage("Control record %s[%d] has an older format, which this engine does "
                             "not convert",
                             out.name(), int(n));
            return DB_ERR_INVALID_FILE_FORMAT;
        }
        break;
    default:
        log().logMessage("Invalid Control File Flag: 0x%02X @ slot %u", unsigned(out.flag()),
                         unsigned(n));
        return out.fileNumber() == n ? DB_ERR_CONTROL_FILE_IO : DB_ERR_NO_MORE_FILES;
    }
    if (_header.u8(ControlHeader::OffSubrole) == 2 &&
        _header.u8(ControlHeader::OffRpsStorageMode) == 2 && n > 50)
        out.setFlag(ControlFlagUnmapped);
    return 0;
}

int ControlFile::writeRecord(uint16_t n, const ControlRecord& record, uint32_t length) {
    return _file.write(record.bytes, uint64_t(n) * SlotSize, length);
}

int ControlFile::writeAndCommit(uint16_t n, const ControlRecord& record, uint32_t length) {
    if (writeRecord(n, record, length) != 0) return DB_ERR_CONTROL_FILE_IO;
    if (_file.commit() != 0) return DB_ERR_CONTROL_FILE_IO;
    return 0;
}

int ControlFile::extendLocked(uint16_t last) {
    uint16_t highest = _header.highestSlot();
    if (last <= highest) return 0;
    ControlRecord empty;
    for (uint32_t slot = uint32_t(highest) + 1; slot <= last; ++slot) {
        empty.makeEmpty(uint16_t(slot));
        int result = writeRecord(uint16_t(slot), empty, ControlRecord::Size);
        if (result != 0) return result;
    }
    ControlHeader before = _header;
    _header.setU16(ControlHeader::OffHighestSlot, last);
    int result = writeHeaderLocked();
    if (result != 0) _header = before;
    return result;
}

int ControlFile::extendSlots(uint16_t last) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return extendLocked(last);
}

int ControlFile::initRecordLocked(uint16_t n, ControlRecord& out) {
    if (n >= _header.highestSlot()) {
        int result = extendLocked(n);
        if (result != 0) return result;
    }
    out.makeEmpty(n);
    out.setFileStatus(FileStatusClosed);
    out.setTimestampCheck(0);
    out.setFormat(ControlRecord::Format);
    return 0;
}

int ControlFile::initControlRecord(uint16_t n, ControlRecord& out) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    return initRecordLocked(n, out);
}

int ControlFile::assignControlRecord(uint16_t n, const char* directory, const char* name,
                                     uint8_t flag) {
    ControlRecord probe;
    int result = probe.setName(name);
    if (result == 0) result = probe.setDirectory(directory);
    if (result != 0) return result;

    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    result = getControlRecord(n, record);
    if (result != 0 || n > _header.highestSlot() || record.flag() == ControlFlagUnassigned) {
        result = initRecordLocked(n, record);
        if (result != 0) return result;
    }
    record.setName(name);
    record.setDirectory(directory);
    record.setFileNumber(n);
    record.setFlag(flag);
    record.setFileStatus(FileStatusClosed);
    record.setTimestampCheck(0);
    return writeAndCommit(n, record, ControlRecord::Size);
}

int ControlFile::registerOpenedFile(IndexedFile& file, uint16_t n, const char* directory,
                                    const char* name) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0 || record.flag() == ControlFlagUnassigned) {
        result = initRecordLocked(n, record);
        if (result == 0) result = record.setName(name);
        if (result == 0) result = record.setDirectory(directory);
        if (result != 0) return result;
    }
    record.setFlag(ControlFlagAssigned);
    record.setFileStatus(FileStatusOpenUpdate);
    record.setCreationTime(file.getCreationTime());
    record.setUpdateTime(file.getUpdateTime());
    record.setTimestampCheck(ControlRecord::TimestampChecked);
    return writeAndCommit(n, record, ControlRecord::Size);
}

int ControlFile::renameControlRecord(uint16_t n, const char* directory, const char* name) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    ControlRecord changed = record;
    result = changed.setName(name);
    if (result == 0) result = changed.setDirectory(directory);
    if (result != 0) return result;
    return writeAndCommit(n, changed, ControlRecord::Meaningful);
}

int ControlFile::clearControlRecord(uint16_t n) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    record.makeEmpty(n);
    return writeAndCommit(n, record, ControlRecord::Size);
}

int ControlFile::setFileStatus(uint16_t n, uint8_t status) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (!_updateMark) return 0;
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    record.setFileStatus(status);
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

int ControlFile::setFileUpdateTime(uint16_t n, uint64_t time) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (!_updateMark) return DB_ERR_CONTROL_FILE_IO;
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    record.setUpdateTime(time);
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

int ControlFile::setStatusAndPosition(uint16_t n, uint8_t status, uint64_t time,
                                      const KomLSN& position) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    record.setFileStatus(status);
    record.setUpdateTime(time);
    record.setPosition(position);
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

int ControlFile::saveFileUpdateTime(IndexedFile& file) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint16_t n = file.fileNumber();
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    record.setUpdateTime(file.getUpdateTime());
    record.setTimestampCheck(ControlRecord::TimestampChecked);
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

int ControlFile::clearTimestampCheck(uint16_t n) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    record.setTimestampCheck(0);
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

int ControlFile::setPendingFlag(uint16_t n, uint8_t flag) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    record.setPendingFlag(flag);
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

void ControlFile::logFlagChange(const ControlRecord& record, uint8_t before) {
    if (record.flag() != before)
        log().logMessage("%s[%d] cfile flag set to %s", record.name(), int(record.fileNumber()),
                         controlFileFlagName(record.flag()));
}

int ControlFile::commitPendingFlag(uint16_t n) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0 || record.pendingFlag() == 0) return result;
    uint8_t before = record.flag();
    record.setFlag(record.pendingFlag());
    record.setPendingFlag(0);
    result = writeAndCommit(n, record, ControlRecord::Meaningful);
    if (result == 0) logFlagChange(record, before);
    return result;
}

int ControlFile::setFlag(uint16_t n, uint8_t flag) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    uint8_t before = record.flag();
    record.setFlag(flag);
    result = writeAndCommit(n, record, ControlRecord::Meaningful);
    if (result == 0) logFlagChange(record, before);
    return result;
}

int ControlFile::storeField(ControlRecord& record, uint32_t field, const char* text,
                            uint64_t value) {
    switch (field) {
    case 1:
        record.setFlag(uint8_t(value));
        return 0;
    case 2:
        record.setFileStatus(uint8_t(value));
        return 0;
    case 3:
        record.setTimestampCheck(uint8_t(value));
        return 0;
    case 4:
        record.setCreationTime(value);
        return 0;
    case 5:
        record.setUpdateTime(value);
        return 0;
    case 6:
        if (text && std::strlen(text) > 7) return DB_ERR_INVALID_CONTROL_FIELD;
        record.setFormat(text ? text : "");
        return 0;
    case 7:
        return record.setName(text);
    case 8:
        return record.setDirectory(text);
    case 9:
    case 10:
        if (value == ~uint64_t(0)) return 0; // both words all ones: keep
        if (value != 0 && value < 4096) return DB_ERR_INVALID_SIZE;
        if (field == 9)
            record.setInitialSize(value);
        else
            record.setGrowthIncrement(value);
        return 0;
    default:
        return DB_ERR_INVALID_CONTROL_FIELD;
    }
}

int ControlFile::readField(const ControlRecord& record, uint32_t field, KelpTextString& text,
                           uint64_t& value) {
    switch (field) {
    case 1:
        value = record.flag();
        return 0;
    case 2:
        value = record.fileStatus();
        return 0;
    case 3:
        value = record.timestampCheck();
        return 0;
    case 4:
        value = record.creationTime();
        return 0;
    case 5:
        value = record.updateTime();
        return 0;
    case 6: {
        char format[9] = {};
        std::memcpy(format, record.bytes + ControlRecord::OffFormat, 8);
        text = format;
        return 0;
    }
    case 7:
        text = record.name();
        return 0;
    case 8:
        text = record.directory();
        return 0;
    case 9:
        value = record.initialSize() ? record.initialSize() : ControlRecord::DefaultInitialSize;
        return 0;
    case 10:
        value = record.growthIncrement() ? record.growthIncrement()
                                         : ControlRecord::DefaultGrowthIncrement;
        return 0;
    default:
        return DB_ERR_INVALID_CONTROL_FIELD;
    }
}

int ControlFile::updateControlRecordFields(uint16_t n, uint32_t field1, uint32_t field2,
                                           const char* text1, const char* text2, uint64_t value1,
                                           uint64_t value2) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (field1 == 0) return 0;
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    result = storeField(record, field1, text1, value1);
    if (result == 0 && field2 != 0) result = storeField(record, field2, text2, value2);
    if (result != 0) return result;
    return writeAndCommit(n, record, ControlRecord::Meaningful);
}

int ControlFile::getControlRecordFields(uint16_t n, uint32_t field1, uint32_t field2,
                                        KelpTextString& text1, KelpTextString& text2,
                                        uint64_t& value1, uint64_t& value2) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (field1 == 0) return 0;
    ControlRecord record;
    int result = getControlRecord(n, record);
    if (result != 0) return result;
    result = readField(record, field1, text1, value1);
    if (result == 0 && field2 != 0) result = readField(record, field2, text2, value2);
    return result;
}

int ControlFile::findFileByName(const char* name, uint16_t& n) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    if (!name || !*name) return 4;
    bool found = false;
    uint16_t highest = _header.highestSlot();
    for (uint32_t slot = FirstUserFileNumber; slot <= highest; ++slot) {
        ControlRecord record;
        int result = getControlRecord(uint16_t(slot), record);
        if (result != 0) return result;
        if (intlStricmpFixed(record.name(), name) != 0) continue;
        n = uint16_t(slot);
        found = true;
        if (record.flag() == ControlFlagAssigned) break;
    }
    return found ? 0 : 4;
}

int ControlFile::findFreeFileNumber(uint16_t& n) {
    KosLockGuard<ThreadMutex__> guard(_mutex);
    uint16_t highest = _header.highestSlot();
    for (uint32_t slot = FirstUserFileNumber; slot <= highest; ++slot) {
        ControlRecord record;
        int result = getControlRecord(uint16_t(slot), record);
        if (result != 0) return result;
        if (record.flag() == ControlFlagUnassigned) {
            n = uint16_t(slot);
            return 0;
        }
    }
    if (highest == 0xFFFF) return DB_ERR_INVALID_FILE_NUMBER; // no number left
    n = uint16_t(highest + 1);
    return 0;
}

} // namespace zev
