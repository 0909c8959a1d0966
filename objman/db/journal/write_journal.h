// WriteJournal: appends records to the current journal file and makes them
// durable (group commit), switches to a prepared next journal.
//
// Buffers. A ring of sector-aligned DirectBuffers (pool order) is written
// asynchronously; a record goes into the current buffer, or spans into the
// next one. Each record occupies its length plus the 4-byte checksum word
// (journal_records.h) that the writer computes once the formatter has
// filled the record; after every record at least 136 bytes stay free in the
// current buffer, or the buffer is written and the next one begun, so the
// trailer and a switch record always fit.
//
// Durability. `_lastCommittedLSN` is the last byte known to be on stable
// storage, never more: with write-through (O_DSYNC) a completed write is
// durable; with write-through suppressed the writer calls fdatasync before
// it raises the position. `sync` returns 0 only when every byte through the
// given LSN is durable, whatever the group commit time (0 "critical only"
// makes non-critical syncs durable too). A failed write or fdatasync is
// returned and never retried; the caller (the Auditor) ends the process.
// Record-stream writes land in file order (each starts after the previous
// one completed), so a crash leaves a prefix of the stream.
//
// Locking. The lock "WriteJournal Lock" guards every member, the ring and
// the file. A record that fits is formatted after the lock is released with
// its buffer pinned; every write of a buffer first waits until it is
// unpinned. A sync writes the current buffer's unwritten sectors from a
// copy and waits for that write without the lock: records that stay in the
// current buffer are placed meanwhile; a record that would close or span the
// buffer waits for it, so the ring is unchanged and the same sectors are
// never in flight twice.
// The formatter and the three process-wide callbacks must not call the
// writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "event.h"
#include "journal/journal_file.h"
#include "kos_direct_file.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class EngineContext;

// Block information handed to the synchronised service's write callback.
struct SDSBlockControl {
    bool valid = false;
    uint64_t maxTranId = 0;
    uint64_t timeStamp = 0;
};

// One part of a record as the writer places it: the formatter writes
// `available` bytes at `position`. The first part holds the record's header
// and gets what the writer assigned the record (serial number, timestamp,
// its LSN and the next). A record that spans two buffers has two parts.
struct JournalRecordPart {
    uint8_t* position = nullptr;
    uint32_t available = 0;
    bool first = false;
    uint64_t serialNumber = 0;
    uint64_t timestamp = 0;
    KomLSN* thisLSN = nullptr;
    KomLSN* nextLSN = nullptr;
};

// How far a formatter got: starts at 0 for every record and is the same
// object in both parts of a spanning record.
struct JournalFillProgress {
    uint32_t first = 0;
    uint32_t second = 0;
};

struct JournalDataRecord;
// Fills one part of a record of the data form.
using JournalDataFormatter = void (*)(const JournalRecordPart& part, const JournalDataRecord& record,
                                      JournalFillProgress& progress);
// Fills a control record (and the switch record): never split.
using JournalControlFormatter = void (*)(const JournalRecordPart& part, uint32_t recordLength,
                                         void* context);

// A record of the data form: its length, the formatter that fills it and
// what the formatter is given (the caller's context, two data pieces and
// values it passes through).
struct JournalDataRecord {
    JournalDataFormatter formatter = nullptr;
    uint32_t length = 0;
    void* context = nullptr;
    const void* data1 = nullptr;
    uint32_t length1 = 0;
    const void* data2 = nullptr;
    uint32_t length2 = 0;
    KomLSN* furtherLSN = nullptr;
    void* furtherArgs = nullptr;
};

// A control record: its formatter and context, the block control merged
// with it (may be null), and whether the record is synced through its last
// byte after it is written (critical: without the group-commit wait).
struct JournalControlRecord {
    JournalControlFormatter formatter = nullptr;
    uint32_t length = 0;
    void* context = nullptr;
    const SDSBlockControl* block = nullptr;
    bool syncAfter = false;
    bool critical = false;
};

using JournalWriteCallback = void (*)(uint32_t journalNumber, uint32_t fileOffset, const void* data,
                                      uint32_t length, const SDSBlockControl* blockControl);
using JournalStartCallback = void (*)(uint32_t journalNumber, uint32_t initialSize,
                                      uint32_t blockSize);
using JournalEndCallback = void (*)(uint32_t journalNumber);

class KOS_EXPORT WriteJournal : public JournalFile {
public:
    // open mode bits.
    enum OpenMode : unsigned {
        OpenExisting = 0x000, // the file must exist (may prompt without 0x100)
        OpenCreate = 0x200,   // create when absent
        OpenReplace = 0x100,  // with 0x200: replace an existing file; no prompts
        OpenBuffered = 0x4000 // not unbuffered
    };
    static constexpr uint32_t MinFreeAfterRecord = 136;

    explicit WriteJournal(EngineContext* context);
    ~WriteJournal() override;

    void setInitialSize(unsigned size) { _initialSize = size; }
    void setBuffersLimit(unsigned limit) { _buffersLimit = limit; }
    void setTruncatedEof(unsigned eof) { _truncatedEof = eof; }
    void setGroupCommitTime(int milliseconds) { _groupCommitTime = milliseconds; }
    void setSyncWaits(bool on) { _syncWaits = on; }
    void setSuppressFFWriteThrough(bool on) { _suppressFFWriteThrough = on; }
    void setPristine() { _pristine = true; }
    void setPrototype() { _prototype = true; }
    void setDescriptionTs(uint64_t ts) { _descriptionTs = ts; }
    void setPrevNumber(unsigned n) { _header.setPrevNumber(n); }
    void setPrevCreateTime(uint64_t t) { _header.setPrevCreateTime(t); }
    void setNextNumber(unsigned n) { _header.setNextNumber(n); }
    void setNextCreateTime(uint64_t t) { _header.setNextCreateTime(t); }
    void setTimestamps(uint64_t t) {
        _header.setCreateTime(t);
        _header.setUpdateTime(t);
    }
    void setFileFlag(JournalFlags flag) { _header.setFlag(flag); }
    void resetFileFlag(JournalFlags flag) { _header.resetFlag(flag); }
    void setLoggingVars(uint64_t serialNumber, const uint64_t& timestamp);
    void setNumber(unsigned number) override;

    KomLSN getNextAddress() const;
    // The greater of the current LSN and (number, 128).
    KomLSN getCurrentAddress() const;
    // The durable position: every byte through it is on stable storage.
    KomLSN getLastCommittedAddress() const;
    // Open from a successful open until close; a switch keeps it open (its
    // file changes under the lock). Readable without the lock, unlike isOpen.
    bool isWriterOpen() const { return _writerOpen.load(std::memory_order_acquire); }
    // The header's last logical end of file, readable without the lock.
    uint32_t getLogicalEnd() const { return _logicalEnd.load(std::memory_order_acquire); }
    // Readable without the lock (a checkpoint records it).
    uint64_t getAuditSerialNumber() const {
        return _auditSerialNumber.load(std::memory_order_acquire);
    }
    uint64_t getAuditTimeStamp() const { return _auditTimeStamp; }
    explicit operator int() const { return int(_number); }
    int getGroupCommitTime() const { return _groupCommitTime; }
    bool isPrototype() const { return _prototype; }

    // Statistics.
    uint32_t getPhysicalWrites() const { return _physicalWrites; }
    uint32_t getLogicalWrites() const { return _logicalWrites; }
    uint32_t getForcedWrites() const { return _forcedWrites; }
    uint32_t getSyncCount() const { return uint32_t(_syncs.load()); }
    // fdatasync calls made by the writer (write-through suppressed).
    uint32_t getDataSyncs() const { return _dataSyncs.load(); }
    unsigned getBufferCount() const { return _writeBuffers.getCount(); }

    static void registerWriteCallback(JournalWriteCallback callback);
    static void registerStartCallback(JournalStartCallback callback);
    static void registerEndCallback(JournalEndCallback callback);
    static void unregisterWriteCallback();
    static void unregisterStartCallback();
    static void unregisterEndCallback();

    // Each returns 0 or a database error number.
    int open(const char* directory, const char* fileName, unsigned mode) override;
    int initialise() override;
    int close() override;

    // Data form: places one record and lets its formatter fill it;
    // timestamp and thisLSN receive what the writer assigned it.
    int write(const JournalDataRecord& record, uint64_t& timestamp, KomLSN* thisLSN);
    // Control form: optionally merges block control and syncs the record
    // (through its last byte) after writing it.
    int write(const JournalControlRecord& record, uint64_t& timestamp, KomLSN* thisLSN);
    // Ends this journal with the switch record and continues in newJournal
    // (a prototype, opened and initialised). newJournal keeps no file.
    int writeAndSwitch(JournalControlFormatter formatter, void* context, uint32_t recordLength,
                       void* unused, KomLSN* thisLSN, WriteJournal* newJournal, bool truncate);
    // Returns when every byte through *lsn is durable (group commit).
    int sync(const KomLSN* lsn, bool critical);
    int syncBlock(const KomLSN* lsn, KomLSN& committed);
    int flush();
    int flushHeader();
    int flushTrailer();
    int updateTimestamp();
    int setEndOfFile(unsigned endOfFile, unsigned lastRecordOffset);
    int writeBlock(unsigned fileOffset, const void* data, unsigned length);
    int truncate();

private:
    void _initVars();
    void _cleanUpBuffers();
    // Waits for every buffer's I/O; the first failure, mapped.
    int _waitOnIos();
    int _fetchHeader();
    int _primeWriteBuffer();
    // The next buffer of the ring (grown on demand); null only without memory.
    DirectBuffer* _getNextWriteBuffer();
    int _writeTrailer();
    // Puts the trailer behind the last record, the fill after it and the
    // durable mark (journal_records.h) into the current buffer; returns the
    // bytes to write from _writeStart.
    uint32_t _putTrailerAndMark(uint8_t* data);
    // The trailer, then the unwritten sectors copied to _syncBuffer and
    // written from there (so records can be placed during the write).
    int _writeTrailerForSync();
    void _freeSyncBuffer();
    // Record-stream writes land in file order: each starts after the
    // previous one completed, so a crash leaves a prefix of the stream.
    int _awaitPreviousWrite();
    int _initiateWrite(uint64_t bufferAddress, unsigned offsetInBuffer, unsigned length);
    int _db6nInitialise();
    // Makes the ring's buffers durable through their completed writes and
    // raises the durable position to target (fdatasync first when
    // write-through is suppressed). The lock is held.
    int _commitThrough(uint32_t target);
    // Waits for every buffer's write (and fdatasync when write-through is
    // suppressed); the first failure, mapped. Run by the sync in charge.
    int _waitRingDurable();
    // Waits (dropping the lock, held once) until no sync is in charge.
    void _awaitSyncWrite();
    // Closes the current buffer (fills to its end, writes it) and makes the
    // next current at the given file address.
    int _advanceBuffer(DirectBuffer* next, uint32_t nextAddress);
    void _waitUnpinned(DirectBuffer* buffer);
    void _placeTimestampAndSerial(uint64_t& timestamp, uint64_t& serial);
    void _mergeBlockControl(const SDSBlockControl* block);
    // Copies the 4 checksum bytes to the record's extent end, across the
    // buffer boundary when needed.
    static void _putChecksum(uint8_t* first, uint32_t firstRoom, uint8_t* second, uint32_t word);
    void _noteCommitted(uint32_t offset);
    void _publishEnd() { _logicalEnd.store(_header.getEndOfFile(), std::memory_order_release); }
    template <class Fill>
    int _place(uint32_t length, uint64_t& timestamp, KomLSN* thisLSN, const SDSBlockControl* block,
               Fill&& fill);

    uint32_t _initialSize = 0;
    BufferPool _writeBuffers;
    DirectBuffer* _pWriteBuff = nullptr;
    // The copy a sync writes from; attached to the file, not in the ring.
    DirectBuffer* _syncBuffer = nullptr;
    // The buffer of the last record-stream write started.
    DirectBuffer* _lastStreamWrite = nullptr;
    uint32_t _writeBuffAddress = 0;
    uint32_t _writeBuffLength = 0;
    uint32_t _writeBuffOffset = 0;
    KomLSN _lastCommittedLSN;
    KomLSN _currentLSN;
    KomLSN _nextLSN;
    uint32_t _lastRecordOffset = 0;
    uint32_t _writeStart = 0;
    int _groupCommitTime = 0;
    bool _syncWaits = false;
    uint32_t _ioWaits1 = 0, _ioWaits2 = 0, _ioWaits3 = 0;
    uint32_t _physicalWrites = 0;
    uint32_t _logicalWrites = 0;
    uint32_t _totalWait1 = 0, _totalWait2 = 0, _totalWait3 = 0;
    uint32_t _maxWait1 = 0, _maxWait2 = 0, _maxWait3 = 0;
    uint32_t _buffersLimit = 0;
    uint32_t _forcedWrites = 0;
    uint32_t _currentSyncs = 0;
    uint32_t _pastSyncs = 0;
    std::atomic<int32_t> _syncs{0};
    std::atomic<uint32_t> _dataSyncs{0};
    // Written under the lock.
    std::atomic<uint64_t> _auditSerialNumber{0};
    uint64_t _auditTimeStamp = 0;
    bool _pristine = false;
    bool _prototype = false;
    uint32_t _truncatedEof = 0;
    bool _suppressFFWriteThrough = false;
    uint64_t _descriptionTs = 0;
    SDSBlockControl _blockControl;

    // The durable position for the lock-free test of sync (number << 32 | offset).
    std::atomic<uint64_t> _committedMirror{0};
    std::atomic<uint32_t> _logicalEnd{0};
    std::atomic<bool> _writerOpen{false};
    // A thread has taken charge of making the current data durable.
    bool _syncInProgress = false;
    // Opened when a sync in charge ends; syncs waiting for it re-check.
    Event _syncDone{true};
    // The sync in charge waits for its write without the lock; records are
    // not placed meanwhile. _syncWriteDone opens when it ends.
    bool _syncWriteInFlight = false;
    Event _syncWriteDone{true};
    // Opened when a buffer is closed (its write started): ends a group commit wait early.
    Event _bufferClosed{true};

    static JournalWriteCallback _writeCallback;
    static JournalStartCallback _startJournalCallback;
    static JournalEndCallback _endJournalCallback;
};

} // namespace zev
