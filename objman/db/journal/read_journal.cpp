#include "journal/read_journal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/db_msg_log.h"
#include "compression.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"
#include "kos_assert.h"
#include "kos_file.h"
#include "kos_services.h"

namespace zev {

namespace {

// A pass must begin afresh at the offset (internal to the reverse read).
constexpr int NeedFreshPass = -1;
// Bytes readRecord reads beyond the expected length, so that the
// successor's header comes with the record.
constexpr uint32_t RecordReadSlack = 270;
// readRecord's traces need this bit of the log's trace mask.
constexpr uint32_t ReadRecordTraceBit = 0x20;
// Blocks of the compressed-journal expansion.
constexpr uint32_t ExpandBlockSize = 65536;
constexpr uint32_t ExpandBuffers = 4;

std::atomic<unsigned> headerWaitAttempts{60};
std::atomic<unsigned> headerWaitInterval{500};

uint64_t roundDown(uint64_t value, uint32_t unit) {
    return value - value % unit;
}
uint64_t roundUp(uint64_t value, uint32_t unit) {
    return roundDown(value + unit - 1, unit);
}

const uint8_t* dataOf(const DirectBuffer* buffer) {
    return static_cast<const uint8_t*>(buffer->getData());
}

// Marks a buffer as holding nothing (the file layer's end of file).
void markEmpty(DirectBuffer* buffer, uint64_t at) {
    buffer->waitForIo();
    buffer->setStartAddress(at);
    buffer->setEndAddress(at);
    buffer->zotIoLength();
    buffer->setIoResult(KOS_FE_EOF);
}

// Waits for a buffer's read and takes its outcome: 0 when it holds data
// (its end address then names its last byte read; a read cut short by the
// end of the file counts as a good read), 5009 when it holds nothing, else
// the file layer's error.
int settle(DirectBuffer* buffer) {
    buffer->waitForIo();
    int rc = buffer->getIoResult();
    unsigned moved = buffer->getIoLength();
    if (rc != 0 && rc != KOS_FE_EOF) return rc;
    if (moved == 0) return KOS_FE_EOF;
    buffer->setIoResult(0);
    buffer->setEndAddress(buffer->getStartAddress() + moved - 1);
    return 0;
}

// A buffer that has been given a read (pending or done with data).
bool mayHoldData(const DirectBuffer* buffer) {
    return buffer->isIoInProgress() || buffer->getIoLength() != 0;
}

// The input and output of a compressed journal's expansion.
struct ExpandContext {
    ReadJournal* source = nullptr;
    ReadBufferPool* pool = nullptr;
    KOSRandomFile* out = nullptr;
    uint64_t offset = 0;
    int readError = 0;
    int writeError = 0;
};

} // namespace

// ---- ReadBufferPool ---------------------------------------------------------------

ReadBufferPool::~ReadBufferPool() {
    clear();
}

int ReadBufferPool::allocate(ReadBufferPool*& pool, unsigned length, unsigned count) {
    pool = nullptr;
    ReadBufferPool* made = nullptr;
    try {
        made = new ReadBufferPool();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    if (count == 0) count = 1;
    for (unsigned i = 0; i < count; ++i) {
        DirectBuffer* buffer = nullptr;
        try {
            buffer = new DirectBuffer();
        } catch (const std::bad_alloc&) {
            buffer = nullptr;
        }
        if (!buffer || buffer->getError() != 0 || buffer->changeSize(length) != 0) {
            delete buffer;
            delete made; // clear frees the buffers made so far
            return DB_ERR_NO_MEMORY;
        }
        buffer->setIoResult(KOS_FE_EOF);
        made->pool.add(buffer);
    }
    made->pBlock = made->pool.getHeadPtr();
    pool = made;
    return 0;
}

void ReadBufferPool::deallocate(ReadBufferPool*& pool) {
    if (!pool) return;
    delete pool; // the destructor detaches and frees
    pool = nullptr;
}

void ReadBufferPool::clear() {
    if (pFile) pFile->detachReadPool(this);
    waitOnIos();
    delete pAssembly;
    pAssembly = nullptr;
    while (DirectBuffer* buffer = pool.getHeadPtr()) {
        pool.remove(buffer);
        delete buffer;
    }
    pBlock = nullptr;
    nextAddress = 0;
    blockReady = forwardPass = reversePass = endOfFile = false;
    lastNext = 0;
    lastSerial = 0;
    pFile = nullptr;
}

void ReadBufferPool::reset() {
    waitOnIos();
    for (DirectBuffer* buffer = pool.getHeadPtr(); buffer; buffer = buffer->getNext()) {
        if (buffer->getData()) std::memset(buffer->getData(), 0, buffer->getLength());
        markEmpty(buffer, 0);
    }
    pBlock = pool.getHeadPtr();
    nextAddress = 0;
    blockReady = forwardPass = reversePass = endOfFile = false;
    lastNext = 0;
    lastSerial = 0;
}

void ReadBufferPool::waitOnIos() {
    for (DirectBuffer* buffer = pool.getHeadPtr(); buffer; buffer = buffer->getNext())
        buffer->waitForIo();
}

const uint8_t* ReadBufferPool::getBlockPointer() const {
    return pBlock ? dataOf(pBlock) : nullptr;
}

uint64_t ReadBufferPool::getBlockIoAddress() const {
    return pBlock ? pBlock->getIoAddress() : 0;
}

unsigned ReadBufferPool::getBlockIoLength() const {
    return pBlock ? pBlock->getIoLength() : 0;
}

int ReadBufferPool::getBlockIoResult() const {
    return pBlock ? pBlock->getIoResult() : KOS_FE_EOF;
}

// ---- ReadJournal: life cycle ---------------------------------------------------------

ReadJournal::ReadJournal(EngineContext* context) : JournalFile(context, "ReadJournal Lock") {
    _initVars();
    _number = 0;
}

ReadJournal::~ReadJournal() {
    _waitOnIos();
    if (_dFile)
        close();
    else
        _cleanUpBuffers();
}

void ReadJournal::setHeaderWaitForTests(unsigned attempts, unsigned intervalMs) {
    headerWaitAttempts.store(attempts);
    headerWaitInterval.store(intervalMs);
}

void ReadJournal::_initVars() {
    _pools = nullptr;
    _sectorSize = 0;
    _blockSize = 0;
    _buffers = 0;
    _statistics = false;
    _compressed = false;
    _workFile = false;
    _workFilePath.clear();
    _initialiseOnOpen = true;
}

int ReadJournal::open(const char* directory, const char* fileName, unsigned mode) {
    KosLockGuard<ThreadMutex__> guard(_lock);
    if (_dFile) {
        // Reopening: keep the settings made for this open.
        uint32_t blockSize = _blockSize, buffers = _buffers;
        bool initialiseOnOpen = _initialiseOnOpen;
        close();
        _blockSize = blockSize;
        _buffers = buffers;
        _initialiseOnOpen = initialiseOnOpen;
    }
    if (!fileName) fileName = "";
    // Read-only, sharing reads and writes, never prompting, quiet about a
    // missing file; unbuffered unless asked otherwise.
    unsigned flags =
        KOSFile::OpenQuiet | ((mode & ModeBuffered) ? 0u : unsigned(KOSFile::OpenUnbuffered));
    int rc = _openFile(directory, fileName, KOSFile::ModeRead, KOSFile::ShareAll, flags);

    size_t nameLength = std::strlen(fileName);
    if (rc == KOS_FE_NOT_FOUND && nameLength > 0 && fileName[nameLength - 1] != '_') {
        KelpTextString compressed(fileName);
        compressed.data()[nameLength - 1] = '_';
        char workName[512];
        std::snprintf(workName, sizeof workName, "%s[%u]", fileName, kosGetCurrentThreadId());
        int expanded = _decompressJournalFile(directory, compressed.c_string(), workName);
        if (expanded != 0) {
            rc = expanded;
        } else {
            KelpTextString path(directory ? directory : "");
            kosNormaliseDirectory(path);
            path += workName;
            _workFilePath = path;
            _log().infoMessage("journal uncompressed as %s", _workFilePath.c_string());
            _workFile = true;
            rc = _openFile(directory, workName, KOSFile::ModeRead, KOSFile::ShareAll, flags);
            if (rc != 0) {
                // Nobody will close this reader: take the work file away now.
                kosFileDelete(_workFilePath.c_string());
                _workFile = false;
                _workFilePath.clear();
            }
        }
    }
    if (rc != 0) return BaseFile::mapIOError(rc);

    if (_buffers == 0) _buffers = DefaultBuffers;
    if (_blockSize == 0) _blockSize = DefaultBlockSize;
    _blockSize = uint32_t(roundUp(_blockSize, _sector()));
    return _initialiseOnOpen ? initialise() : 0;
}

int ReadJournal::initialise() {
    KosLockGuard<ThreadMutex__> guard(_lock);
    _header.clear();
    int rc = _readHeader();
    if (rc != 0 && rc != DB_ERR_END_OF_FILE) return rc;
    // A writer that is creating the journal has not written its header yet.
    // A 6.0-format header has no checksum field (its bytes are unused): it
    // is complete as it stands, and no writer is still creating it.
    auto unwritten = [this] {
        return _header.getChecksum() == 0 && !_header.hasLevel(LogHeaderRecord::Level60);
    };
    const unsigned attempts = headerWaitAttempts.load();
    for (unsigned i = 0; i < attempts && unwritten(); ++i) {
        kosSleep(headerWaitInterval.load());
        rc = _readHeader();
        if (rc != 0 && rc != DB_ERR_END_OF_FILE) return rc;
    }
    rc = _readHeader();
    if (rc != 0) return rc;

    if (_header.hasLevel(LogHeaderRecord::CurrentLevel)) {
        rc = _checkHeaderChecksum();
        if (rc == 0) _number = _header.getJournalNumber();
        return rc;
    }
    if (_header.hasLevel(LogHeaderRecord::Level60)) {
        _log().infoMessage("Converting %s 6.0 format journal header", getPathName());
        _convertHeader();
        _number = _header.getJournalNumber();
        return DB_ERR_JOURNAL_NOT_CURRENT;
    }
    _log().logMessage("ReadJournal initialise: Incompatible header format in %s - expected %s, "
                      "found %s",
                      getPathName(), LogHeaderRecord::CurrentLevel, _header.getLevel().c_string());
    return DB_ERR_UNSUPPORTED_LEVEL;
}

int ReadJournal::close() {
    KosLockGuard<ThreadMutex__> guard(_lock);
    _waitOnIos();
    _cleanUpBuffers();
    int rc = _dFile ? BaseFile::mapIOError(_closeFile()) : 0;
    if (_workFile && !_workFilePath.isEmpty()) {
        if (kosFileDelete(_workFilePath.c_string()) == 0)
            _log().infoMessage("journal work file %s removed", _workFilePath.c_string());
    }
    _initVars();
    return rc;
}

void ReadJournal::_cleanUpBuffers() {
    while (DirectBuffer* buffer = _physicalBuffers.getHeadPtr()) {
        _physicalBuffers.remove(buffer);
        buffer->waitForIo();
        if (_dFile && buffer->getFile() == _dFile) _dFile->detachBuffer(buffer);
        delete buffer;
    }
    // Pools are their callers': detached here, freed by deallocate.
    while (ReadBufferPool* pool = _pools) {
        _detachPoolBuffers(pool);
        _readPoolRemove(pool);
        pool->pFile = nullptr;
        pool->forwardPass = pool->reversePass = pool->blockReady = false;
    }
}

void ReadJournal::_waitOnIos() {
    for (DirectBuffer* buffer = _physicalBuffers.getHeadPtr(); buffer; buffer = buffer->getNext())
        buffer->waitForIo();
    for (ReadBufferPool* pool = _pools; pool; pool = pool->next)
        pool->waitOnIos();
}

// ---- pools -------------------------------------------------------------------------------

int ReadJournal::allocateReadPool(ReadBufferPool*& pool) {
    uint32_t blockSize = _blockSize ? _blockSize : DefaultBlockSize;
    uint32_t buffers = _buffers ? _buffers : DefaultBuffers;
    return ReadBufferPool::allocate(pool, blockSize, buffers);
}

void ReadJournal::_readPoolAdd(ReadBufferPool* pool) {
    pool->prev = nullptr;
    pool->next = _pools;
    if (_pools) _pools->prev = pool;
    _pools = pool;
}

void ReadJournal::_readPoolRemove(ReadBufferPool* pool) {
    if (pool->prev)
        pool->prev->next = pool->next;
    else if (_pools == pool)
        _pools = pool->next;
    if (pool->next) pool->next->prev = pool->prev;
    pool->next = pool->prev = nullptr;
}

int ReadJournal::_detachPoolBuffers(ReadBufferPool* pool) {
    for (DirectBuffer* buffer = pool->pool.getHeadPtr(); buffer; buffer = buffer->getNext()) {
        buffer->waitForIo();
        if (!buffer->getFile()) continue;
        int rc = _dFile && buffer->getFile() == _dFile ? _dFile->detachBuffer(buffer)
                                                       : buffer->setFile(nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

int ReadJournal::attachReadPool(ReadBufferPool* pool) {
    KosLockGuard<ThreadMutex__> guard(_lock);
    if (pool->pFile == this) return 0;
    KOS_ASSERT_AT(pool->pFile == nullptr, "pPool->pFile == 0", __FILE__);
    if (!_dFile || !_dFile->isOpen()) return KOS_FE_NOT_OPEN;
    for (DirectBuffer* buffer = pool->pool.getHeadPtr(); buffer; buffer = buffer->getNext()) {
        int rc = _dFile->attachBuffer(buffer);
        if (rc != 0) {
            for (DirectBuffer* b = pool->pool.getHeadPtr(); b != buffer; b = b->getNext())
                _dFile->detachBuffer(b);
            pool->pFile = nullptr;
            return rc;
        }
    }
    _readPoolAdd(pool);
    pool->pFile = this;
    pool->forwardPass = pool->reversePass = pool->blockReady = false;
    pool->lastNext = 0;
    pool->lastSerial = 0;
    return 0;
}

int ReadJournal::detachReadPool(ReadBufferPool* pool) {
    KosLockGuard<ThreadMutex__> guard(_lock);
    if (!pool->pFile) return 0;
    KOS_ASSERT_AT(pool->pFile == this, "pPool->pFile == this", __FILE__);
    int rc = _detachPoolBuffers(pool);
    if (rc != 0) return rc;
    _readPoolRemove(pool);
    pool->pFile = nullptr;
    pool->forwardPass = pool->reversePass = pool->blockReady = false;
    return 0;
}

// ---- pass helpers ----------------------------------------------------------------------------

uint32_t ReadJournal::_firstRecordOffset() const {
    uint32_t length = getHeaderLength();
    return length ? length : getHeaderSize();
}

uint32_t ReadJournal::_checkNumber() const {
    return _number ? _number : _header.getJournalNumber();
}

int ReadJournal::_startBlockRead(DirectBuffer* buffer, uint64_t address, uint32_t length) {
    buffer->waitForIo();
    if (buffer->getLength() < length && buffer->changeSize(length) != 0) {
        markEmpty(buffer, address);
        return DB_ERR_NO_MEMORY;
    }
    buffer->setStartAddress(address);
    buffer->setEndAddress(address + length - 1);
    // A read refused at its start leaves its error as the I/O result, which
    // the wait for the block reports.
    buffer->startRead(address, length);
    return 0;
}

int ReadJournal::_waitBlock(ReadBufferPool* pool) {
    if (pool->blockReady) return 0;
    int rc = settle(pool->pBlock);
    if (rc == KOS_FE_EOF) return DB_ERR_END_OF_FILE;
    if (rc != 0) return BaseFile::mapIOError(rc);
    pool->blockReady = true;
    return 0;
}

int ReadJournal::_beginForwardPass(ReadBufferPool* pool, uint64_t offset) {
    for (DirectBuffer* buffer = pool->pool.getHeadPtr(); buffer; buffer = buffer->getNext())
        markEmpty(buffer, 0);
    const uint32_t sector = _sector();
    const uint64_t fileLength = getFileLength();
    pool->nextAddress = int64_t(roundDown(offset, sector));
    pool->endOfFile = false;
    for (DirectBuffer* buffer = pool->pool.getHeadPtr(); buffer; buffer = buffer->getNext()) {
        uint64_t address = uint64_t(pool->nextAddress);
        if (address >= fileLength) break;
        uint32_t length =
            uint32_t(std::min<uint64_t>(_blockSize, roundUp(fileLength - address, sector)));
        int rc = _startBlockRead(buffer, address, length);
        if (rc != 0) return rc;
        pool->nextAddress += length;
    }
    if (uint64_t(pool->nextAddress) >= fileLength) pool->endOfFile = true;
    pool->pBlock = pool->pool.getHeadPtr();
    pool->blockReady = false;
    pool->reversePass = false;
    pool->forwardPass = true;
    return 0;
}

// The buffer after this one in the ring.
static DirectBuffer* ringNext(const BufferPool& pool, DirectBuffer* buffer) {
    return buffer->getNext() ? buffer->getNext() : pool.getHeadPtr();
}

int ReadJournal::_advanceForward(ReadBufferPool* pool) {
    DirectBuffer* left = pool->pBlock;
    left->waitForIo();
    const uint64_t fileLength = getFileLength();
    const uint64_t address = uint64_t(pool->nextAddress);
    if (address < fileLength) {
        uint32_t length =
            uint32_t(std::min<uint64_t>(_blockSize, roundUp(fileLength - address, _sector())));
        int rc = _startBlockRead(left, address, length);
        if (rc != 0) return rc;
        pool->nextAddress += length;
        if (uint64_t(pool->nextAddress) >= fileLength) pool->endOfFile = true;
    } else {
        markEmpty(left, fileLength);
        pool->endOfFile = true;
    }
    pool->pBlock = ringNext(pool->pool, left);
    pool->blockReady = false;
    return _waitBlock(pool);
}

int ReadJournal::_seekForward(ReadBufferPool* pool, uint64_t position) {
    bool restarted = false;
    for (;;) {
        int rc = _waitBlock(pool);
        if (rc != 0 && rc != DB_ERR_END_OF_FILE) return rc;
        DirectBuffer* block = pool->pBlock;
        bool holds = rc == 0;
        if (holds && position >= block->getStartAddress() && position <= block->getEndAddress())
            return 0;
        if (holds && position > block->getEndAddress() && position < uint64_t(pool->nextAddress)) {
            rc = _advanceForward(pool);
            if (rc != 0 && rc != DB_ERR_END_OF_FILE) return rc;
            if (rc == 0 && pool->pBlock->getStartAddress() <= position) continue;
        }
        // Behind the current block, beyond the reads issued, or in a gap a
        // read cut short by the then end of the file left: read afresh.
        if (restarted || position >= getFileLength()) return DB_ERR_END_OF_FILE;
        restarted = true;
        rc = _beginForwardPass(pool, position);
        if (rc != 0) return rc;
    }
}

int ReadJournal::_moveBack(ReadBufferPool* pool) {
    DirectBuffer* left = pool->pBlock;
    left->waitForIo();
    const uint64_t address = uint64_t(pool->nextAddress);
    if (address > 0) {
        uint64_t start = address > _blockSize ? address - _blockSize : 0;
        int rc = _startBlockRead(left, start, uint32_t(address - start));
        if (rc != 0) return rc;
        pool->nextAddress = int64_t(start);
    } else {
        markEmpty(left, 0);
    }
    pool->pBlock = ringNext(pool->pool, left);
    pool->blockReady = false;
    return _waitBlock(pool);
}

uint32_t ReadJournal::_gather(ReadBufferPool* pool, uint64_t position, uint32_t length,
                              uint8_t* out) {
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = position + done;
        DirectBuffer* found = nullptr;
        for (DirectBuffer* b = pool->pool.getHeadPtr(); b; b = b->getNext()) {
            if (!mayHoldData(b) || at < b->getStartAddress() || at > b->getEndAddress()) continue;
            if (settle(b) != 0 || at > b->getEndAddress()) continue;
            found = b;
            break;
        }
        if (!found) break;
        uint32_t n = uint32_t(std::min<uint64_t>(length - done, found->getEndAddress() - at + 1));
        std::memcpy(out + done, dataOf(found) + (at - found->getStartAddress()), n);
        done += n;
    }
    return done;
}

int ReadJournal::_assembly(ReadBufferPool* pool, uint32_t length) {
    uint32_t wanted = std::max(_blockSize, length);
    if (pool->pAssembly && pool->pAssembly->getLength() >= length) return 0;
    if (!pool->pAssembly) {
        try {
            pool->pAssembly = new DirectBuffer();
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
    }
    if (pool->pAssembly->changeSize(wanted) != 0) {
        delete pool->pAssembly;
        pool->pAssembly = nullptr;
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

int ReadJournal::_assembleForward(ReadBufferPool* pool, uint64_t offset, uint32_t length,
                                  const uint8_t*& data) {
    int rc = _assembly(pool, length);
    if (rc != 0) return rc;
    uint8_t* out = static_cast<uint8_t*>(pool->pAssembly->getData());
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        rc = _seekForward(pool, at);
        if (rc != 0) return rc;
        DirectBuffer* block = pool->pBlock;
        uint32_t n = uint32_t(std::min<uint64_t>(length - done, block->getEndAddress() - at + 1));
        std::memcpy(out + done, dataOf(block) + (at - block->getStartAddress()), n);
        done += n;
    }
    data = out;
    return 0;
}

int ReadJournal::_classify(uint32_t offset, uint64_t afterSerial) {
    DirectBuffer* buffer = nullptr;
    int rc = allocatePhysicalBuffer(buffer);
    if (rc != 0) return rc;
    rc = classifyDamagedRecord(buffer, offset, afterSerial);
    deallocatePhysicalBuffer(buffer);
    return rc;
}

int ReadJournal::_frameFailure(const uint8_t* header, uint32_t offset, uint64_t fileLength,
                               uint64_t afterSerial, const char* where, int line) {
    const AuditRecord* rec = AuditRecord::at(header);
    KomLSN next = rec->getNextLSN();
    if (next.offset == 0)
        _log().trace("[ReadJournal::%s] pRec->nextLSN.offset is zero @(%d)", where, line);
    else if (next.offset <= offset)
        _log().trace("[ReadJournal::%s] pRec->nextLSN.offset <= address @(%d)", where, line);
    const bool withChecksum = hasRecordChecksums();
    uint32_t extent = 0;
    if (checkRecordFrame(header, offset, ~uint64_t(0), _checkNumber(), withChecksum, extent) == 0) {
        // A sound frame that the file does not hold yet: cut short, or
        // still being written.
        _log().trace("[ReadJournal::%s] record at %u of %u bytes reaches beyond the end of the "
                     "file (%llu) => partial record @(%d)",
                     where, offset, extent, (unsigned long long)fileLength, line);
        return DB_ERR_PARTIAL_RECORD;
    }
    _log().trace("[ReadJournal::%s] record at %u has an invalid frame: length %u, next offset %u "
                 "@(%d)",
                 where, offset, rec->getLength(), next.offset, line);
    if (!withChecksum) return DB_ERR_INVALID_JOURNAL_RECORD;
    return _classify(offset, afterSerial);
}

// ---- reading forward ----------------------------------------------------------------------------

int ReadJournal::readForward(ReadBufferPool* pool, AuditRecord*& record, unsigned offset) {
    record = nullptr;
    KOS_PRECONDITION(pool != nullptr && pool->pFile == this);
    int rc = _readForward(pool, record, offset);
    // After a failure or at the end of the stream the next read starts from
    // fresh file data: the journal may still be growing.
    if (rc != 0 || record->isTrailer()) pool->forwardPass = false;
    if (rc != 0) record = nullptr;
    return rc;
}

int ReadJournal::_readForward(ReadBufferPool* pool, AuditRecord*& record, unsigned offset) {
    if (offset < _firstRecordOffset()) return DB_ERR_BEYOND_END;
    uint64_t fileLength = getFileLength();
    if (offset > fileLength) return DB_ERR_END_OF_FILE;
    int rc = 0;
    if (!pool->forwardPass && (rc = _beginForwardPass(pool, offset)) != 0) return rc;
    if ((rc = _seekForward(pool, offset)) != 0) return rc;

    // A read at the next LSN of the record this pool returned last is a walk
    // along the stream: a bad position there is the stream's damage.
    const bool walking = pool->lastNext != 0 && offset == pool->lastNext;
    const uint64_t afterSerial = walking ? pool->lastSerial : 0;
    const bool withChecksum = hasRecordChecksums();

    DirectBuffer* block = pool->pBlock;
    const uint8_t* at = dataOf(block) + (offset - block->getStartAddress());
    uint64_t inBlock = block->getEndAddress() - offset + 1;
    if (inBlock >= AuditTrailerLength && isTrailer(at)) {
        pool->lastNext = 0;
        record = AuditRecord::at(const_cast<uint8_t*>(at));
        return 0;
    }

    // The record header, in place or copied together from the buffers.
    const uint8_t* header = at;
    uint32_t have = AuditHeaderLength;
    if (inBlock < AuditHeaderLength) {
        std::memset(pool->headerCopy, 0, sizeof pool->headerCopy);
        have = _gather(pool, offset, AuditHeaderLength, pool->headerCopy);
        fileLength = getFileLength();
        if (have < AuditHeaderLength && offset + uint64_t(AuditHeaderLength) <= fileLength) {
            // The rest is not in the buffers yet: read afresh from the offset.
            if ((rc = _beginForwardPass(pool, offset)) != 0) return rc;
            if ((rc = _seekForward(pool, offset)) != 0) return rc;
            std::memset(pool->headerCopy, 0, sizeof pool->headerCopy);
            have = _gather(pool, offset, AuditHeaderLength, pool->headerCopy);
            block = pool->pBlock;
            at = dataOf(block) + (offset - block->getStartAddress());
        }
        header = pool->headerCopy;
    }

    if (have >= 5 && isTrailer(header)) {
        if (have < AuditTrailerLength) return DB_ERR_PARTIAL_RECORD;
        pool->lastNext = 0;
        record = AuditRecord::at(const_cast<uint8_t*>(header));
        return 0;
    }
    if (have < 4 || !isRecordStart(header)) {
        if (walking) return _classify(offset, afterSerial);
        _log().trace("[ReadJournal::readForward] expecting trailer: sync=0x%08X type=0x%02X @(%d)",
                     have >= 4 ? le::getU32(header) : 0u, have >= 5 ? header[4] : 0u, __LINE__);
        return DB_ERR_INVALID_JOURNAL_RECORD;
    }
    if (have < AuditHeaderLength) {
        _log().trace("[ReadJournal::readForward] record header at %u cut by the end of the file "
                     "=> partial record @(%d)",
                     offset, __LINE__);
        return DB_ERR_PARTIAL_RECORD;
    }

    uint32_t extent = 0;
    if (checkRecordFrame(header, offset, fileLength, _checkNumber(), withChecksum, extent) != 0)
        return _frameFailure(header, offset, fileLength, afterSerial, "readForward", __LINE__);

    // The bytes to hand out: the record and its checksum word; in the 6.0
    // format the whole extent and the successor's sync word.
    uint32_t need;
    if (withChecksum) {
        need = auditRecordExtent(AuditRecord::at(header)->getLength());
    } else {
        if (uint64_t(offset) + extent + 4 > fileLength) {
            _log().trace("[ReadJournal::readForward] next sync field is null => partial record "
                         "@(%d)",
                         __LINE__);
            return DB_ERR_PARTIAL_RECORD;
        }
        need = extent + 4;
    }
    const uint8_t* data = nullptr;
    if (header == at && offset + uint64_t(need) - 1 <= block->getEndAddress()) {
        data = at;
    } else {
        rc = _assembleForward(pool, offset, need, data);
        if (rc == DB_ERR_END_OF_FILE) return DB_ERR_PARTIAL_RECORD;
        if (rc != 0) return rc;
    }

    if (withChecksum) {
        if (verifyRecord(data, need, offset, _checkNumber(), true) != 0) {
            _log().trace("[ReadJournal::readForward] record at %u fails its check @(%d)", offset,
                         __LINE__);
            return _classify(offset, afterSerial);
        }
    } else {
        uint32_t successor = le::getU32(data + extent);
        if (successor != AUDIT_SYNC_WORD && successor != AUDIT_TRAILER_WORD) {
            if (successor == 0)
                _log().trace("[ReadJournal::readForward] next sync field is null => partial "
                             "record @(%d)",
                             __LINE__);
            else
                _log().trace("[ReadJournal::readForward] next sync field contains: 0x%08x @(%d)",
                             successor, __LINE__);
            return DB_ERR_PARTIAL_RECORD;
        }
    }
    record = AuditRecord::at(const_cast<uint8_t*>(data));
    pool->lastNext = offset + extent;
    pool->lastSerial = record->getSerialNumber();
    return 0;
}

// ---- reading backward
// ------------------------------------------------------------------------------

int ReadJournal::_beginReversePass(ReadBufferPool* pool, uint64_t offset) {
    for (DirectBuffer* buffer = pool->pool.getHeadPtr(); buffer; buffer = buffer->getNext())
        markEmpty(buffer, 0);
    pool->forwardPass = pool->reversePass = pool->blockReady = false;
    DirectBuffer* first = pool->pool.getHeadPtr();
    const uint32_t sector = _sector();
    const uint64_t fileLength = getFileLength();
    const uint64_t fileEnd = roundUp(fileLength, sector);
    const uint64_t readStart = roundDown(offset, sector);
    const uint64_t headerEnd = std::min(roundUp(offset + AuditHeaderLength, sector), fileEnd);
    if (headerEnd <= offset) return DB_ERR_END_OF_FILE;

    // The header first, to learn how far the record reaches.
    int rc = _startBlockRead(first, readStart, uint32_t(headerEnd - readStart));
    if (rc != 0) return rc;
    rc = settle(first);
    if (rc == KOS_FE_EOF || (rc == 0 && first->getEndAddress() < offset)) return DB_ERR_END_OF_FILE;
    if (rc != 0) return BaseFile::mapIOError(rc);
    const uint8_t* header = dataOf(first) + (offset - readStart);
    const uint64_t available = first->getEndAddress() - offset + 1;
    uint32_t need;
    if (available >= AuditTrailerLength && isTrailer(header)) {
        need = AuditTrailerLength;
    } else if (available >= 4 && isRecordStart(header)) {
        if (available < AuditHeaderLength) return DB_ERR_PARTIAL_RECORD;
        const bool withChecksum = hasRecordChecksums();
        uint32_t extent = 0;
        if (checkRecordFrame(header, uint32_t(offset), fileLength, _checkNumber(), withChecksum,
                             extent) != 0)
            return _frameFailure(header, uint32_t(offset), fileLength, 0, "readReverse", __LINE__);
        uint32_t length = AuditRecord::at(header)->getLength();
        need = withChecksum ? auditRecordExtent(length) : length;
    } else {
        _log().trace("[ReadJournal::readReverse] no record or trailer at %llu: 0x%08x @(%d)",
                     (unsigned long long)offset, available >= 4 ? le::getU32(header) : 0u,
                     __LINE__);
        return DB_ERR_NO_RECORD_AT_OFFSET;
    }

    // The first buffer ends with the record; the others read the blocks
    // before it, down to offset 0.
    const uint64_t recordEnd = std::min(roundUp(offset + need, sector), fileEnd);
    const uint64_t firstLength = std::max<uint64_t>(_blockSize, recordEnd - readStart);
    const uint64_t firstStart = recordEnd > firstLength ? recordEnd - firstLength : 0;
    rc = _startBlockRead(first, firstStart, uint32_t(recordEnd - firstStart));
    if (rc != 0) return rc;
    pool->nextAddress = int64_t(firstStart);
    for (DirectBuffer* buffer = first->getNext(); buffer && pool->nextAddress > 0;
         buffer = buffer->getNext()) {
        uint64_t address = uint64_t(pool->nextAddress);
        uint64_t start = address > _blockSize ? address - _blockSize : 0;
        rc = _startBlockRead(buffer, start, uint32_t(address - start));
        if (rc != 0) return rc;
        pool->nextAddress = int64_t(start);
    }
    pool->pBlock = first;
    pool->endOfFile = false;
    pool->reversePass = true;
    return 0;
}

int ReadJournal::readReverse(ReadBufferPool* pool, AuditRecord*& record, unsigned offset) {
    record = nullptr;
    KOS_PRECONDITION(pool != nullptr && pool->pFile == this);
    if (offset < _firstRecordOffset()) return DB_ERR_BEYOND_END;
    if (offset > getFileLength()) return DB_ERR_END_OF_FILE;
    int rc = _readReverse(pool, record, offset, false);
    if (rc == NeedFreshPass) {
        pool->reversePass = false;
        rc = _readReverse(pool, record, offset, true);
        if (rc == NeedFreshPass) rc = DB_ERR_PARTIAL_RECORD;
    }
    if (rc != 0 || record->isTrailer()) pool->reversePass = false;
    if (rc != 0) record = nullptr;
    return rc;
}

int ReadJournal::_readReverse(ReadBufferPool* pool, AuditRecord*& record, unsigned offset,
                              bool fresh) {
    int rc = 0;
    if (!pool->reversePass && (rc = _beginReversePass(pool, offset)) != 0) return rc;
    rc = _waitBlock(pool);
    if (rc != 0) return rc == DB_ERR_END_OF_FILE ? NeedFreshPass : rc;
    const uint64_t fileLength = getFileLength();
    const bool withChecksum = hasRecordChecksums();

    // The header, from whichever buffers hold it.
    std::memset(pool->headerCopy, 0, sizeof pool->headerCopy);
    uint32_t have = _gather(pool, offset, AuditHeaderLength, pool->headerCopy);
    const uint8_t* header = pool->headerCopy;
    uint32_t need;
    if (have >= AuditTrailerLength && isTrailer(header)) {
        need = AuditTrailerLength;
    } else if (have < AuditHeaderLength && offset + uint64_t(AuditHeaderLength) <= fileLength) {
        return NeedFreshPass;
    } else if (have >= 4 && isRecordStart(header)) {
        if (have < AuditHeaderLength) return DB_ERR_PARTIAL_RECORD;
        uint32_t extent = 0;
        if (checkRecordFrame(header, offset, fileLength, _checkNumber(), withChecksum, extent) != 0)
            return _frameFailure(header, offset, fileLength, 0, "readReverse", __LINE__);
        uint32_t length = AuditRecord::at(header)->getLength();
        need = withChecksum ? auditRecordExtent(length) : length;
    } else {
        if (have == 0) return NeedFreshPass;
        _log().trace("[ReadJournal::readReverse] no record or trailer at %u: 0x%08x @(%d)", offset,
                     have >= 4 ? le::getU32(header) : 0u, __LINE__);
        return DB_ERR_NO_RECORD_AT_OFFSET;
    }

    // Move the ring back while the record ends before the current block.
    const uint64_t lastByte = uint64_t(offset) + need - 1;
    while (lastByte < pool->pBlock->getStartAddress()) {
        if ((rc = _moveBack(pool)) != 0) return fresh ? rc : NeedFreshPass;
    }
    DirectBuffer* block = pool->pBlock;
    const uint8_t* data = nullptr;
    if (offset >= block->getStartAddress() && lastByte <= block->getEndAddress()) {
        data = dataOf(block) + (offset - block->getStartAddress());
    } else {
        // The record crosses blocks: its parts are in the current block and
        // the older ones read behind it.
        if ((rc = _assembly(pool, need)) != 0) return rc;
        uint8_t* out = static_cast<uint8_t*>(pool->pAssembly->getData());
        if (_gather(pool, offset, need, out) < need) return NeedFreshPass;
        data = out;
    }

    if (need != AuditTrailerLength || !isTrailer(data)) {
        if (withChecksum && verifyRecord(data, need, offset, _checkNumber(), true) != 0) {
            _log().trace("[ReadJournal::readReverse] record at %u fails its check @(%d)", offset,
                         __LINE__);
            return _classify(offset, 0);
        }
    }
    record = AuditRecord::at(const_cast<uint8_t*>(data));
    return 0;
}

// ---- one record, blocks
// ------------------------------------------------------------------------------

int ReadJournal::readRecord(DirectBuffer* buffer, AuditRecord*& record, unsigned offset,
                            unsigned expectedLength) {
    record = nullptr;
    if (offset < _firstRecordOffset()) return DB_ERR_BEYOND_END;
    uint64_t fileLength = getFileLength();
    if (offset > fileLength) return DB_ERR_END_OF_FILE;
    int rc;
    {
        KosLockGuard<ThreadMutex__> guard(_lock);
        rc = _dFile ? _dFile->attachBuffer(buffer) : int(KOS_FE_NOT_OPEN);
    }
    if (rc != 0) return rc;

    const bool withChecksum = hasRecordChecksums();
    const uint32_t number = _checkNumber();
    uint64_t wanted = uint64_t(expectedLength) + RecordReadSlack;
    rc = DB_ERR_INVALID_JOURNAL_RECORD;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fileLength = getFileLength();
        // Never more than the file holds from the offset on.
        uint32_t length = uint32_t(std::min<uint64_t>(wanted, fileLength - offset + _sector()));
        const uint8_t* data = nullptr;
        uint32_t available = 0;
        rc = _readRange(buffer, offset, length, data, available);
        if (rc != 0) break;
        if (available >= AuditTrailerLength && isTrailer(data)) {
            record = AuditRecord::at(const_cast<uint8_t*>(data));
            break;
        }
        rc = DB_ERR_INVALID_JOURNAL_RECORD;
        if (available < 4 || !isRecordStart(data)) {
            uint32_t word = available >= 4 ? le::getU32(data) : 0;
            if (word == 0)
                _log().traceItem(ReadRecordTraceBit,
                                 "[ReadJournal::readRecord] address %d header sync field is null "
                                 "=> non-present record @(%d)",
                                 int(offset), __LINE__);
            else
                _log().traceItem(ReadRecordTraceBit,
                                 "[ReadJournal::readRecord] address %d header sync field "
                                 "contains: 0x%08x @(%d)",
                                 int(offset), word, __LINE__);
            break;
        }
        const AuditRecord* rec = AuditRecord::at(data);
        KomLSN next = available >= AuditHeaderLength ? rec->getNextLSN() : KomLSN();
        if (available >= AuditHeaderLength && next.offset <= offset) {
            _log().traceItem(ReadRecordTraceBit,
                             "[ReadJournal::readRecord] pRec->nextLSN.offset(%d) <= address(%d) "
                             "@(%d)",
                             int(next.offset), int(offset), __LINE__);
            // A record header with a broken frame is damage (records carry
            // checksums): the torn end of the stream, or corruption.
            if (withChecksum) rc = classifyDamagedRecord(buffer, offset, 0);
            break;
        }
        // A frame that would be sound in a longer file: a record still being
        // written (or cut), which the file does not hold yet.
        uint32_t extent = 0;
        const bool plausible =
            available >= AuditHeaderLength &&
            checkRecordFrame(data, offset, ~uint64_t(0), number, withChecksum, extent) == 0;
        if (available < AuditHeaderLength ||
            (next.offset > fileLength && (plausible || !withChecksum))) {
            _log().traceItem(ReadRecordTraceBit,
                             "[ReadJournal::readRecord] address %d, file write extending - "
                             "target address %d beyond current eof %d @(%d)",
                             int(offset), int(next.offset), int(fileLength), __LINE__);
            break;
        }
        if (!plausible ||
            checkRecordFrame(data, offset, fileLength, number, withChecksum, extent) != 0) {
            _log().traceItem(ReadRecordTraceBit,
                             "[ReadJournal::readRecord] address %d length %d next offset %d: "
                             "invalid frame @(%d)",
                             int(offset), int(rec->getLength()), int(next.offset), __LINE__);
            if (withChecksum) rc = classifyDamagedRecord(buffer, offset, 0);
            break;
        }
        if (withChecksum) {
            uint32_t needed = auditRecordExtent(rec->getLength());
            if (available >= needed) {
                if (verifyRecord(data, available, offset, number, true) == 0) {
                    record = AuditRecord::at(const_cast<uint8_t*>(data));
                    rc = 0;
                } else {
                    _log().traceItem(ReadRecordTraceBit,
                                     "[ReadJournal::readRecord] address %d fails its check @(%d)",
                                     int(offset), __LINE__);
                    rc = classifyDamagedRecord(buffer, offset, 0);
                }
                break;
            }
        } else {
            if (available >= uint64_t(extent) + 8 && isTrailer(data + extent)) {
                record = AuditRecord::at(const_cast<uint8_t*>(data));
                rc = 0;
                break;
            }
            if (available >= uint64_t(extent) + 65) {
                uint32_t word = le::getU32(data + extent);
                if (word == AUDIT_SYNC_WORD) {
                    record = AuditRecord::at(const_cast<uint8_t*>(data));
                    rc = 0;
                } else {
                    if (word == 0)
                        _log().traceItem(ReadRecordTraceBit,
                                         "[ReadJournal::readRecord] address %d next header sync "
                                         "field at %d is null => partial record @(%d)",
                                         int(offset), int(offset + extent), __LINE__);
                    else
                        _log().traceItem(ReadRecordTraceBit,
                                         "[ReadJournal::readRecord] address %d next header sync "
                                         "field at %d contains: 0x%08x @(%d)",
                                         int(offset), int(offset + extent), word, __LINE__);
                    rc = DB_ERR_PARTIAL_RECORD;
                }
                break;
            }
        }
        // The first read was too short for the record.
        if (attempt == 0) {
            _log().traceItem(ReadRecordTraceBit,
                             "[ReadJournal::readRecord] address %d length %d "
                             "pRec->nextLSN.offset (%d) (io at %d for %d) retrying with length "
                             "%d @(%d)",
                             int(offset), int(expectedLength), int(next.offset),
                             int(buffer->getIoAddress()), int(buffer->getIoLength()), int(extent),
                             __LINE__);
            wanted = uint64_t(extent) + RecordReadSlack;
        } else {
            _log().traceItem(ReadRecordTraceBit,
                             "[ReadJournal::readRecord] address %d length %d "
                             "pRec->nextLSN.offset (%d) (io at %d for %d) retries exceeded @(%d)",
                             int(offset), int(expectedLength), int(next.offset),
                             int(buffer->getIoAddress()), int(buffer->getIoLength()), __LINE__);
            rc = DB_ERR_INVALID_JOURNAL_RECORD;
        }
    }
    {
        KosLockGuard<ThreadMutex__> guard(_lock);
        buffer->waitForIo();
        if (_dFile && buffer->getFile() == _dFile) _dFile->detachBuffer(buffer);
    }
    if (rc != 0) record = nullptr;
    return rc;
}

int ReadJournal::readBlock(ReadBufferPool* pool) {
    KOS_PRECONDITION(pool != nullptr && pool->pFile == this);
    int rc;
    if (!pool->forwardPass) {
        rc = _beginForwardPass(pool, 0);
    } else {
        // Refill the buffer being left with the block after the last one
        // issued, and move on.
        DirectBuffer* left = pool->pBlock;
        left->waitForIo();
        const uint64_t fileLength = getFileLength();
        const uint64_t address = uint64_t(pool->nextAddress);
        rc = 0;
        if (address < fileLength) {
            uint32_t length =
                uint32_t(std::min<uint64_t>(_blockSize, roundUp(fileLength - address, _sector())));
            rc = _startBlockRead(left, address, length);
            pool->nextAddress += length;
            if (uint64_t(pool->nextAddress) >= fileLength) pool->endOfFile = true;
        } else {
            markEmpty(left, fileLength);
            pool->endOfFile = true;
        }
        pool->pBlock = ringNext(pool->pool, left);
        pool->blockReady = false;
    }
    if (rc != 0) return rc;
    rc = settle(pool->pBlock);
    pool->blockReady = rc == 0;
    return rc;
}

// ---- compressed journals
// -----------------------------------------------------------------------------

int ReadJournal::_decompressJournalFile(const char* directory, const char* compressedName,
                                        const char* workName) {
    KelpTextString dir(directory ? directory : "");
    kosNormaliseDirectory(dir);
    KelpTextString compressedPath = dir;
    compressedPath += compressedName;
    KelpTextString workPath = dir;
    workPath += workName;

    ReadJournal source(nullptr);
    source.setInitialiseOnOpen(false);
    source.setBlockSize(ExpandBlockSize);
    source.setBuffers(ExpandBuffers);
    int rc = source.open(directory, compressedName, 0x100);
    if (rc != 0) return rc;

    KOSRandomFile* out = nullptr;
    try {
        out = new KOSRandomFile();
    } catch (const std::bad_alloc&) {
        source.close();
        return DB_ERR_NO_MEMORY;
    }
    // A new file that only this thread writes.
    rc = out->open(workPath.c_string(), KOSFile::ModeWriteNew, KOSFile::ShareExclusive,
                   KOSFile::AccessNormal, 0);
    if (rc != 0) {
        delete out;
        source.close();
        return BaseFile::mapIOError(rc);
    }
    _log().infoMessage("Uncompressing journal %s ...", compressedPath.c_string());

    ReadBufferPool* pool = nullptr;
    rc = source.allocateReadPool(pool);
    if (rc == 0) rc = source.attachReadPool(pool);
    if (rc == 0) {
        ExpandContext context;
        context.source = &source;
        context.pool = pool;
        context.out = out;
        int expanded =
            cmpExpandBinary(&ReadJournal::_readBuffer, &ReadJournal::_writeBuffer, &context);
        // The cause first: a failed read or write also fails the expander.
        rc = context.readError    ? context.readError
             : context.writeError ? context.writeError
                                  : expanded;
    }
    if (pool) {
        source.detachReadPool(pool);
        ReadBufferPool::deallocate(pool);
    }
    int closed = out->close();
    delete out;
    source.close();
    if (rc == 0 && closed != 0) rc = BaseFile::mapIOError(closed);
    if (rc != 0) kosFileDelete(workPath.c_string()); // no partial work file stays behind
    return rc;
}

unsigned ReadJournal::_readBuffer(DirectBuffer** buffer, void* context, bool* end) {
    auto* expand = static_cast<ExpandContext*>(context);
    if (*end) return 0; // the expander gives its last buffer back: nothing to do
    int rc = expand->source->readBlock(expand->pool);
    if (rc != 0) {
        if (rc != KOS_FE_EOF) expand->readError = BaseFile::mapIOError(rc);
        *buffer = nullptr;
        *end = true;
        return 0;
    }
    *buffer = expand->pool->pBlock;
    return expand->pool->getBlockIoLength();
}

unsigned ReadJournal::_writeBuffer(char* data, unsigned* length, void* context) {
    auto* expand = static_cast<ExpandContext*>(context);
    int rc = expand->out->write(data, expand->offset, *length);
    if (rc != 0) {
        if (expand->writeError == 0) expand->writeError = BaseFile::mapIOError(rc);
        return unsigned(rc);
    }
    expand->offset += *length;
    return 0;
}

} // namespace zev
