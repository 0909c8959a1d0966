// The journal reader: ReadJournal reads the records of one journal file,
// through ReadBufferPool objects, each a ring of unbuffered read buffers that
// asynchronous reads keep filled ahead of (forward) or behind (backward) the
// reading thread.
//
// Modes:
//   readForward  the record or trailer at an offset, reading ahead; records
//                that cross blocks are assembled in the pool's assembly buffer
//   readReverse  the record or trailer at an offset, reading behind (undo
//                chains, newest to oldest)
//   readRecord   one record at an offset into the caller's buffer
//   readBlock    the file block by block from offset 0 (tools, expansion)
//   readRandom   (JournalFile) one record into a physical buffer
//
// Every record a read returns has been verified: its frame (sync word,
// length, next LSN) is bounded by the file length and MaxAuditRecordLength
// before anything is allocated or read for it, and its checksum word (not
// in 6.0-format journals) matches. A record that fails is never returned:
// it is 3135 when nothing valid of this journal follows it (the torn end of
// a crash journal, or a record still being written) and 3098 when a valid
// record with a higher serial number follows (corruption). A record whose
// extent runs past the current end of the file is 3135 as well. readForward
// and readReverse return a verified record even when the bytes after it are
// damaged; the next read, at its next LSN, reports the damage. At an offset
// that holds neither a record nor a trailer readForward gives 3065 (3135 or
// 3098 when the offset is the next LSN of the record the pool returned
// last: a walk reached the end of the valid stream), readReverse 3130.
//
// A journal found only compressed ("db%.10lu.lo_") is expanded by open into
// the work file "<name>[<thread id>]" in the same directory, read from there
// and removed by close. A failed expansion leaves no work file behind.
//
// Calling order of a reading thread: allocateReadPool, attachReadPool, any
// number of reads (ReadBufferPool::reset between passes when wanted),
// detachReadPool, ReadBufferPool::deallocate. A pool belongs to one thread
// at a time; several threads read one journal through their own pools. The
// journal lock guards the file object, the pool list and the physical
// buffers; the reads themselves take no lock. A failed read, and a read that
// returns the trailer, end the pool's pass, so the next read starts from
// fresh file data (a journal may still be growing).
//
// Ownership: pools are the caller's. close (and the destructor) detaches
// pools still attached but never frees them; deallocate of a pool that is
// still attached detaches it first.
#pragma once

#include <cstdint>

#include "journal/journal_file.h"
#include "kelp_string.h"
#include "komdb_heap.h"
#include "kos_direct_file.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class ReadJournal;

// A ring of read buffers used by one reading thread.
class KOS_EXPORT ReadBufferPool {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    ReadBufferPool() = default;
    // Frees whatever buffers are left (clear).
    ~ReadBufferPool();
    ReadBufferPool(const ReadBufferPool&) = delete;
    ReadBufferPool& operator=(const ReadBufferPool&) = delete;

    // A new pool of count buffers of length bytes, each holding nothing
    // (I/O result 5009); 0, or 3018 with pool null and everything freed.
    static int allocate(ReadBufferPool*& pool, unsigned length, unsigned count);
    // Frees the buffers (assembly buffer included) and the pool; pool
    // becomes null. A pool still attached is detached first.
    static void deallocate(ReadBufferPool*& pool);

    // Frees every buffer; the pool holds nothing afterwards.
    void clear();
    // Waits for every read and zeroes the buffers; the next read begins a
    // new pass.
    void reset();
    void waitOnIos();

    void setNext(ReadBufferPool* pool) { next = pool; }
    ReadBufferPool* getNext() const { return next; }
    void setPrev(ReadBufferPool* pool) { prev = pool; }
    ReadBufferPool* getPrev() const { return prev; }
    ReadJournal* getFile() const { return pFile; }

    // The current block (after readBlock): its data, the file offset and
    // length of its last read, and that read's result.
    const uint8_t* getBlockPointer() const;
    uint64_t getBlockIoAddress() const;
    unsigned getBlockIoLength() const;
    int getBlockIoResult() const;

private:
    friend class ReadJournal;

    BufferPool pool;
    ReadBufferPool* next = nullptr;
    ReadBufferPool* prev = nullptr;
    ReadJournal* pFile = nullptr;
    DirectBuffer* pBlock = nullptr;
    DirectBuffer* pAssembly = nullptr;
    int64_t nextAddress = 0;
    bool blockReady = false;
    bool forwardPass = false;
    bool reversePass = false;
    bool endOfFile = false;
    // The next LSN offset and serial number of the record readForward
    // returned last (0: none), to tell the end of a walk from a bad offset.
    uint32_t lastNext = 0;
    uint64_t lastSerial = 0;
    // A record header (or trailer) that crosses buffers, copied together.
    uint8_t headerCopy[AuditHeaderLength] = {};
};

class KOS_EXPORT ReadJournal : public JournalFile {
public:
    // Read defaults used where the block size or buffer count is 0 at open.
    static constexpr uint32_t DefaultBlockSize = 131072;
    static constexpr uint32_t DefaultBuffers = 3;

    // Open mode bits (the rest are the writer's and ignored here).
    enum : unsigned { ModeBuffered = 0x4000 };

    // context may be null (tools reading a journal on their own).
    explicit ReadJournal(EngineContext* context);
    // Waits for all buffer I/O, closes (detaching pools still attached).
    ~ReadJournal() override;

    // Opens the journal read-only, sharing reads and writes, quietly (3036
    // when it is found neither plain nor compressed); expands a compressed
    // journal into a work file; initialises unless told not to.
    int open(const char* directory, const char* fileName, unsigned mode) override;
    // Reads and checks the header, waiting for a writer that is still
    // creating it: 0; 3097 for a converted 6.0 header (success); 3098 on a
    // checksum mismatch; 3068 for an unknown level; 3060 for an empty file.
    int initialise() override;
    // Closes the file, frees the physical buffers, detaches the pools and
    // removes the work file; the file close's result.
    int close() override;

    // ReadBufferPool::allocate with this reader's block size and count.
    int allocateReadPool(ReadBufferPool*& pool);
    // Attaches the pool's buffers to the file and lists the pool; 0 or the
    // file layer's attach error (nothing attached then).
    int attachReadPool(ReadBufferPool* pool);
    // Waits for and detaches the pool's buffers and unlists the pool. A
    // pool attached to another reader is a caller error (fatal).
    int detachReadPool(ReadBufferPool* pool);

    // The record or trailer at offset; record points into the pool until
    // the pool's next read. 3106 offset inside the header; 3060 beyond the
    // file; 3065, 3135, 3098 as in the header comment; 3018; mapped I/O
    // errors.
    int readForward(ReadBufferPool* pool, AuditRecord*& record, unsigned offset);
    // As readForward, reading behind; 3130 when neither record nor trailer
    // begins at the offset.
    int readReverse(ReadBufferPool* pool, AuditRecord*& record, unsigned offset);
    // One record at offset into buffer (attached for the call), reading
    // expectedLength + 270 bytes first and the whole extent on a second
    // attempt. 3065 when no valid frame is there (also a record reaching
    // past the end of the file: still being written), 3135 or 3098 for a
    // record that fails its checksum; the attach error unchanged.
    int readRecord(DirectBuffer* buffer, AuditRecord*& record, unsigned offset,
                   unsigned expectedLength);
    // The next block of the file (from offset 0 on): 0, 5009 after the last
    // block, or the file layer's error. The block: getBlockPointer and co.
    int readBlock(ReadBufferPool* pool);

    bool isCompressed() const { return _compressed; }
    // The journal's own mutex: held by a reader using the journal; moving
    // or deleting its file waits for it.
    ThreadMutex__& getCloseActionLock() { return _closeActionLock; }
    // The work file of an expanded journal ("" when none).
    const char* getWorkFilePath() const { return _workFilePath.c_string(); }

    // Test hook: how often and how long initialise waits for a header that
    // a writer has not written yet (default 60 times 500 ms).
    static void setHeaderWaitForTests(unsigned attempts, unsigned intervalMs);

private:
    void _initVars();
    // Detaches and frees the physical buffers, detaches every listed pool.
    void _cleanUpBuffers();
    void _waitOnIos();
    void _readPoolAdd(ReadBufferPool* pool);
    void _readPoolRemove(ReadBufferPool* pool);
    int _detachPoolBuffers(ReadBufferPool* pool);
    int _beginForwardPass(ReadBufferPool* pool, uint64_t offset);
    int _beginReversePass(ReadBufferPool* pool, uint64_t offset);
    int _decompressJournalFile(const char* directory, const char* compressedName,
                               const char* workName);
    static unsigned _readBuffer(DirectBuffer** buffer, void* context, bool* end);
    static unsigned _writeBuffer(char* data, unsigned* length, void* context);

    // Pass helpers (read_journal.cpp).
    uint32_t _sector() const { return _sectorSize ? _sectorSize : 512; }
    uint32_t _firstRecordOffset() const;
    uint32_t _checkNumber() const;
    int _startBlockRead(DirectBuffer* buffer, uint64_t address, uint32_t length);
    int _waitBlock(ReadBufferPool* pool);
    int _advanceForward(ReadBufferPool* pool);
    int _moveBack(ReadBufferPool* pool);
    int _seekForward(ReadBufferPool* pool, uint64_t position);
    uint32_t _gather(ReadBufferPool* pool, uint64_t position, uint32_t length, uint8_t* out);
    int _assembleForward(ReadBufferPool* pool, uint64_t offset, uint32_t length,
                         const uint8_t*& data);
    int _assembly(ReadBufferPool* pool, uint32_t length);
    int _frameFailure(const uint8_t* header, uint32_t offset, uint64_t fileLength,
                      uint64_t afterSerial, const char* where, int line);
    int _classify(uint32_t offset, uint64_t afterSerial);
    int _readForward(ReadBufferPool* pool, AuditRecord*& record, unsigned offset);
    int _readReverse(ReadBufferPool* pool, AuditRecord*& record, unsigned offset, bool fresh);

    ReadBufferPool* _pools = nullptr;
    bool _compressed = false;
    bool _workFile = false;
    KelpTextString _workFilePath;
    ThreadMutex__ _closeActionLock{"CloseAction"};
};

} // namespace zev
