#include "journal/journal_file.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/db_msg_log.h"
#include "compression.h"
#include "base/engine_context.h"
#include "date_text.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"
#include "kos_date.h"
#include "kos_diag_file.h"

namespace zev {

namespace {

constexpr uint64_t SecondsTo1601 = 116444736000000000ull; // 1970-01-01 in OS time
constexpr uint32_t DamageScanChunk = 256 * 1024;

uint64_t roundDown(uint64_t value, uint32_t unit) { return value - value % unit; }
uint64_t roundUp(uint64_t value, uint32_t unit) { return roundDown(value + unit - 1, unit); }

// A UTC OS time as local date and time text.
void formatLocalTime(uint64_t utc, char* buffer) {
    uint64_t local = utc;
    kosUTCToLocalTime(utc, local);
    DskTimeStamp stamp;
    kosKosToKelpTime(local, &stamp);
    formatTimeStamp(stamp, buffer);
}

} // namespace

// ---- LogHeaderRecord -------------------------------------------------------------

void LogHeaderRecord::clear() { std::memset(bytes, 0, Size); }

void LogHeaderRecord::formatNew(uint32_t journalNumber, uint32_t blockSize, uint64_t now,
                                int utcBias, uint64_t descriptionTs) {
    clear();
    bytes[Offset::Tag] = Tag;
    bytes[Offset::TagCopy] = Tag;
    le::putU32(bytes + Offset::Length, Size);
    le::putU32(bytes + Offset::LengthCopy, Size);
    setFlags(JournalFile::Crash);
    setLevel(CurrentLevel);
    setJournalNumber(journalNumber);
    setCreateTime(now);
    setUpdateTime(now);
    setUtcBias(utcBias);
    setBlockSize(blockSize);
    setEndOfFile(Size);
    setDescriptionTs(descriptionTs);
    storeChecksum();
}

KelpTextString LogHeaderRecord::getLevel() const {
    const char* level = reinterpret_cast<const char*>(bytes + Offset::Level);
    uint32_t n = 0;
    while (n < 5 && level[n] != '\0') ++n;
    KelpTextString text;
    text.setValue(level, n);
    return text;
}

bool LogHeaderRecord::hasLevel(const char* level) const {
    return std::memcmp(bytes + Offset::Level, level, 6) == 0;
}

void LogHeaderRecord::setLevel(const char* level) {
    char field[6] = {};
    std::strncpy(field, level, 5);
    std::memcpy(bytes + Offset::Level, field, 6);
}

uint32_t LogHeaderRecord::computeChecksum() const {
    unsigned length = ChecksumLength;
    unsigned crc = 0xFFFFFFFFu;
    return ~cmpCRC32(bytes + ChecksumStart, &length, &crc);
}

void LogHeaderRecord::convertFrom60() {
    uint8_t old[Size60];
    std::memcpy(old, bytes, Size60);
    auto time60 = [&](uint32_t offset) {
        return uint64_t(le::getU32(old + offset)) * 10000000ull + SecondsTo1601;
    };
    clear();
    bytes[Offset::Tag] = old[Offset60::Tag];
    bytes[Offset::TagCopy] = old[Offset60::Tag];
    uint32_t length = le::getU32(old + Offset60::Length);
    le::putU32(bytes + Offset::Length, length);
    le::putU32(bytes + Offset::LengthCopy, length);
    setFlags(old[Offset60::Flags]);
    std::memcpy(bytes + Offset::Level, old + Offset60::Level, 6);
    setJournalNumber(le::getU32(old + Offset60::Number));
    setCreateTime(time60(Offset60::CreateTime));
    setUpdateTime(time60(Offset60::UpdateTime));
    setPrevNumber(le::getU32(old + Offset60::PrevNumber));
    setPrevCreateTime(time60(Offset60::PrevCreateTime));
    setNextNumber(le::getU32(old + Offset60::NextNumber));
    setNextCreateTime(time60(Offset60::NextCreateTime));
    le::putU16(bytes + Offset::UtcBias, le::getU16(old + Offset60::UtcBias));
    setBlockSize(le::getU32(old + Offset60::BlockSize));
    setEndOfFile(le::getU32(old + Offset60::EndOfFile));
    storeChecksum();
}

// ---- JournalFile -----------------------------------------------------------------

JournalFile::JournalFile(EngineContext* context, const char* lockName)
    : _context(context), _lock(lockName) {}

JournalFile::~JournalFile() {
    if (_dFile) {
        _log().infoLocal("JournalFile destructor:  closing file %s", getPathName());
        _closeFile();
    }
    // Physical buffers left behind by a caller: detach and free them.
    while (DirectBuffer* buffer = _physicalBuffers.getHeadPtr()) {
        _physicalBuffers.remove(buffer);
        delete buffer;
    }
}

const char* JournalFile::getPathName() const { return _pathName.c_string(); }

uint64_t JournalFile::getFileLength() {
    if (!_dFile) return 0;
    uint64_t length = _dFile->getFileLength();
    return length == ~uint64_t(0) ? 0 : length;
}

bool JournalFile::isOpen() const { return _dFile != nullptr && _dFile->isOpen(); }

DbMsgLog& JournalFile::_log() const { return contextLog(_context); }

int JournalFile::_openFile(const char* directory, const char* fileName, KOSFile::FileMode mode,
                           KOSFile::ShareMode share, unsigned flags) {
    KelpTextString path(directory ? directory : "");
    kosNormaliseDirectory(path);
    path += fileName;
    bool existed = kosFileAccess(path.c_string(), 0, false) == 0;

    if (!_dFile) {
        try {
            KOSDiagDirectFile::Callback callback =
                (_diagnostics && _context) ? _context->getDiagDirectFileCallback() : nullptr;
            if (callback)
                _dFile = new KOSDiagDirectFile(callback, int(_number));
            else
                _dFile = new KOSDirectFile();
        } catch (const std::bad_alloc&) {
            _dFile = nullptr;
        }
        if (!_dFile) return DB_ERR_NO_MEMORY;
    }
    int rc = _dFile->open(path.c_string(), mode, share, KOSFile::AccessNormal, flags);
    if (rc != 0) {
        delete _dFile;
        _dFile = nullptr;
        return rc;
    }
    _pathName = path;
    _sectorSize = _dFile->getSectorBytes();
    if (_sectorSize == 0) _sectorSize = 512;
    if (!existed) {
        // A new journal must keep its name after a crash.
        int synced = syncDirectoryOf(path.c_string());
        if (synced != 0) {
            _dFile->close();
            delete _dFile;
            _dFile = nullptr;
            return synced;
        }
    }
    return 0;
}

int JournalFile::_closeFile() {
    if (!_dFile) return 0;
    int rc = _dFile->isOpen() ? _dFile->close() : 0;
    delete _dFile;
    _dFile = nullptr;
    return rc;
}

int JournalFile::_readRange(DirectBuffer* buffer, uint64_t offset, uint32_t length,
                            const uint8_t*& data, uint32_t& available) {
    data = nullptr;
    available = 0;
    uint32_t sector = _sectorSize ? _sectorSize : 512;
    uint64_t start = roundDown(offset, sector);
    uint64_t end = roundUp(offset + length, sector);
    uint64_t fileLength = getFileLength();
    uint64_t fileEnd = roundUp(fileLength, sector);
    if (end > fileEnd) end = fileEnd;
    if (end <= offset) return DB_ERR_END_OF_FILE;
    uint32_t readLength = uint32_t(end - start);
    if (buffer->getLength() < readLength) {
        if (buffer->changeSize(readLength) != 0) return DB_ERR_NO_MEMORY;
    }
    buffer->setStartAddress(start);
    buffer->setEndAddress(0);
    int rc = buffer->startRead(start, readLength);
    if (rc != 0) return BaseFile::mapIOError(rc);
    buffer->waitForIo();
    rc = buffer->getIoResult();
    uint32_t moved = buffer->getIoLength();
    // A read that stops at the end of the file is a short read, not a failure.
    if (rc == KOS_FE_EOF && moved > 0) rc = 0;
    if (rc != 0) return BaseFile::mapIOError(rc);
    if (start + moved > fileLength) moved = uint32_t(fileLength - start);
    if (start + moved <= offset) return DB_ERR_END_OF_FILE;
    buffer->setEndAddress(start + moved - 1);
    data = static_cast<const uint8_t*>(buffer->getData()) + (offset - start);
    available = uint32_t(start + moved - offset);
    return 0;
}

int JournalFile::_readHeader() {
    if (!_dFile) return DB_ERR_NO_MEMORY;
    DirectBuffer* buffer = nullptr;
    try {
        buffer = new DirectBuffer();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    int rc = _dFile->attachBuffer(buffer);
    if (rc != 0) {
        delete buffer;
        return rc;
    }
    uint32_t sector = _sectorSize ? _sectorSize : 512;
    if (buffer->changeSize(sector) != 0) {
        rc = DB_ERR_NO_MEMORY;
    } else {
        rc = buffer->startRead(0, sector);
        if (rc == 0) {
            buffer->waitForIo();
            rc = buffer->getIoResult();
            if (rc == KOS_FE_EOF && buffer->getIoLength() >= LogHeaderRecord::Size) rc = 0;
        }
        if (rc == 0 && buffer->getIoLength() < LogHeaderRecord::Size) rc = KOS_FE_EOF;
        rc = BaseFile::mapIOError(rc);
        if (rc == 0) std::memcpy(_header.bytes, buffer->getData(), LogHeaderRecord::Size);
    }
    _dFile->detachBuffer(buffer);
    delete buffer;
    return rc;
}

int JournalFile::reloadHeader() {
    _lock.acquire();
    int rc = _readHeader();
    _lock.relinquish();
    return rc;
}

int JournalFile::_checkHeaderChecksum() {
    unsigned computed = 0;
    _checksumHeader(computed);
    unsigned stored = _header.getChecksum();
    if (computed == stored) return 0;
    _log().infoLocal("Transaction journal header error, header crc=%08x, calculated crc=%08x, "
                     "file %s",
                     stored, computed, getPathName());
    return DB_ERR_HEADER_CHECKSUM;
}

void JournalFile::formatHeader(DbMsgLog& log) const {
    const LogHeaderRecord& h = _header;
    char created[DateTextSize];
    char updated[DateTextSize];
    formatLocalTime(h.getCreateTime(), created);
    formatLocalTime(h.getUpdateTime(), updated);
    uint8_t flags = h.getFlags();
    const char* state = (flags & Crash) ? "Crash" : (flags & Discontinuity) ? "Discontinuity" : "";
    log.infoLocal("Level %s %s journal#%d created %s, last opened update %s",
                  h.getLevel().c_string(), state, int(h.getJournalNumber()), created, updated);

    int bias = h.getUtcBias();
    int magnitude = bias < 0 ? -bias : bias;
    log.infoLocal("flags = 0x%02x, blocksize = %d, last logical eof = %d, journal local time is "
                  "UTC %c(%02d%02d)",
                  flags, int(h.getBlockSize()), int(h.getEndOfFile()), bias < 0 ? '+' : '-',
                  magnitude / 60, magnitude % 60);
    if (flags & UtcBiasChanged) log.infoLocal("The local time bias from UTC changed within this journal");

    auto journalText = [](uint32_t number, uint64_t time, char* out, size_t size) {
        if (time == 0) {
            std::snprintf(out, size, " <not assigned>");
            return;
        }
        char when[DateTextSize];
        formatLocalTime(time, when);
        std::snprintf(out, size, "#%d timestamp %s", int(number), when);
    };
    char prior[80];
    char next[80];
    journalText(h.getPrevNumber(), h.getPrevCreateTime(), prior, sizeof prior);
    journalText(h.getNextNumber(), h.getNextCreateTime(), next, sizeof next);
    log.infoLocal("Prior journal%s, Next journal%s", prior, next);

    if (uint64_t ts = h.getDescriptionTs()) {
        DskTimeStamp stamp;
        kosKosToKelpTime(ts, &stamp);
        char text[DateTextSize];
        formatTimeStamp(stamp, text);
        log.infoLocal("Last Description file timestamp: %s", text);
    }
}

int JournalFile::allocatePhysicalBuffer(DirectBuffer*& buffer) {
    buffer = nullptr;
    _lock.acquire();
    DirectBuffer* made = nullptr;
    try {
        made = new DirectBuffer();
    } catch (const std::bad_alloc&) {
        made = nullptr;
    }
    int rc = 0;
    if (!made || !_dFile || made->changeSize(4 * (_sectorSize ? _sectorSize : 512)) != 0)
        rc = DB_ERR_NO_MEMORY;
    else
        rc = _dFile->attachBuffer(made);
    if (rc == 0) {
        _physicalBuffers.add(made);
        buffer = made;
    } else {
        delete made;
    }
    _lock.relinquish();
    return rc;
}

void JournalFile::deallocatePhysicalBuffer(DirectBuffer*& buffer) {
    if (!buffer) return;
    _lock.acquire();
    _physicalBuffers.remove(buffer);
    buffer->waitForIo();
    if (_dFile && buffer->getFile() == _dFile) _dFile->detachBuffer(buffer);
    _lock.relinquish();
    delete buffer;
    buffer = nullptr;
}

int JournalFile::readRandom(DirectBuffer* buffer, AuditRecord*& record, unsigned offset) {
    record = nullptr;
    _lock.acquire();
    uint32_t headerLength = getHeaderLength() ? getHeaderLength() : getHeaderSize();
    uint64_t fileLength = getFileLength();
    _lock.relinquish();
    if (offset < headerLength) return DB_ERR_BEYOND_END;
    if (offset > fileLength) return DB_ERR_END_OF_FILE;

    const bool withChecksum = hasRecordChecksums();
    const uint32_t journal = _number ? _number : _header.getJournalNumber();
    uint32_t wanted = 4 * (_sectorSize ? _sectorSize : 512);
    const uint8_t* data = nullptr;
    uint32_t available = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int rc = _readRange(buffer, offset, wanted, data, available);
        if (rc != 0) return rc;
        if (available >= 5 && isTrailer(data)) {
            if (available < AuditTrailerLength) return DB_ERR_NO_RECORD_AT_OFFSET;
            record = AuditRecord::at(const_cast<uint8_t*>(data));
            return 0;
        }
        if (available < 4 || !isRecordStart(data)) return DB_ERR_NO_RECORD_AT_OFFSET;
        if (available < AuditHeaderLength) break; // the header is cut by the file's end
        uint32_t extent = 0;
        if (checkRecordFrame(data, offset, fileLength, journal, withChecksum, extent) != 0)
            break;
        uint32_t needed = AuditRecord::at(data)->getLength() +
                          (withChecksum ? AuditChecksumLength : 0);
        if (available >= needed) {
            rc = verifyRecord(data, available, offset, journal, withChecksum);
            if (rc != 0) break;
            record = AuditRecord::at(const_cast<uint8_t*>(data));
            return 0;
        }
        wanted = needed;
    }
    // Damaged, cut short or out of bounds: the torn end of the stream, or
    // corruption when valid records follow it.
    return classifyDamagedRecord(buffer, offset, 0);
}

int JournalFile::classifyDamagedRecord(DirectBuffer* buffer, uint32_t offset,
                                       uint64_t afterSerial) {
    uint32_t found = 0;
    const int rc = findNextValidRecord(buffer, offset, afterSerial, found);
    return rc == 0 ? DB_ERR_HEADER_CHECKSUM : rc;
}

int JournalFile::findNextValidRecord(DirectBuffer* buffer, uint32_t offset, uint64_t afterSerial,
                                     uint32_t& at) {
    const uint32_t journal = _number ? _number : _header.getJournalNumber();
    const uint64_t fileLength = getFileLength();
    uint64_t pos = uint64_t(offset) + 1;
    while (pos + 4 <= fileLength) {
        uint32_t length = uint32_t(fileLength - pos < DamageScanChunk ? fileLength - pos
                                                                      : DamageScanChunk);
        const uint8_t* data = nullptr;
        uint32_t available = 0;
        int rc = _readRange(buffer, pos, length, data, available);
        if (rc != 0) return rc == DB_ERR_END_OF_FILE ? DB_ERR_PARTIAL_RECORD : rc;
        if (available > length) available = length;
        uint32_t found = 0;
        RecordSearch search =
            findValidRecord(data, available, uint32_t(pos), fileLength, journal, afterSerial, found);
        if (search == RecordSearch::Found) {
            at = found;
            return 0;
        }
        if (search == RecordSearch::Incomplete) {
            // Read the candidate whole and check it.
            rc = _readRange(buffer, found, AuditHeaderLength, data, available);
            if (rc == 0 && available >= AuditHeaderLength) {
                uint32_t extent = 0;
                if (checkRecordFrame(data, found, fileLength, journal, true, extent) == 0) {
                    uint32_t needed = AuditRecord::at(data)->getLength() + AuditChecksumLength;
                    rc = _readRange(buffer, found, needed, data, available);
                    if (rc == 0 && verifyRecord(data, available, found, journal, true) == 0 &&
                        AuditRecord::at(data)->getSerialNumber() > afterSerial) {
                        at = found;
                        return 0;
                    }
                }
            }
            pos = uint64_t(found) + 1;
            continue;
        }
        if (available <= 3) break;
        pos += available - 3; // a sync word may straddle the chunk's end
    }
    return DB_ERR_PARTIAL_RECORD;
}

int JournalFile::syncDirectoryOf(const char* path) { return kosSyncDirectory(path); }

int JournalFile::renameJournalFile(const char* from, const char* to) {
    int rc = kosFileRename(from, to);
    if (rc != 0) return rc;
    rc = kosSyncDirectory(to);
    if (rc != 0) return rc;
    return kosSyncDirectory(from);
}

int JournalFile::deleteJournalFile(const char* path) {
    int rc = kosFileDelete(path);
    if (rc != 0) return rc;
    return kosSyncDirectory(path);
}

} // namespace zev
