// The journal writer: record placement, group commit, the journal switch.
#include "journal/write_journal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_date.h"
#include "kos_services.h"

#define KELP_MODULE "komdb"

namespace zev {

namespace {

void emptyWrite(uint32_t, uint32_t, const void*, uint32_t, const SDSBlockControl*) {}
void emptyStart(uint32_t, uint32_t, uint32_t) {}
void emptyEnd(uint32_t) {}

uint32_t roundUp(uint32_t value, uint32_t unit) {
    return (value + unit - 1) / unit * unit;
}
uint32_t roundDown(uint32_t value, uint32_t unit) {
    return value / unit * unit;
}

// A buffer object, or null without memory.
DirectBuffer* newBuffer() {
    try {
        return new DirectBuffer();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint64_t packLSN(const KomLSN& lsn) {
    return (uint64_t(lsn.number) << 32) | lsn.offset;
}

// RAII for the journal lock where every path releases it.
class Hold {
public:
    explicit Hold(JournalFile& journal) : _journal(journal) { _journal.takeLock(); }
    ~Hold() {
        if (_held) _journal.dropLock();
    }
    void release() {
        if (_held) _journal.dropLock();
        _held = false;
    }
    void take() {
        if (!_held) _journal.takeLock();
        _held = true;
    }

private:
    JournalFile& _journal;
    bool _held = true;
};

} // namespace

JournalWriteCallback WriteJournal::_writeCallback = emptyWrite;
JournalStartCallback WriteJournal::_startJournalCallback = emptyStart;
JournalEndCallback WriteJournal::_endJournalCallback = emptyEnd;

void WriteJournal::registerWriteCallback(JournalWriteCallback callback) {
    _writeCallback = callback ? callback : emptyWrite;
}
void WriteJournal::registerStartCallback(JournalStartCallback callback) {
    _startJournalCallback = callback ? callback : emptyStart;
}
void WriteJournal::registerEndCallback(JournalEndCallback callback) {
    _endJournalCallback = callback ? callback : emptyEnd;
}
void WriteJournal::unregisterWriteCallback() {
    _writeCallback = emptyWrite;
}
void WriteJournal::unregisterStartCallback() {
    _startJournalCallback = emptyStart;
}
void WriteJournal::unregisterEndCallback() {
    _endJournalCallback = emptyEnd;
}

WriteJournal::WriteJournal(EngineContext* context) : JournalFile(context, "WriteJournal Lock") {
    _initVars();
}

WriteJournal::~WriteJournal() {
    if (_prototype) {
        // The file went to the writer that switched to this journal.
        _dFile = nullptr;
        return;
    }
    for (DirectBuffer* b = _writeBuffers.getHeadPtr(); b; b = b->getNext())
        b->waitForIo();
    if (_dFile) {
        close();
    } else {
        _cleanUpBuffers();
    }
}

void WriteJournal::_initVars() {
    _initialSize = 0;
    _pWriteBuff = nullptr;
    _lastCommittedLSN = KomLSN();
    _currentLSN = KomLSN();
    _nextLSN = KomLSN();
    _committedMirror.store(0);
    _lastRecordOffset = 0;
    _writeStart = 0;
    _writeBuffAddress = _writeBuffLength = _writeBuffOffset = 0;
    _blockSize = 0;
    _buffers = 0;
    _buffersLimit = 0;
    _groupCommitTime = 0;
    _ioWaits1 = _ioWaits2 = _ioWaits3 = 0;
    _physicalWrites = _logicalWrites = 0;
    _totalWait1 = _totalWait2 = _totalWait3 = 0;
    _maxWait1 = _maxWait2 = _maxWait3 = 0;
    _forcedWrites = _currentSyncs = _pastSyncs = 0;
    _syncs.store(0);
    _dataSyncs.store(0);
    _syncWaits = false;
    _pristine = false;
    _prototype = false;
    _suppressFFWriteThrough = false;
    _auditSerialNumber.store(0, std::memory_order_release);
    _auditTimeStamp = 0;
    _descriptionTs = 0;
    _syncInProgress = false;
    _logicalEnd.store(0, std::memory_order_release);
}

void WriteJournal::_cleanUpBuffers() {
    _freeSyncBuffer();
    _lastStreamWrite = nullptr;
    while (DirectBuffer* b = _writeBuffers.getHeadPtr()) {
        _writeBuffers.remove(b);
        b->waitForIo();
        if (b->getFile()) b->getFile()->detachBuffer(b);
        delete b;
    }
    _pWriteBuff = nullptr;
}

void WriteJournal::setLoggingVars(uint64_t serialNumber, const uint64_t& timestamp) {
    _auditSerialNumber.store(serialNumber, std::memory_order_release);
    _auditTimeStamp = timestamp;
}

void WriteJournal::setNumber(unsigned number) {
    _number = number;
    _lastCommittedLSN.number = number;
    _currentLSN.number = number;
    _nextLSN.number = number;
    _committedMirror.store(packLSN(_lastCommittedLSN));
}

KomLSN WriteJournal::getNextAddress() const {
    Hold hold(const_cast<WriteJournal&>(*this));
    return _nextLSN;
}

KomLSN WriteJournal::getCurrentAddress() const {
    Hold hold(const_cast<WriteJournal&>(*this));
    KomLSN first(_number, getHeaderSize());
    return _currentLSN < first ? first : _currentLSN;
}

KomLSN WriteJournal::getLastCommittedAddress() const {
    uint64_t packed = _committedMirror.load(std::memory_order_acquire);
    return KomLSN(uint32_t(packed >> 32), uint32_t(packed));
}

void WriteJournal::_noteCommitted(uint32_t offset) {
    if (offset > _lastCommittedLSN.offset) _lastCommittedLSN.offset = offset;
    _lastCommittedLSN.number = _number;
    _committedMirror.store(packLSN(_lastCommittedLSN), std::memory_order_release);
}

void WriteJournal::_waitUnpinned(DirectBuffer* buffer) {
    while (buffer->isPinned())
        kosSleep(1);
}

// ---------------------------------------------------------------------------
// Opening and initialising

int WriteJournal::open(const char* directory, const char* fileName, unsigned mode) {
    Hold hold(*this);
    unsigned flags = 0;
    if (mode & OpenCreate) flags |= KOSFile::OpenAlways;
    if ((mode & OpenCreate) && (mode & OpenReplace))
        flags |= KOSFile::OpenCreate | KOSFile::OpenReplace;
    if (!(mode & OpenReplace)) flags |= KOSFile::OpenInteractive;
    if (!(mode & OpenBuffered)) flags |= KOSFile::OpenUnbuffered;
    if (!_suppressFFWriteThrough) flags |= KOSFile::OpenWriteThrough;

    int rc = _openFile(directory, fileName, KOSFile::ModeReadWrite, KOSFile::ShareRead, flags);
    if (rc != 0) return BaseFile::mapIOError(rc);
    _writerOpen.store(true, std::memory_order_release);
    _dFile->setInitialSize(_initialSize);
    if (_buffers == 0) _buffers = 4;
    if (_blockSize == 0) _blockSize = 65536;
    if (_buffersLimit < _buffers) _buffersLimit = std::max(_buffers, 10u);
    _blockSize = roundUp(_blockSize, _sectorSize);
    hold.release();

    if (_initialiseOnOpen) return initialise();
    if (_pristine) return _db6nInitialise();
    return 0;
}

int WriteJournal::_db6nInitialise() {
    KOS_ASSERT_AT(_dFile->getInitialSize() > 0, "_dFile->getInitialSize() > 0", "writejrn");
    return BaseFile::mapIOError(_dFile->allocate());
}

int WriteJournal::_fetchHeader() {
    if (_pWriteBuff && _writeBuffAddress == 0 && _pWriteBuff->getStartAddress() == 0) {
        std::memcpy(_header.bytes, _pWriteBuff->getData(), LogHeaderRecord::Size);
        return 0;
    }
    return _readHeader();
}

int WriteJournal::initialise() {
    Hold hold(*this);
    if (!_dFile) return DB_ERR_END_OF_FILE;
    bool fresh = _pristine;
    int rc = 0;
    if (!fresh) {
        rc = _fetchHeader();
        if (rc == DB_ERR_END_OF_FILE) {
            fresh = true;
        } else if (rc != 0) {
            return rc;
        }
    }
    if (!fresh) {
        if (!_header.hasLevel(LogHeaderRecord::CurrentLevel)) {
            KelpTextString level = _header.getLevel();
            _log().logMessage(
                "WriteJournal initialise: Incompatible header format in %s - expected %s, found %s",
                getPathName(), LogHeaderRecord::CurrentLevel, level.c_string());
            return DB_ERR_UNSUPPORTED_LEVEL;
        }
        rc = _checkHeaderChecksum();
        if (rc != 0) return rc;
        // Another journal's file under this name is never written over.
        if (_number != 0 && _header.getJournalNumber() != _number) {
            _log().logMessage("WriteJournal initialise: %s holds journal %u, not %u",
                              getPathName(), _header.getJournalNumber(), _number);
            return DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
        }
        if (_truncatedEof != 0) {
            _header.setEndOfFile(_truncatedEof);
            _truncatedEof = 0;
        }
        uint32_t eof = _header.getEndOfFile();
        // The stored end must lie behind the header and inside the file.
        if (eof < getHeaderSize()) return DB_ERR_BEYOND_END;
        if (eof > _dFile->getFileLength()) return DB_ERR_END_OF_FILE;
        _currentLSN = KomLSN(_number, eof);
        _header.setFlag(Crash);
        rc = flushHeader();
        if (rc != 0) return rc;
    } else {
        _startJournalCallback(_number, _initialSize, _blockSize);
        _header.formatNew(_number, _blockSize, kosGetSystemTime(), kosGetCurrentUTCBias(),
                          _descriptionTs);
        if (_dFile->getInitialSize() > 0) {
            rc = BaseFile::mapIOError(_dFile->allocate());
            if (rc != 0) return rc;
        }
        rc = flushHeader();
        if (rc != 0) return rc;
        _currentLSN = KomLSN(_number, getHeaderSize());
    }
    _nextLSN = _currentLSN;
    _publishEnd();
    if (!_prototype) return _primeWriteBuffer();
    return 0;
}

int WriteJournal::_primeWriteBuffer() {
    if (_writeBuffers.isEmpty()) {
        int rc = 0;
        for (unsigned i = 0; i < _buffers && rc == 0; ++i) {
            DirectBuffer* b = newBuffer();
            if (!b) {
                _log().infoMessage("JournalFile::_primeWriteBuffer [Cannot allocate buffer]");
                rc = DB_ERR_NO_MEMORY;
                break;
            }
            if (b->changeSize(_blockSize) != 0) {
                delete b;
                rc = DB_ERR_NO_MEMORY;
                break;
            }
            rc = _dFile->attachBuffer(b);
            if (rc != 0) {
                delete b;
                break;
            }
            _writeBuffers.add(b);
        }
        if (rc != 0) {
            _log().infoMessage(
                "WriteJournal::_primeWriteBuffer [Cannot initialise write buffer pool]");
            _cleanUpBuffers();
            return rc;
        }
    }
    _pWriteBuff = _writeBuffers.getHeadPtr();
    DirectBuffer* b = _pWriteBuff;
    b->waitForIo();
    uint32_t offset = _currentLSN.offset;
    if (offset % _sectorSize == 0) {
        _writeBuffAddress = offset;
        _writeBuffOffset = 0;
    } else {
        _writeBuffAddress = roundDown(offset, _sectorSize);
        std::memset(b->getData(), 0, b->getLength());
        uint64_t length = _dFile->getFileLength();
        uint32_t want = 2 * _sectorSize;
        if (length > _writeBuffAddress && length - _writeBuffAddress < want)
            want = roundUp(uint32_t(length - _writeBuffAddress), _sectorSize);
        int rc = b->startRead(_writeBuffAddress, want);
        if (rc == 0) {
            b->waitForIo();
            rc = b->getIoResult();
            if (rc == KOS_FE_EOF) rc = 0;
        }
        if (rc != 0) return BaseFile::mapIOError(rc);
        _writeBuffOffset = offset - _writeBuffAddress;
    }
    _writeBuffLength = b->getLength();
    b->setStartAddress(_writeBuffAddress);
    b->setEndAddress(0);
    _writeStart = 0;
    _lastCommittedLSN = KomLSN(_number, _writeBuffAddress ? _writeBuffAddress - 1 : 0);
    _committedMirror.store(packLSN(_lastCommittedLSN));
    b->ioCompleteEventReset();
    b->resetSync();
    return 0;
}

DirectBuffer* WriteJournal::_getNextWriteBuffer() {
    DirectBuffer* candidate = _pWriteBuff->getNext();
    if (!candidate) candidate = _writeBuffers.getHeadPtr();
    if (candidate != _pWriteBuff && candidate->isIoComplete()) return candidate;
    if (_writeBuffers.getCount() < _buffersLimit) {
        DirectBuffer* b = newBuffer();
        if (!b) {
            _log().infoMessage("WriteJournal::_getNextWriteBuffer [Cannot allocate extra buffer]");
        } else if (b->changeSize(_blockSize) != 0 || _dFile->attachBuffer(b) != 0) {
            _log().infoMessage(
                "WriteJournal::_getNextWriteBuffer [Cannot initialise extra buffer]");
            delete b;
        } else {
            _writeBuffers.addAfter(_pWriteBuff, b);
            if (_writeBuffers.getCount() == _buffersLimit)
                _log().infoMessage(
                    "WriteJournal::_getNextWriteBuffer [write buffers constrained at "
                    "_buffersLimit(%d)]",
                    int(_buffersLimit));
            return b;
        }
    }
    candidate->waitForIo();
    return candidate;
}

int WriteJournal::_initiateWrite(uint64_t bufferAddress, unsigned offsetInBuffer, unsigned length) {
    int rc = _pWriteBuff->startDirectWrite(_dFile, bufferAddress, offsetInBuffer, length);
    if (rc == 0) {
        _writeCallback(_number, uint32_t(bufferAddress + offsetInBuffer),
                       static_cast<uint8_t*>(_pWriteBuff->getData()) + offsetInBuffer, length,
                       _blockControl.valid ? &_blockControl : nullptr);
    }
    _blockControl.valid = false;
    return BaseFile::mapIOError(rc);
}

uint32_t WriteJournal::_putTrailerAndMark(uint8_t* data) {
    putTrailer(data + _writeBuffOffset, _lastRecordOffset);
    const uint32_t fillFrom = _writeBuffOffset + AuditTrailerLength;
    uint32_t end = _writeStart + roundUp(fillFrom - _writeStart, _sectorSize);
    // Too little room behind the trailer: the mark goes to the end of the
    // next sector (the buffer keeps 136 bytes free after every record, so
    // that sector is in the buffer whenever the trailer's is not its last).
    if (end - fillFrom < DurableMarkLength && end + _sectorSize <= _writeBuffLength)
        end += _sectorSize;
    if (end > fillFrom) std::memset(data + fillFrom, AUDIT_FILL_BYTE, end - fillFrom);
    if (end - fillFrom >= DurableMarkLength) {
        // The durable position as this write begins; nothing it carries.
        const uint32_t through = _lastCommittedLSN.number == _number
                                     ? _lastCommittedLSN.offset + 1
                                     : uint32_t(getHeaderSize());
        putDurableMark(data + end - DurableMarkLength, _number, _header.getCreateTime(), through);
    }
    return end - _writeStart;
}

int WriteJournal::_writeTrailer() {
    uint8_t* data = static_cast<uint8_t*>(_pWriteBuff->getData());
    const uint32_t n = _putTrailerAndMark(data);
    _waitUnpinned(_pWriteBuff);
    int rc = _awaitPreviousWrite();
    if (rc == 0) rc = _initiateWrite(_writeBuffAddress, _writeStart, n);
    if (rc != 0) return rc;
    _lastStreamWrite = _pWriteBuff;
    ++_physicalWrites;
    _writeStart = roundDown(_writeBuffOffset, _sectorSize);
    return 0;
}

int WriteJournal::_awaitPreviousWrite() {
    DirectBuffer* previous = _lastStreamWrite;
    if (!previous) return 0;
    previous->waitForIo();
    if (previous->getIoResult() != 0 && !previous->getIoIsRead())
        return BaseFile::mapIOError(previous->getIoResult());
    return 0;
}

int WriteJournal::_writeTrailerForSync() {
    uint8_t* data = static_cast<uint8_t*>(_pWriteBuff->getData());
    const uint32_t n = _putTrailerAndMark(data);
    _waitUnpinned(_pWriteBuff);
    if (!_syncBuffer) {
        _syncBuffer = newBuffer();
        if (!_syncBuffer) return DB_ERR_NO_MEMORY;
        int rc = _dFile->attachBuffer(_syncBuffer);
        if (rc != 0) {
            delete _syncBuffer;
            _syncBuffer = nullptr;
            return BaseFile::mapIOError(rc);
        }
    }
    _syncBuffer->waitForIo();
    if (_syncBuffer->getLength() < n && _syncBuffer->changeSize(roundUp(n, _blockSize)) != 0)
        return DB_ERR_NO_MEMORY;
    std::memcpy(_syncBuffer->getData(), data + _writeStart, n);
    const uint32_t address = _writeBuffAddress + _writeStart;
    int rc = _awaitPreviousWrite();
    if (rc != 0) return rc;
    rc = _syncBuffer->startDirectWrite(_dFile, address, 0, n);
    if (rc == 0) _lastStreamWrite = _syncBuffer;
    if (rc == 0)
        _writeCallback(_number, address, _syncBuffer->getData(), n,
                       _blockControl.valid ? &_blockControl : nullptr);
    _blockControl.valid = false;
    if (rc != 0) return BaseFile::mapIOError(rc);
    ++_physicalWrites;
    _writeStart = roundDown(_writeBuffOffset, _sectorSize);
    return 0;
}

void WriteJournal::_freeSyncBuffer() {
    if (!_syncBuffer) return;
    if (_lastStreamWrite == _syncBuffer) _lastStreamWrite = nullptr;
    _syncBuffer->waitForIo();
    if (_syncBuffer->getFile()) _syncBuffer->getFile()->detachBuffer(_syncBuffer);
    delete _syncBuffer;
    _syncBuffer = nullptr;
}

int WriteJournal::_waitOnIos() {
    int first = 0;
    if (_syncBuffer) {
        _syncBuffer->waitForIo();
        if (_syncBuffer->getIoResult() != 0)
            first = BaseFile::mapIOError(_syncBuffer->getIoResult());
    }
    for (DirectBuffer* b = _writeBuffers.getHeadPtr(); b; b = b->getNext()) {
        b->waitForIo();
        if (b->getIoResult() != 0 && b->getIoResult() != KOS_FE_EOF && first == 0)
            first = BaseFile::mapIOError(b->getIoResult());
    }
    return first;
}

int WriteJournal::_waitRingDurable() {
    // Every buffer of the ring, oldest first, ending with the current one.
    DirectBuffer* start =
        _pWriteBuff->getNext() ? _pWriteBuff->getNext() : _writeBuffers.getHeadPtr();
    DirectBuffer* b = start;
    for (unsigned i = 0; i < _writeBuffers.getCount(); ++i) {
        uint64_t began = _syncWaits ? kosGetRelativeTime() : 0;
        bool waited = b->waitForIo();
        if (_syncWaits && waited) {
            uint32_t elapsed = uint32_t(kosGetRelativeTime() - began);
            uint32_t& total = b == _pWriteBuff ? _totalWait2 : _totalWait1;
            uint32_t& most = b == _pWriteBuff ? _maxWait2 : _maxWait1;
            ++(b == _pWriteBuff ? _ioWaits2 : _ioWaits1);
            total += elapsed;
            most = std::max(most, elapsed);
        }
        if (b->getIoResult() != 0 && !b->getIoIsRead())
            return BaseFile::mapIOError(b->getIoResult());
        b = b->getNext() ? b->getNext() : _writeBuffers.getHeadPtr();
    }
    if (_suppressFFWriteThrough) {
        // The completed writes may still sit in the OS cache.
        _dataSyncs.fetch_add(1);
        int rc = _dFile->commit();
        if (rc != 0) return BaseFile::mapIOError(rc);
    }
    return 0;
}

int WriteJournal::_commitThrough(uint32_t target) {
    int rc = _waitRingDurable();
    if (rc == 0) _noteCommitted(target);
    return rc;
}

void WriteJournal::_awaitSyncWrite() {
    while (_syncWriteInFlight || _syncInProgress) {
        dropLock();
        _syncDone.wait(500);
        takeLock();
    }
}

// ---------------------------------------------------------------------------
// Placing records

void WriteJournal::_placeTimestampAndSerial(uint64_t& timestamp, uint64_t& serial) {
    uint64_t t = kosGetSystemTime();
    if (t < _auditTimeStamp) {
        _log().infoMessage(
            "<<WARNING>> system clock was turned back, taking countermeasures [journal# %d @ "
            "offset %lu]",
            int(_number), static_cast<unsigned long>(_currentLSN.offset));
        t = 0;
    }
    _auditTimeStamp = t;
    timestamp = t;
    serial = _auditSerialNumber.load(std::memory_order_relaxed) + 1;
    _auditSerialNumber.store(serial, std::memory_order_release);
    KOS_ASSERT_AT(serial != 1 || _currentLSN.offset == getHeaderSize(),
                  "implication(serialNumber == 1, _writeBuffOffset == getHeaderSize())",
                  "writejrn");
}

void WriteJournal::_mergeBlockControl(const SDSBlockControl* block) {
    if (!block || !block->valid) return;
    _blockControl.valid = true;
    _blockControl.maxTranId = std::max(_blockControl.maxTranId, block->maxTranId);
    _blockControl.timeStamp = _auditTimeStamp;
}

void WriteJournal::_putChecksum(uint8_t* first, uint32_t firstRoom, uint8_t* second,
                                uint32_t word) {
    uint8_t bytes[AuditChecksumLength];
    le::putU32(bytes, word);
    for (uint32_t i = 0; i < AuditChecksumLength; ++i) {
        if (i < firstRoom)
            first[i] = bytes[i];
        else
            second[i - firstRoom] = bytes[i];
    }
}

int WriteJournal::_advanceBuffer(DirectBuffer* next, uint32_t nextAddress) {
    _waitUnpinned(_pWriteBuff);
    // The buffer's write repeats sectors of an earlier sync write: that one
    // must have landed first.
    if (_syncBuffer) {
        _syncBuffer->waitForIo();
        if (_syncBuffer->getIoResult() != 0)
            return BaseFile::mapIOError(_syncBuffer->getIoResult());
    }
    _pWriteBuff->setEndAddress(uint64_t(_writeBuffAddress) + _writeBuffLength - 1);
    int rc = _awaitPreviousWrite();
    if (rc == 0)
        rc = _initiateWrite(_writeBuffAddress, _writeStart, _writeBuffLength - _writeStart);
    if (rc != 0) return rc;
    _lastStreamWrite = _pWriteBuff;
    ++_physicalWrites;
    _bufferClosed.cause();
    _pWriteBuff = next;
    _writeBuffAddress = nextAddress;
    _writeBuffLength = next->getLength();
    _writeBuffOffset = 0;
    _writeStart = 0;
    next->setStartAddress(nextAddress);
    next->setEndAddress(0);
    next->resetSync();
    next->ioCompleteEventReset();
    return 0;
}

// The shared placement of both write forms. fill(position, available,
// firstPart, thisLSN, nextLSN) formats one chunk.
template <class Fill>
int WriteJournal::_place(uint32_t length, uint64_t& timestamp, KomLSN* thisLSN,
                         const SDSBlockControl* block, Fill&& fill) {
    if (length < MinAuditRecordLength || length > MaxAuditRecordLength)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint32_t extent = auditRecordExtent(length);
    Hold hold(*this);
    for (;;) {
        if (!_pWriteBuff) return DB_ERR_END_OF_FILE;
        // A record that closes or spans the buffer waits for the sync write
        // in flight; one that stays in the buffer goes in meanwhile.
        bool advances = _writeBuffLength - _writeBuffOffset < extent + MinFreeAfterRecord;
        if (!advances || !_syncWriteInFlight) break;
        hold.release();
        _syncWriteDone.wait(Event::Infinite);
        hold.take();
    }
    ++_logicalWrites;
    uint64_t serial;
    _placeTimestampAndSerial(timestamp, serial);
    const uint32_t space = _writeBuffLength - _writeBuffOffset;
    if (thisLSN) *thisLSN = _currentLSN;
    uint8_t* data = static_cast<uint8_t*>(_pWriteBuff->getData());
    uint8_t* pos = data + _writeBuffOffset;

    if (space >= extent) {
        const bool closes = space < extent + MinFreeAfterRecord;
        _nextLSN.offset =
            closes ? _writeBuffAddress + _writeBuffLength : _currentLSN.offset + extent;
        KomLSN thisCopy = _currentLSN;
        KomLSN nextCopy = _nextLSN;
        _lastRecordOffset = _currentLSN.offset;
        _currentLSN = _nextLSN;
        _writeBuffOffset += extent;
        _header.setEndOfFile(_currentLSN.offset);
        _publishEnd();
        _mergeBlockControl(block);
        if (!closes) {
            DirectBuffer* buffer = _pWriteBuff;
            buffer->pin();
            hold.release();
            fill(pos, length, true, serial, &thisCopy, &nextCopy);
            setAuditChecksum(pos);
            buffer->unPin();
            return 0;
        }
        fill(pos, length, true, serial, &thisCopy, &nextCopy);
        setAuditChecksum(pos);
        std::memset(data + _writeBuffOffset, AUDIT_FILL_BYTE, _writeBuffLength - _writeBuffOffset);
        _writeBuffOffset = _writeBuffLength;
        DirectBuffer* next = _getNextWriteBuffer();
        if (!next) return DB_ERR_NO_MEMORY;
        if (next->getIoResult() != 0 && !next->getIoIsRead())
            return BaseFile::mapIOError(next->getIoResult());
        if (!_suppressFFWriteThrough && next->getEndAddress() != 0)
            _noteCommitted(uint32_t(next->getEndAddress()));
        return _advanceBuffer(next, _currentLSN.offset);
    }

    // The record spans into the next buffer.
    DirectBuffer* next = _getNextWriteBuffer();
    if (!next) return DB_ERR_NO_MEMORY;
    if (next->getIoResult() != 0 && !next->getIoIsRead())
        return BaseFile::mapIOError(next->getIoResult());
    if (!_suppressFFWriteThrough && next->getEndAddress() != 0)
        _noteCommitted(uint32_t(next->getEndAddress()));
    const uint32_t rest = extent - space; // bytes of the extent in the next buffer
    if (next->getLength() < rest + MinFreeAfterRecord) {
        if (next->changeSize(roundUp(rest + MinFreeAfterRecord, _sectorSize)) != 0)
            return DB_ERR_NO_MEMORY;
    }
    _nextLSN.offset = _currentLSN.offset + extent;
    const uint32_t firstLength = std::min(space, length);
    const uint32_t secondLength = length - firstLength;
    uint8_t* nextData = static_cast<uint8_t*>(next->getData());
    fill(pos, firstLength, true, serial, &_currentLSN, &_nextLSN);
    if (secondLength > 0) fill(nextData, secondLength, false, serial, &_currentLSN, &_nextLSN);
    uint32_t crc = foldAuditChecksum(AuditChecksumSeed, pos, firstLength);
    crc = foldAuditChecksum(crc, nextData, secondLength);
    _putChecksum(pos + firstLength, space - firstLength, nextData + secondLength,
                 finishAuditChecksum(crc));
    _lastRecordOffset = _currentLSN.offset;
    _writeBuffOffset = _writeBuffLength;
    int rc = _advanceBuffer(next, _writeBuffAddress + _writeBuffLength);
    if (rc != 0) return rc;
    _currentLSN = _nextLSN;
    _writeBuffOffset = rest;
    _header.setEndOfFile(_currentLSN.offset);
    _publishEnd();
    _mergeBlockControl(block);
    return 0;
}

int WriteJournal::write(const JournalDataRecord& record, uint64_t& timestamp, KomLSN* thisLSN) {
    JournalFillProgress progress;
    uint64_t stamp = 0;
    int rc = _place(record.length, stamp, thisLSN, nullptr,
                    [&](uint8_t* position, uint32_t available, bool first, uint64_t serial,
                        KomLSN* thisL, KomLSN* nextL) {
                        const JournalRecordPart part{position, available, first, serial,
                                                     stamp,    thisL,     nextL};
                        record.formatter(part, record, progress);
                    });
    timestamp = stamp;
    return rc;
}

int WriteJournal::write(const JournalControlRecord& record, uint64_t& timestamp,
                        KomLSN* thisLSN) {
    KomLSN at;
    uint64_t stamp = 0;
    int rc = _place(record.length, stamp, &at, record.block,
                    [&](uint8_t* position, uint32_t available, bool first, uint64_t serial,
                        KomLSN* thisL, KomLSN* nextL) {
                        const JournalRecordPart part{position, available, first, serial,
                                                     stamp,    thisL,     nextL};
                        record.formatter(part, record.length, record.context);
                    });
    timestamp = stamp;
    if (thisLSN) *thisLSN = at;
    if (rc != 0 || !record.syncAfter) return rc;
    KomLSN last(at.number, at.offset + auditRecordExtent(record.length) - 1);
    return sync(&last, record.critical);
}

// ---------------------------------------------------------------------------
// Group commit

int WriteJournal::sync(const KomLSN* lsn, bool critical) {
    // "Critical only" (time 0) still makes a commit durable before it
    // returns; the critical flag only decides whether the group commit wait
    // applies.
    (void)critical;
    _syncs.fetch_add(1, std::memory_order_relaxed);
    const KomLSN target = *lsn;
    if (packLSN(target) <= _committedMirror.load(std::memory_order_acquire)) return 0;

    Hold hold(*this);
    for (;;) {
        if (target <= _lastCommittedLSN) return 0;
        // An earlier journal was written out completely by the switch.
        if (target.number < _number) return 0;
        if (target.number > _number || !_pWriteBuff) return DB_ERR_END_OF_FILE;
        if (target.offset >= _writeBuffAddress + _writeBuffOffset) return DB_ERR_END_OF_FILE;
        if (_lastCommittedLSN.offset + 1 >= _writeBuffAddress + _writeBuffOffset) return 0;

        if (_syncInProgress) {
            // Another thread has taken charge; its end opens _syncDone.
            hold.release();
            _syncDone.wait(500);
            hold.take();
            continue;
        }
        if (target.offset < _writeBuffAddress) {
            ++_pastSyncs;
            _syncInProgress = true;
            _syncDone.reset();
            int rc = _commitThrough(_writeBuffAddress - 1);
            _syncInProgress = false;
            _syncDone.cause();
            return rc;
        }
        ++_currentSyncs;
        _syncInProgress = true;
        _syncDone.reset();
        if (_groupCommitTime > 0) {
            // Let other commits join this buffer's write.
            DirectBuffer* buffer = _pWriteBuff;
            uint32_t address = _writeBuffAddress;
            _bufferClosed.reset();
            hold.release();
            _bufferClosed.wait(uint32_t(_groupCommitTime));
            hold.take();
            if (_pWriteBuff != buffer || _writeBuffAddress != address) {
                // A writer closed the buffer meanwhile: the target is past.
                _syncInProgress = false;
                _syncDone.cause();
                continue;
            }
        }
        ++_forcedWrites;
        int rc = _writeTrailerForSync();
        uint32_t end = _writeBuffAddress + _writeBuffOffset - 1;
        if (rc == 0) {
            // Wait without the lock, so that other commits place their
            // records meanwhile (the write goes from a copy); the ring does
            // not change until this ends.
            _syncWriteInFlight = true;
            _syncWriteDone.reset();
            hold.release();
            _syncBuffer->waitForIo();
            rc = _syncBuffer->getIoResult();
            if (rc != 0) rc = BaseFile::mapIOError(rc);
            if (rc == 0) rc = _waitRingDurable();
            hold.take();
            _syncWriteInFlight = false;
            _syncWriteDone.cause();
            if (rc == 0) _noteCommitted(end);
        }
        _syncInProgress = false;
        _syncDone.cause();
        return rc;
    }
}

int WriteJournal::syncBlock(const KomLSN* lsn, KomLSN& committed) {
    Hold hold(*this);
    if (*lsn <= _lastCommittedLSN) {
        committed = _lastCommittedLSN;
        return 0;
    }
    if (lsn->number > _number || lsn->offset >= _writeBuffAddress) return DB_ERR_END_OF_FILE;
    DirectBuffer* b = _writeBuffers.getBuffer(lsn->offset);
    if (!b) {
        committed = _lastCommittedLSN;
        return 0;
    }
    uint64_t start = b->getStartAddress();
    b->waitForIo();
    if (b->getStartAddress() == start) {
        if (b->getIoResult() != 0) return BaseFile::mapIOError(b->getIoResult());
        if (_suppressFFWriteThrough) {
            _dataSyncs.fetch_add(1);
            int rc = _dFile->commit();
            if (rc != 0) return BaseFile::mapIOError(rc);
        }
        if (b->getEndAddress() != 0) _noteCommitted(uint32_t(b->getEndAddress()));
    }
    committed = _lastCommittedLSN;
    return 0;
}

// ---------------------------------------------------------------------------
// Header, trailer, flush, close

int WriteJournal::flushHeader() {
    Hold hold(*this);
    _awaitSyncWrite();
    if (!_dFile) return DB_ERR_END_OF_FILE;
    int rc = _waitOnIos();
    if (rc != 0) return rc;
    DirectBuffer* sector = nullptr;
    bool temporary = false;
    if (_pWriteBuff && _writeBuffAddress == 0) {
        sector = _pWriteBuff;
    } else {
        sector = newBuffer();
        if (!sector) return DB_ERR_NO_MEMORY;
        temporary = true;
        rc = _dFile->attachBuffer(sector);
        if (rc == 0 && sector->changeSize(_sectorSize) != 0) rc = DB_ERR_NO_MEMORY;
        if (rc == 0) {
            std::memset(sector->getData(), 0, _sectorSize);
            // Keep the records that share the header's sector.
            if (_dFile->getFileLength() > getHeaderSize()) {
                rc = sector->startRead(0, _sectorSize);
                if (rc == 0) {
                    sector->waitForIo();
                    rc = sector->getIoResult();
                    if (rc == KOS_FE_EOF) rc = 0;
                }
            }
        }
        if (rc != 0) {
            _dFile->detachBuffer(sector);
            delete sector;
            return BaseFile::mapIOError(rc);
        }
    }
    _header.storeChecksum();
    std::memcpy(sector->getData(), _header.bytes, LogHeaderRecord::Size);
    if (!temporary) _waitUnpinned(sector);
    rc = sector->startDirectWrite(_dFile, 0, 0, _sectorSize);
    if (rc == 0) {
        _writeCallback(_number, 0, sector->getData(), _sectorSize, nullptr);
        sector->waitForIo();
        rc = sector->getIoResult();
    }
    if (temporary) {
        _dFile->detachBuffer(sector);
        delete sector;
    } else if (_writeStart == 0 && _writeBuffOffset > 0) {
        // The records behind the header in this sector are on disk now too;
        // the next write starts at this sector again anyway.
    }
    return BaseFile::mapIOError(rc);
}

int WriteJournal::flushTrailer() {
    Hold hold(*this);
    if (!_pWriteBuff) return 0;
    if (_syncInProgress) {
        hold.release();
        _log().trace("[WriteJournal::flushTrailer] wait for sync I/O @ ");
        _syncDone.wait(Event::Infinite);
        return 0;
    }
    _log().trace("[WriteJournal::flushTrailer] write trailer at %d",
                 int(_writeBuffAddress + _writeBuffOffset));
    int rc = _writeTrailer();
    if (rc != 0) return rc;
    uint32_t end = _writeBuffAddress + _writeBuffOffset;
    return _commitThrough(end ? end - 1 : 0);
}

int WriteJournal::flush() {
    Hold hold(*this);
    _awaitSyncWrite();
    if (!_dFile) return 0;
    int rc = _waitOnIos();
    if (rc != 0) return rc;
    if (getAuditSerialNumber() != 0) {
        if (_lastRecordOffset != 0 && _pWriteBuff) {
            rc = _writeTrailer();
            if (rc == 0) rc = _commitThrough(_writeBuffAddress + _writeBuffOffset - 1);
            if (rc != 0) return rc;
        }
        if (_header.getUtcBias() != kosGetCurrentUTCBias()) _header.setFlag(UtcBiasChanged);
        rc = flushHeader();
    }
    return rc;
}

int WriteJournal::updateTimestamp() {
    Hold hold(*this);
    _awaitSyncWrite();
    _header.setUpdateTime(kosGetSystemTime());
    return flushHeader();
}

int WriteJournal::close() {
    Hold hold(*this);
    _awaitSyncWrite();
    _writerOpen.store(false, std::memory_order_release);
    int rc = 0;
    if (_dFile && _dFile->isOpen()) {
        rc = _waitOnIos();
        if (rc == 0 && getAuditSerialNumber() != 0 && _pWriteBuff) {
            if (_lastRecordOffset != 0) {
                rc = _writeTrailer();
                if (rc == 0) rc = _commitThrough(_writeBuffAddress + _writeBuffOffset - 1);
            }
            if (rc == 0) {
                _header.resetFlag(Crash);
                if (_header.getUtcBias() != kosGetCurrentUTCBias()) _header.setFlag(UtcBiasChanged);
                rc = flushHeader();
            }
        }
        if (rc == 0 && _suppressFFWriteThrough) rc = BaseFile::mapIOError(_dFile->commit());
    }
    if (_statistics || _syncWaits) {
        DbMsgLog& log = _log();
        log.logMessage("audit: logical writes = %d, physical writes = %d", int(_logicalWrites),
                       int(_physicalWrites));
        log.logMessage("audit: syncs = %d, current = %d (%d forced writes), past = %d",
                       int(_syncs.load()), int(_currentSyncs), int(_forcedWrites), int(_pastSyncs));
        if (_groupCommitTime < 0)
            log.logMessage("audit: group commit = %s", "disabled");
        else if (_groupCommitTime == 0)
            log.logMessage("audit: group commit = %s", "critical only");
        else
            log.logMessage("audit: group commit time = %d", _groupCommitTime);
        uint32_t largest = _blockSize;
        for (DirectBuffer* b = _writeBuffers.getHeadPtr(); b; b = b->getNext())
            largest = std::max(largest, b->getLength());
        log.logMessage("audit buffers: at open, %d of %d; at close %d (largest %d)", int(_buffers),
                       int(_blockSize), int(_writeBuffers.getCount()), int(largest));
    }
    if (_syncWaits) {
        const uint32_t counts[3] = {_ioWaits1, _ioWaits2, _ioWaits3};
        const uint32_t totals[3] = {_totalWait1, _totalWait2, _totalWait3};
        const uint32_t maxima[3] = {_maxWait1, _maxWait2, _maxWait3};
        for (int i = 0; i < 3; ++i)
            _log().logMessage("audit: sync ioWaits%d %d, total wait %d, average %d, maximum %d",
                              i + 1, int(counts[i]), int(totals[i]),
                              int(counts[i] ? totals[i] / counts[i] : 0), int(maxima[i]));
    }
    for (DirectBuffer* b = _writeBuffers.getHeadPtr(); b; b = b->getNext())
        b->waitForIo();
    _cleanUpBuffers();
    int closed = _closeFile();
    if (rc == 0) rc = BaseFile::mapIOError(closed);
    _initVars();
    return rc;
}

int WriteJournal::setEndOfFile(unsigned endOfFile, unsigned lastRecordOffset) {
    Hold hold(*this);
    _awaitSyncWrite();
    if (endOfFile < getHeaderSize()) return DB_ERR_BEYOND_END;
    if (!_dFile || endOfFile > _dFile->getFileLength()) return DB_ERR_END_OF_FILE;
    int rc = _waitOnIos();
    if (rc != 0) return rc;
    _currentLSN = KomLSN(_number, endOfFile);
    _nextLSN = _currentLSN;
    _header.setEndOfFile(endOfFile);
    _publishEnd();
    _lastRecordOffset = lastRecordOffset;
    _pWriteBuff = nullptr; // the header goes out on its own sector buffer
    rc = flushHeader();
    if (rc != 0) return rc;
    return _primeWriteBuffer();
}

// ---------------------------------------------------------------------------
// The switch and secondary writes

int WriteJournal::writeAndSwitch(JournalControlFormatter formatter, void* context,
                                 uint32_t recordLength, void*, KomLSN* thisLSN,
                                 WriteJournal* newJournal, bool truncate) {
    Hold hold(*this);
    if (!_pWriteBuff || !newJournal || !newJournal->_dFile) return DB_ERR_END_OF_FILE;
    _awaitSyncWrite();
    int rc = _waitOnIos();
    if (rc != 0) return rc;
    ++_logicalWrites;
    if (thisLSN) *thisLSN = _currentLSN;
    uint64_t stamp = 0, serial = 0;
    _placeTimestampAndSerial(stamp, serial);
    const uint32_t extent = auditRecordExtent(recordLength);
    const uint32_t space = _writeBuffLength - _writeBuffOffset;
    const bool fits = space >= extent + AuditTrailerLength;
    // 136 bytes always stay free behind the last record.
    KOS_ASSERT(space >= extent);
    _nextLSN.offset = fits ? _currentLSN.offset + extent : _writeBuffAddress + _writeBuffLength;
    uint8_t* data = static_cast<uint8_t*>(_pWriteBuff->getData());
    uint8_t* pos = data + _writeBuffOffset;
    const JournalRecordPart part{pos, recordLength, true, serial, stamp, &_currentLSN, &_nextLSN};
    formatter(part, recordLength, context);
    setAuditChecksum(pos);
    _lastRecordOffset = _currentLSN.offset;
    _currentLSN = _nextLSN;
    _writeBuffOffset += extent;
    _header.setEndOfFile(_currentLSN.offset);

    // Link the two journals.
    newJournal->_header.resetFlag(Crash);
    newJournal->_header.setPrevNumber(_number);
    newJournal->_header.setPrevCreateTime(_header.getCreateTime());
    rc = newJournal->flushHeader();
    if (rc != 0) return rc;

    if (!fits) {
        std::memset(data + _writeBuffOffset, AUDIT_FILL_BYTE, _writeBuffLength - _writeBuffOffset);
        _writeBuffOffset = _writeBuffLength;
        DirectBuffer* next = _getNextWriteBuffer();
        if (!next) return DB_ERR_NO_MEMORY;
        rc = _advanceBuffer(next, _currentLSN.offset);
        if (rc == 0) rc = _waitOnIos();
        if (rc != 0) return rc;
    }
    _blockControl.valid = true;
    _blockControl.timeStamp = _auditTimeStamp;
    rc = _writeTrailer();
    if (rc == 0) rc = _commitThrough(_writeBuffAddress + _writeBuffOffset - 1);
    if (rc != 0) return rc;
    // The old header says "switched" only once the switch record is on
    // disk: a recovery that finds the mark reads on into the next journal
    // and must find the link in this one.
    _header.setNextNumber(newJournal->_number);
    _header.setNextCreateTime(newJournal->_header.getCreateTime());
    _header.resetFlag(Crash);
    _header.setFlag(Switched);
    if (_header.getUtcBias() != kosGetCurrentUTCBias()) _header.setFlag(UtcBiasChanged);
    rc = flushHeader();
    if (rc == 0) rc = BaseFile::mapIOError(_dFile->commit());
    if (rc != 0) return rc;

    _freeSyncBuffer();
    for (DirectBuffer* b = _writeBuffers.getHeadPtr(); b; b = b->getNext()) {
        rc = _dFile->detachBuffer(b);
        if (rc != 0) return BaseFile::mapIOError(rc);
    }
    if (truncate) {
        _dFile->setResizing();
        rc = _dFile->changeSize(roundUp(_currentLSN.offset + AuditTrailerLength, _sectorSize));
        if (rc != 0) return BaseFile::mapIOError(rc);
        if (_suppressFFWriteThrough) {
            rc = _dFile->commit();
            if (rc != 0) return BaseFile::mapIOError(rc);
        }
    }
    uint32_t oldNumber = _number;
    rc = _closeFile();
    if (rc != 0) return BaseFile::mapIOError(rc);
    _endJournalCallback(oldNumber);

    _dFile = newJournal->_dFile;
    newJournal->_dFile = nullptr;
    _pathName = newJournal->_pathName;
    _sectorSize = newJournal->_sectorSize;
    for (DirectBuffer* b = _writeBuffers.getHeadPtr(); b; b = b->getNext()) {
        rc = _dFile->attachBuffer(b);
        if (rc != 0) return BaseFile::mapIOError(rc);
        b->setStartAddress(0);
        b->setEndAddress(0);
        b->resetSync();
        b->ioCompleteEventReset();
    }
    _header = newJournal->_header;
    _number = newJournal->_number;
    _currentLSN = KomLSN(_number, getHeaderSize());
    _nextLSN = _currentLSN;
    _lastCommittedLSN = KomLSN(_number, getHeaderSize() - 1);
    _committedMirror.store(packLSN(_lastCommittedLSN), std::memory_order_release);
    _lastRecordOffset = 0;
    _writeBuffAddress = 0;
    _writeBuffOffset = getHeaderSize();
    _writeBuffLength = _pWriteBuff->getLength();
    _writeStart = 0;
    _header.setFlag(Crash);
    _publishEnd();
    std::memset(_pWriteBuff->getData(), 0, _sectorSize);
    return flushHeader();
}

int WriteJournal::writeBlock(unsigned fileOffset, const void* data, unsigned length) {
    Hold hold(*this);
    _awaitSyncWrite();
    if (!_dFile) return DB_ERR_END_OF_FILE;
    if (_writeBuffers.isEmpty()) {
        int rc = _primeWriteBuffer();
        if (rc != 0) return rc;
    }
    DirectBuffer* b = _pWriteBuff;
    b->waitForIo();
    if (b->getLength() < length && b->changeSize(roundUp(length, _sectorSize)) != 0)
        return DB_ERR_NO_MEMORY;
    ++_logicalWrites;
    std::memcpy(b->getData(), data, length);
    b->ioCompleteEventReset();
    b->setStartAddress(fileOffset);
    b->setEndAddress(uint64_t(fileOffset) + length - 1);
    int rc = b->startDirectWrite(_dFile, fileOffset, 0, length);
    if (rc != 0) return rc;
    ++_physicalWrites;
    b->waitForIo();
    rc = b->getIoResult();
    if (rc != 0) return rc;
    if (_suppressFFWriteThrough) {
        rc = _dFile->commit();
        if (rc != 0) return rc;
    }
    _noteCommitted(uint32_t(b->getEndAddress()));
    DirectBuffer* next = _getNextWriteBuffer();
    if (next) _pWriteBuff = next;
    return 0;
}

int WriteJournal::truncate() {
    Hold hold(*this);
    if (!_dFile) return DB_ERR_END_OF_FILE;
    _dFile->setResizing();
    return _dFile->changeSize(uint64_t(_lastCommittedLSN.offset) + 1);
}

} // namespace zev
