// Journal files: the 128-byte header (LogHeaderRecord) and JournalFile, the
// common base of the journal writer (WriteJournal) and reader (ReadJournal).
//
// Journal n is the file "db%.10lu.log" in the journal directory (names:
// formatJournalFileName, db_names.h); the spare journal that a switch takes
// over is ".empty.jnl$". A journal file is the header at offsets 0 to 127,
// the record stream from offset 128 (records: journal_records.h, each
// followed by its checksum word), the 9-byte trailer after the last record
// and fill bytes 0xEF to the end of the trailer's sector. It is written
// and read in whole sectors only.
//
// Header (little-endian, packed):
//   0x00 u8 tag 0x20              0x30 u32 next journal number
//   0x01 u32 header length 128    0x34 u64 next journal create time
//   0x05 u8 flags (JournalFlags)  0x3C i16 UTC bias (minutes; UTC = local + bias)
//   0x06 u32 CRC-32 of 0x0A-0x7F  0x3E u32 block size
//   0x0A char[6] level "06100"    0x42 u32 last logical end of file
//   0x10 u32 journal number       0x46 u64 description timestamp
//   0x14 u64 create time          0x4E 45 reserved bytes (zero)
//   0x1C u64 update time          0x7B u8 tag copy 0x20
//   0x24 u32 prior journal number 0x7C u32 header length copy 128
//   0x28 u64 prior create time
// Times are OS times (100-ns units since 1601, UTC).
//
// Directory durability: creating, renaming and deleting a journal file is
// followed by an fsync of its directory (syncDirectoryOf, renameJournalFile,
// deleteJournalFile; _openFile syncs after it created a file), so a journal
// that a caller was told exists survives a crash under its name.
//
// Locking: _lock (a re-entrant ThreadMutex) guards the file object, the
// physical buffer pool and the header sector I/O. Queries take no lock.
// readRandom holds it only for its bounds check, so threads with their own
// physical buffers read concurrently with the writer.
#pragma once

#include <cstdint>

#include "journal/journal_records.h"
#include "kelp_string.h"
#include "kom_log.h"
#include "komdb_heap.h"
#include "kos_direct_file.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class EngineContext;
class DbMsgLog;

constexpr const char* SpareJournalFileName = ".empty.jnl$";

// The 128-byte journal header, held as its stored bytes.
class KOS_EXPORT LogHeaderRecord {
public:
    static constexpr uint32_t Size = 128;
    static constexpr uint8_t Tag = 0x20;
    static constexpr const char* CurrentLevel = "06100";
    static constexpr const char* Level60 = "06.00";
    // The checksum covers bytes ChecksumStart to the end.
    static constexpr uint32_t ChecksumStart = 0x0A;
    static constexpr uint32_t ChecksumLength = Size - ChecksumStart; // 118
    // A 6.0-format header is read as its first 83 bytes.
    static constexpr uint32_t Size60 = 83;

    struct Offset {
        static constexpr uint32_t Tag = 0x00, Length = 0x01, Flags = 0x05, Checksum = 0x06,
                                  Level = 0x0A, Number = 0x10, CreateTime = 0x14,
                                  UpdateTime = 0x1C, PrevNumber = 0x24, PrevCreateTime = 0x28,
                                  NextNumber = 0x30, NextCreateTime = 0x34, UtcBias = 0x3C,
                                  BlockSize = 0x3E, EndOfFile = 0x42, DescriptionTs = 0x46,
                                  Reserved = 0x4E, TagCopy = 0x7B, LengthCopy = 0x7C;
    };
    static_assert(Offset::Reserved + 45 == Offset::TagCopy);
    static_assert(Offset::LengthCopy + 4 == Size);

    // 6.0 format: times are u32 seconds since 1970.
    struct Offset60 {
        static constexpr uint32_t Tag = 0x00, Length = 0x01, Flags = 0x05, Level = 0x0A,
                                  Number = 0x10, CreateTime = 0x14, UpdateTime = 0x18,
                                  PrevNumber = 0x1C, PrevCreateTime = 0x20, NextNumber = 0x24,
                                  NextCreateTime = 0x28, UtcBias = 0x2C, BlockSize = 0x2E,
                                  EndOfFile = 0x32;
    };
    static_assert(Offset60::EndOfFile + 4 <= Size60);

    uint8_t bytes[Size] = {};

    void clear();
    // A new header: tags and lengths at both ends, level "06100", flags
    // Crash only, last logical end of file 128, both times `now`.
    void formatNew(uint32_t journalNumber, uint32_t blockSize, uint64_t now, int utcBias,
                   uint64_t descriptionTs);

    uint8_t getTag() const { return bytes[Offset::Tag]; }
    uint32_t getHeaderLength() const { return le::getU32(bytes + Offset::Length); }
    uint8_t getFlags() const { return bytes[Offset::Flags]; }
    uint32_t getChecksum() const { return le::getU32(bytes + Offset::Checksum); }
    // The level text, at most five characters (the field's sixth byte is
    // the terminator, not trusted).
    KelpTextString getLevel() const;
    bool hasLevel(const char* level) const;
    uint32_t getJournalNumber() const { return le::getU32(bytes + Offset::Number); }
    uint64_t getCreateTime() const { return le::getU64(bytes + Offset::CreateTime); }
    uint64_t getUpdateTime() const { return le::getU64(bytes + Offset::UpdateTime); }
    uint32_t getPrevNumber() const { return le::getU32(bytes + Offset::PrevNumber); }
    uint64_t getPrevCreateTime() const { return le::getU64(bytes + Offset::PrevCreateTime); }
    uint32_t getNextNumber() const { return le::getU32(bytes + Offset::NextNumber); }
    uint64_t getNextCreateTime() const { return le::getU64(bytes + Offset::NextCreateTime); }
    int getUtcBias() const { return int16_t(le::getU16(bytes + Offset::UtcBias)); }
    uint32_t getBlockSize() const { return le::getU32(bytes + Offset::BlockSize); }
    uint32_t getEndOfFile() const { return le::getU32(bytes + Offset::EndOfFile); }
    uint64_t getDescriptionTs() const { return le::getU64(bytes + Offset::DescriptionTs); }

    void setFlags(uint8_t flags) { bytes[Offset::Flags] = flags; }
    void setFlag(uint8_t bits) { bytes[Offset::Flags] |= bits; }
    void resetFlag(uint8_t bits) { bytes[Offset::Flags] &= uint8_t(~bits); }
    void setLevel(const char* level);
    void setJournalNumber(uint32_t n) { le::putU32(bytes + Offset::Number, n); }
    void setCreateTime(uint64_t t) { le::putU64(bytes + Offset::CreateTime, t); }
    void setUpdateTime(uint64_t t) { le::putU64(bytes + Offset::UpdateTime, t); }
    void setPrevNumber(uint32_t n) { le::putU32(bytes + Offset::PrevNumber, n); }
    void setPrevCreateTime(uint64_t t) { le::putU64(bytes + Offset::PrevCreateTime, t); }
    void setNextNumber(uint32_t n) { le::putU32(bytes + Offset::NextNumber, n); }
    void setNextCreateTime(uint64_t t) { le::putU64(bytes + Offset::NextCreateTime, t); }
    void setUtcBias(int bias) { le::putU16(bytes + Offset::UtcBias, uint16_t(int16_t(bias))); }
    void setBlockSize(uint32_t size) { le::putU32(bytes + Offset::BlockSize, size); }
    void setEndOfFile(uint32_t eof) { le::putU32(bytes + Offset::EndOfFile, eof); }
    void setDescriptionTs(uint64_t t) { le::putU64(bytes + Offset::DescriptionTs, t); }

    // CRC-32 of bytes 0x0A to 0x7F.
    uint32_t computeChecksum() const;
    void storeChecksum() { le::putU32(bytes + Offset::Checksum, computeChecksum()); }
    bool checksumMatches() const { return computeChecksum() == getChecksum(); }
    // Rebuilds the header from the 6.0 format held in its first 83 bytes.
    void convertFrom60();
};
static_assert(sizeof(LogHeaderRecord) == LogHeaderRecord::Size);

class KOS_EXPORT JournalFile {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    // The header's flags byte.
    enum JournalFlags : uint8_t {
        Crash = 0x01,          // set while a writer has the journal open
        UtcBiasChanged = 0x02, // the local time's bias changed within the journal
        Discontinuity = 0x10,  // begun after a discontinuity
        Switched = 0x20,       // the writer switched from this journal to the next
    };

    // context may be null (tools reading a journal on their own). The lock
    // gets the given name.
    JournalFile(EngineContext* context, const char* lockName);
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Virtual operations, in the order of their slots.
    virtual const char* getPathName() const;
    virtual uint64_t getFileLength();
    // Closes and frees a file object still present ("JournalFile destructor:
    // closing file %s" at info level).
    virtual ~JournalFile();
    virtual int open(const char* directory, const char* fileName, unsigned mode) = 0;
    virtual int initialise() = 0;
    virtual int close() = 0;
    virtual void setNumber(unsigned number) { _number = number; }

    // Options, stored for the next open.
    void setStatistics(bool on) { _statistics = on; }
    void setDiagnostics(bool on) { _diagnostics = on; }
    void setInitialiseOnOpen(bool on) { _initialiseOnOpen = on; }
    void setBlockSize(unsigned size) { _blockSize = size; }
    void setBuffers(unsigned count) { _buffers = count; }

    // Queries of the in-memory header and the file object; no lock.
    bool isOpen() const;
    static constexpr uint32_t getHeaderSize() { return LogHeaderRecord::Size; }
    uint32_t getHeaderLength() const { return _header.getHeaderLength(); }
    uint32_t getEndOfFile() const { return _header.getEndOfFile(); }
    uint32_t getNumber() const { return _number; }
    uint64_t getCreateTime() const { return _header.getCreateTime(); }
    uint64_t getUpdateTime() const { return _header.getUpdateTime(); }
    uint32_t getPrevNumber() const { return _header.getPrevNumber(); }
    uint64_t getPrevCreateTime() const { return _header.getPrevCreateTime(); }
    uint32_t getNextNumber() const { return _header.getNextNumber(); }
    uint64_t getNextCreateTime() const { return _header.getNextCreateTime(); }
    int getUTCBias() const { return _header.getUtcBias(); }
    uint64_t getDescriptionTs() const { return _header.getDescriptionTs(); }
    uint8_t getFileFlags() const { return _header.getFlags(); }
    LogHeaderRecord* getHeader() { return &_header; }
    const LogHeaderRecord* getHeader() const { return &_header; }
    // The low 32 bits of the file length.
    uint32_t getFileSize() { return uint32_t(getFileLength()); }
    KOSDirectFile* getDfile() const { return _dFile; }
    uint32_t getSectorSize() const { return _sectorSize; }
    // Records carry checksum words (every format but 6.0).
    bool hasRecordChecksums() const { return !_header.hasLevel(LogHeaderRecord::Level60); }
    EngineContext* getContext() const { return _context; }

    void takeLock() { _lock.acquire(); }
    void dropLock() { _lock.relinquish(); }

    // Reads the header from the file again.
    int reloadHeader();
    // A description of the in-memory header, line by line, at info level.
    void formatHeader(DbMsgLog& log) const;

    // A direct buffer of four sectors attached to the file and listed in the
    // physical pool. 0; 3018 when none can be made or sized; or the attach
    // error (the output is then null).
    int allocatePhysicalBuffer(DirectBuffer*& buffer);
    void deallocatePhysicalBuffer(DirectBuffer*& buffer);

    // Reads the record or trailer at a file offset into a physical buffer;
    // record points into the buffer until its next use. A record is
    // returned only after checkRecordFrame (before the second read is
    // sized) and verifyRecord passed. Errors: 3106 offset inside the
    // header; 3060 beyond the file; 3130 neither record nor trailer there;
    // for a record whose frame or checksum fails, or that the file's end
    // cuts short, 3135 when nothing valid follows it (the torn end of the
    // stream) and 3098 when a valid record follows it; 3018 and mapped I/O
    // errors.
    int readRandom(DirectBuffer* buffer, AuditRecord*& record, unsigned offset);

    // What a failed record at offset is: 3098 when a valid record of this
    // journal with a serial number above afterSerial lies anywhere after it
    // in the file, else 3135 (the torn end of the stream). Reads with the
    // given physical buffer.
    int classifyDamagedRecord(DirectBuffer* buffer, uint32_t offset, uint64_t afterSerial);
    // The first valid record of this journal with a serial number above
    // afterSerial after offset: 0 with its offset in found, 3135 when there
    // is none, or a read error.
    int findNextValidRecord(DirectBuffer* buffer, uint32_t offset, uint64_t afterSerial,
                            uint32_t& found);

    // Durable directory changes: each returns 0 or a file error number.
    // fsync of the directory that holds path (a file or directory path).
    static int syncDirectoryOf(const char* path);
    // kosFileRename, then sync of both directories.
    static int renameJournalFile(const char* from, const char* to);
    // kosFileDelete, then sync of the directory.
    static int deleteJournalFile(const char* path);

protected:
    // Makes the file object (a diagnostic file reporting through the
    // database's callback when _diagnostics is set) and opens directory +
    // name, syncing the directory when the open created the file. 3018
    // without memory; the file object is freed again on failure and the
    // file layer's error is returned unmapped.
    int _openFile(const char* directory, const char* fileName, KOSFile::FileMode mode,
                  KOSFile::ShareMode share, unsigned flags);
    // Closes and frees the file object; the close's result.
    int _closeFile();
    // Reads the first sector and copies its first 128 bytes into _header
    // (3018; the attach error; mapped I/O errors, 3060 for an empty file).
    // The caller holds the lock.
    int _readHeader();
    void _checksumHeader(unsigned& crc) const { crc = _header.computeChecksum(); }
    // 0, or 3098 after the "Transaction journal header error" line.
    int _checkHeaderChecksum();
    void _convertHeader() { _header.convertFrom60(); }
    // The log of the journal's messages: the context's, else the engine log.
    DbMsgLog& _log() const;
    // Reads [offset, offset + length) rounded out to sectors (clipped at the
    // file's end) into buffer, growing it when needed; data points at offset.
    int _readRange(DirectBuffer* buffer, uint64_t offset, uint32_t length,
                   const uint8_t*& data, uint32_t& available);

    EngineContext* _context;
    KOSDirectFile* _dFile = nullptr;
    mutable ThreadMutex__ _lock;
    BufferPool _physicalBuffers;
    bool _initialiseOnOpen = true;
    bool _diagnostics = false;
    bool _statistics = false;
    uint32_t _sectorSize = 0;
    uint32_t _number = 0;
    uint32_t _blockSize = 0;
    uint32_t _buffers = 0;
    LogHeaderRecord _header;
    KelpTextString _pathName;
};

} // namespace zev
