#include "files/indexed_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/cache_mgr.h"
#include "db_errors.h"
#include "kos_services.h"

namespace zev {

// ---- FileHeader -------------------------------------------------------------

void FileHeader::format(uint64_t now) {
    std::memset(bytes, 0, Size);
    setRecordTag(bytes, TagType, Size);
    setRecordTag(bytes + OffTrailingTag, TagType, Size);
    std::memcpy(bytes + OffFormat, Format, 5); // "A610" and its terminator
    setCreationTime(now);
    setUpdateTime(now);
    setEndOfFile(Size);
}

int FileHeader::checkFraming() const {
    const uint8_t* lead = bytes;
    const uint8_t* trail = bytes + OffTrailingTag;
    if (lead[0] != trail[0] || le::getU32(lead + 1) != le::getU32(trail + 1))
        return DB_ERR_HEADER_FRAMING;
    if (lead[0] != TagType || le::getU32(lead + 1) != Size) return DB_ERR_HEADER_FRAMING;
    return 0;
}

bool FileHeader::hasCurrentFormat() const {
    return std::memcmp(bytes + OffFormat, Format, 5) == 0;
}

bool FileHeader::hasOldFormat() const {
    return std::memcmp(bytes + OffFormat, OldFormat, 6) == 0;
}

uint32_t FileHeader::patchVersion() const {
    const uint8_t* p = bytes + OffPatchVersion;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void FileHeader::setPatchVersion(uint32_t version) {
    uint8_t* p = bytes + OffPatchVersion;
    p[0] = uint8_t(version >> 24);
    p[1] = uint8_t(version >> 16);
    p[2] = uint8_t(version >> 8);
    p[3] = uint8_t(version);
}

// ---- IndexedFile ------------------------------------------------------------

IndexedFile::IndexedFile(EngineContext* context, uint16_t fileNumber)
    : _context(context), _fileNumber(fileNumber) {
    char name[16];
    std::snprintf(name, sizeof name, "ObjFS_%03d", int(fileNumber));
    _objectSpaceMutex.setName(name);
    std::snprintf(name, sizeof name, "IndexFS_%03d", int(fileNumber));
    _indexSpaceMutex.setName(name);
}

IndexedFile::~IndexedFile() = default;

DbMsgLog& IndexedFile::log() { return contextLog(_context); }

int IndexedFile::permitGrowth(uint64_t) { return 0; }

void IndexedFile::refreshPhysicalSize() {
    uint64_t length = getFileLength();
    _physicalSize.store(length == ~uint64_t(0) ? 0 : length, std::memory_order_release);
}

int IndexedFile::retriedRead(void* buffer, uint64_t offset, uint32_t length) {
    const DbFileSettings& s = settings();
    uint32_t count = 0;
    for (;;) {
        int result = read(buffer, offset, length);
        if (result == 0) {
            if (count) log().logMessage(">>> read operation successful, retry count=%u", count);
            return 0;
        }
        if (result != DB_ERR_NO_RESOURCES || !s.retryResourceErrors) return result;
        if (s.retryLimit != 0) {
            if (++count > s.retryLimit) return result;
            if (count == 1)
                log().logMessage(">>> retrying file read operation, retry limit=%u", s.retryLimit);
        }
        kosSleep(s.retryDelay);
    }
}

int IndexedFile::retriedWrite(const void* buffer, uint64_t offset, uint32_t length) {
    const DbFileSettings& s = settings();
    uint32_t count = 0;
    for (;;) {
        int result = write(buffer, offset, length);
        if (result == 0) {
            if (count) log().logMessage(">>> write operation successful, retry count=%u", count);
            return 0;
        }
        if (result != DB_ERR_NO_RESOURCES || !s.retryResourceErrors) return result;
        if (s.retryLimit != 0) {
            if (++count > s.retryLimit) return result;
            if (count == 1)
                log().logMessage(">>> retrying file write operation, retry limit=%u",
                                 s.retryLimit);
        }
        kosSleep(s.retryDelay);
    }
}

int IndexedFile::create(uint64_t growthIncrement, uint64_t initialSize,
                        uint32_t indexCompressionRatio, bool spaceReuse) {
    int result = createHeader(growthIncrement, initialSize, indexCompressionRatio, spaceReuse);
    // The index trees bind to the cache here when it is already set, else at
    // their first use.
    if (result == 0 && _pCacheMgr) result = attachIndexes();
    if (result == 0) _openState = OpenStateReady;
    return result;
}

int IndexedFile::createHeader(uint64_t growthIncrement, uint64_t initialSize,
                              uint32_t indexCompressionRatio, bool spaceReuse) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    _spaceReuse = spaceReuse ? 1 : 0;
    _growthIncrement = growthIncrement ? growthIncrement : 1;
    _initialSize = initialSize;
    _indexCompressionRatio = indexCompressionRatio;
    if (!isOpen()) return DB_ERR_FILE_NOT_OPEN;
    refreshPhysicalSize();

    int result = readHeader();
    if (result == 0) {
        if (!_header.hasCurrentFormat()) {
            if (_header.hasOldFormat()) {
                log().logMessage("File %s has the older header format %s, which this engine "
                                 "does not convert",
                                 name(), FileHeader::OldFormat);
                return DB_ERR_INCOMPATIBLE_HEADER;
            }
            char found[6];
            std::memcpy(found, _header.bytes + FileHeader::OffFormat, 5);
            found[5] = 0;
            log().logMessage("Incompatible header format in %s - expected %s, found %s", name(),
                             FileHeader::Format, found);
            return DB_ERR_INCOMPATIBLE_HEADER;
        }
    } else if (result == DB_ERR_END_OF_FILE) {
        // An empty file: a new one.
        result = ensureInitialSize();
        if (result != 0) return result;
        formatHeader();
        result = writeHeader();
        if (result != 0) return result;
    } else {
        return result;
    }
    _headerState = HeaderClean;
    _endOfFile.store(_header.endOfFile(), std::memory_order_release);
    _dirtyOnDisk.store((_header.flags() & FileHeader::FlagDirty) != 0, std::memory_order_release);
    _deletedTagging.store(false, std::memory_order_release);
    return 0;
}

int IndexedFile::readHeader() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader image;
    int result = retriedRead(image.bytes, 0, FileHeader::Size);
    if (result != 0) return result;
    result = image.checkFraming();
    if (result != 0) return result;
    _header = image;
    _headerState = HeaderClean;
    return 0;
}

void IndexedFile::formatHeader() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    _header.format(kosGetSystemTimeAsFileTime());
    _headerState = HeaderChanged;
    _endOfFile.store(FileHeader::Size, std::memory_order_release);
}

int IndexedFile::writeHeader() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    int result = retriedWrite(_header.bytes, 0, FileHeader::Size);
    if (result != 0) {
        _headerState = HeaderChanged;
        log().logMessage("unexpected error: (%d) - writing file %s header", result, name());
        return result;
    }
    _headerState = HeaderClean;
    if (_physicalSize.load(std::memory_order_acquire) < FileHeader::Size) refreshPhysicalSize();
    return 0;
}

int IndexedFile::writeHeaderOrRestore(const FileHeader& before) {
    _headerState = HeaderChanged;
    int result = writeHeader();
    if (result != 0) {
        _header = before;
        _headerState = HeaderChanged;
    }
    return result;
}

int IndexedFile::commitHeader() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (!isOpen() || _headerState < 2) return 0;
    return writeHeader();
}

int IndexedFile::reset() {
    // Images of the old contents must never be written back.
    if (_pCacheMgr)
        if (int rc = _pCacheMgr->forgetDoubleWrites(fileNumber()); rc != 0) return rc;
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (_openState != OpenStateReady || !_osFile) return DB_ERR_FILE_NOT_OPEN;
    _header.setFlags(0);
    setRecordTag(_header.bytes, FileHeader::TagType, FileHeader::Size);
    setRecordTag(_header.bytes + FileHeader::OffTrailingTag, FileHeader::TagType,
                 FileHeader::Size);
    _header.setEndOfFile(FileHeader::Size);
    _header.setFirstAvail(0);
    _header.setLastAvail(0);
    for (uint32_t slot = 0; slot < FileHeader::RootSlots; ++slot) _header.setRoot(slot, 0);
    _headerState = HeaderChanged;
    _endOfFile.store(FileHeader::Size, std::memory_order_release);
    _dirtyOnDisk.store(false, std::memory_order_release);
    int result = mapIOError(_osFile->reset());
    refreshPhysicalSize();
    if (result != 0) return result;
    return writeHeader();
}

int IndexedFile::clearDirty() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (!(_header.flags() & FileHeader::FlagDirty)) return 0;
    FileHeader before = _header;
    _header.setFlags(_header.flags() & ~FileHeader::FlagDirty);
    int result = writeHeaderOrRestore(before);
    if (result == 0) _dirtyOnDisk.store(false, std::memory_order_release);
    return result;
}

int IndexedFile::touchUpdateTime() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader before = _header;
    _header.setUpdateTime(kosGetSystemTimeAsFileTime());
    int result = writeHeaderOrRestore(before);
    return result != 0 ? result : commit();
}

int IndexedFile::setVolatility(uint8_t volatility) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader before = _header;
    _header.setVolatility(volatility);
    int result = writeHeaderOrRestore(before);
    return result != 0 ? result : commit();
}

uint32_t IndexedFile::getPatchVersion() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return _header.patchVersion();
}

int IndexedFile::setPatchVersion(uint32_t version) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader before = _header;
    _header.setPatchVersion(version);
    int result = writeHeaderOrRestore(before);
    return result != 0 ? result : commit();
}

int IndexedFile::enterDeletedTagging() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader before = _header;
    _header.setFlags(_header.flags() | FileHeader::FlagDeletedTagging);
    int result = writeHeaderOrRestore(before);
    if (result == 0) _deletedTagging.store(true, std::memory_order_release);
    return result;
}

int IndexedFile::leaveDeletedTagging() {
    _deletedTagging.store(false, std::memory_order_release);
    return 0;
}

void IndexedFile::advanceEndOfFile(uint64_t offset) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (offset <= _header.endOfFile()) return;
    _header.setEndOfFile(offset);
    _headerState = HeaderChanged;
    _endOfFile.store(offset, std::memory_order_release);
}

int IndexedFile::setEndOfFile(uint64_t offset) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    FileHeader before = _header;
    _header.setEndOfFile(offset);
    int result = writeHeaderOrRestore(before);
    if (result != 0) return result;
    _endOfFile.store(offset, std::memory_order_release);
    return commit();
}

int IndexedFile::allocateAtEndOfFile(uint32_t length, uint64_t& offset) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    offset = _header.endOfFile();
    _header.setEndOfFile(offset + length);
    _headerState = HeaderChanged;
    _endOfFile.store(offset + length, std::memory_order_release);
    return 0;
}

int IndexedFile::ensureInitialSize() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    if (!_osFile) return DB_ERR_FILE_NOT_OPEN;
    refreshPhysicalSize();
    if (_physicalSize.load(std::memory_order_acquire) >= _initialSize) return 0;
    int result = mapIOError(_osFile->changeSize(_initialSize));
    refreshPhysicalSize();
    return result;
}

int IndexedFile::growToEndOfFile(uint64_t needed) {
    uint64_t eof = getEndOfFile();
    uint64_t target = needed > eof ? needed : eof;
    if (_physicalSize.load(std::memory_order_acquire) >= target) return 0;
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    eof = _header.endOfFile();
    target = needed > eof ? needed : eof;
    if (_physicalSize.load(std::memory_order_acquire) >= target) return 0;
    if (!_osFile) return DB_ERR_FILE_NOT_OPEN;
    uint64_t rounded = ((target - 1) / _growthIncrement + 1) * _growthIncrement;
    int result = mapIOError(_osFile->changeSize(rounded));
    refreshPhysicalSize();
    return result;
}

int IndexedFile::readAt(void* buffer, uint64_t offset, uint32_t length) {
    uint64_t eof = getEndOfFile();
    if (offset > eof) {
        log().logMessage("*** Attempt to read beyond end of file: %s[%d], read offset=%" PRIu64
                         ", eof=%" PRIu64 " ***",
                         name(), int(_fileNumber), offset, eof);
        return DB_ERR_BEYOND_END;
    }
    return retriedRead(buffer, offset, length);
}

int IndexedFile::getRecordForEntry(DbRecordRequest& request, uint32_t length) {
    return readAt(request.data, request.address.offset, length);
}

int IndexedFile::readRecord(void* buffer, uint64_t offset, uint32_t length) {
    int result = readAt(buffer, offset, length);
    if (result != 0 || settings().disableChecksums) return result;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if (length < RecordOverhead || recordLength(p) != length) return 0;
    // A whole record: its trailer is checked. A plain closing tag that does
    // not match the record's own tag is damage, never blessed with a
    // checksum.
    bool checksummed = p[length - 5] == ChecksumMarker;
    if (checksummed || !hasConsistentTrailer(p)) {
        result = verifyImageChecksum(p);
        if (result != 0) {
            log().logMessage("*** Checksum error reading file: %s[%d] @ offset: %" PRIu64 " ***",
                             name(), int(_fileNumber), offset);
            return result;
        }
    } else if (!isAvailType(p[0])) {
        setRecordChecksum(p);
    }
    return 0;
}

void IndexedFile::sealRecord(void* record) {
    uint8_t* p = static_cast<uint8_t*>(record);
    KOS_PRECONDITION(recordLength(p) >= RecordOverhead);
    if (settings().disableChecksums || isAvailType(p[0]))
        setClosingTag(p);
    else if (isIndexBlockType(p[0]))
        setRecordChecksum(p);
}

int IndexedFile::writeRecord(void* record, uint64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(record);
    uint32_t length = recordLength(p);
    sealRecord(p);

    if (!_dirtyOnDisk.load(std::memory_order_acquire)) {
        KosLockGuard<ThreadMutex__> guard(_fileMutex);
        if (!_dirtyOnDisk.load(std::memory_order_acquire)) {
            int result = 0;
            if (_physicalSize.load(std::memory_order_acquire) < _initialSize) {
                result =
                    mapIOError(_osFile ? _osFile->changeSize(_initialSize) : DB_ERR_FILE_NOT_OPEN);
                refreshPhysicalSize();
            }
            if (result == 0) {
                FileHeader before = _header;
                _header.setFlags(_header.flags() | FileHeader::FlagDirty);
                result = writeHeaderOrRestore(before);
            }
            if (result != 0) {
                log().logMessage("Failed to mark %s dirty", name());
                return result;
            }
            _dirtyOnDisk.store(true, std::memory_order_release);
        }
    }
    int result = growToEndOfFile(offset + length);
    if (result != 0) return result;
    return retriedWrite(p, offset, length);
}

FileHeader IndexedFile::getHeader() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return _header;
}

bool IndexedFile::isDirty() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return (_header.flags() & FileHeader::FlagDirty) != 0;
}

uint32_t IndexedFile::getIndexBlockSize() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    uint32_t size = _header.indexBlockSize();
    return size ? size : FileHeader::DefaultIndexBlockSize;
}

uint64_t IndexedFile::getCreationTime() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return _header.creationTime();
}

uint64_t IndexedFile::getUpdateTime() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return _header.updateTime();
}

uint64_t IndexedFile::getIndexRoot(uint32_t slot) {
    KOS_PRECONDITION(slot < FileHeader::RootSlots);
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return _header.root(slot);
}

void IndexedFile::setIndexRoot(uint32_t slot, uint64_t offset) {
    KOS_PRECONDITION(slot < FileHeader::RootSlots);
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    _header.setRoot(slot, offset);
    _headerState = HeaderChanged;
}

void IndexedFile::getAvailChain(uint64_t& first, uint64_t& last) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    first = _header.firstAvail();
    last = _header.lastAvail();
}

void IndexedFile::setAvailChain(uint64_t first, uint64_t last) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    _header.setFirstAvail(first);
    _header.setLastAvail(last);
    _headerState = HeaderChanged;
}

KomLSN IndexedFile::getFileLSN() {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    return _header.fileLSN();
}

void IndexedFile::setFileLSN(const KomLSN& lsn) {
    KosLockGuard<ThreadMutex__> guard(_fileMutex);
    _header.setFileLSN(lsn);
    _headerState = HeaderChanged;
}

} // namespace zev
