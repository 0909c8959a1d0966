// Unbuffered overlapped files and their buffers: KOSDirectFile, DirectBuffer
// and the buffer lists BufferFifo, BufferPool and BufferQueue.
//
// A DirectBuffer owns a page-aligned data area and one request block
// (AsyncCB). Attached to a KOSDirectFile it starts reads and writes of its
// data (startRead, startWrite, startDirectWrite) that complete later; the
// completion is taken by isIoComplete or waitForIo, which move the buffer back
// to idle with getIoResult set. Only an idle buffer may be resized, filled,
// attached, detached or started again; an operation refused because a
// transfer is in progress returns 5004 (pending read) or 5005 (pending write).
//
// Overlapped I/O on Linux: a transfer is queued to a small process-wide pool
// of I/O threads (at most four, started on first use, all signals blocked)
// that run it as positioned pread/pwrite calls and then signal the request's
// completion event. ioCancel takes the file's queued transfers back out of
// the queue and completes them as aborted; a transfer an I/O thread has
// already begun runs to its end. A file without overlapped I/O
// (disableAsyncIO before attaching, or [PersistentDb] AsyncIO=false) runs each
// transfer on the starting thread, and the buffer takes its completion at
// once. A write that finds the disk full waits for space (or fails at once
// with 0x100) on the thread that carries it out, as the file layer's other
// writes do.
//
// Alignment: with O_DIRECT (flag 0x40 where the file system allows it) the
// file offset and the length of every transfer must be multiples of
// getSectorBytes(); data areas are page-aligned. A transfer that breaks this
// fails with 5033.
//
// Durability: a completed write is on stable storage when the file was
// opened write-through (0x200, O_DSYNC); otherwise once a later commit
// returned 0. commit waits for the transfers in flight first.
//
// Threads: one thread at a time starts a given buffer; any number may wait
// for its completion, which is handled exactly once. attachBuffer,
// detachBuffer, commit and close walk the file's list of attached buffers:
// the caller keeps them from running at the same time as each other and as a
// buffer's destruction. Pin counts may change on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "event.h"
#include "kos_export.h"
#include "kos_file.h"
#include "synch.h"
#include "xheap.h"

class AsyncCB;
class KOSDirectFile;

// A page-aligned I/O buffer with one request block. Created detached and
// without a data area (changeSize allocates it). Destroying a buffer waits
// for its transfer and detaches it from its file.
class KOS_EXPORT DirectBuffer {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    DirectBuffer();
    ~DirectBuffer();
    DirectBuffer(const DirectBuffer&) = delete;
    DirectBuffer& operator=(const DirectBuffer&) = delete;

    // Replaces the data area by a page-aligned one of length bytes; clears
    // the dirty range, the file range and the transfer fields.
    int changeSize(unsigned length);
    // Attach (file) or detach (null). Use KOSDirectFile::attachBuffer and
    // detachBuffer, which also keep the file's list.
    int setFile(KOSDirectFile* file);
    int startRead(uint64_t offset, unsigned length);
    // file must be the attached file (checked by an assertion).
    int startWrite(KOSDirectFile* file, uint64_t offset, unsigned length);
    // Writes length bytes from data + dataOffset to file offset offset + dataOffset.
    int startDirectWrite(KOSDirectFile* file, uint64_t offset, unsigned dataOffset,
                         unsigned length);
    // Copies into the data area, marks the buffer dirty and widens the dirty
    // range (a clean buffer's range starts at 0).
    int putData(const void* source, unsigned destOffset, unsigned length);
    bool isIoComplete();
    // True when it had to take a completion (waiting for it if need be).
    bool waitForIo();
    // Waits for a pending transfer without taking its completion.
    bool waitOnlyForIoComplete();
    int ioCancel();
    bool ioCompleteEventWait(unsigned milliseconds);
    void ioCompleteEventReset();

    void pin() { _pinCount.fetch_add(1); }
    void unPin();
    bool isPinned() const { return _pinCount.load() > 0; }
    int getPinCount() const { return _pinCount.load(); }

    // Shares other's data area (not owned: other must outlive its use here
    // and keep its size). Only for an idle buffer.
    void setData(DirectBuffer* other);

    KOSDirectFile* getFile() const { return _file; }
    unsigned getLength() const { return _length; }
    void* getData() const { return data; }
    int getError() const { return error; }
    uint64_t getIoAddress() const { return ioAddress; }
    unsigned getIoDataOffset() const { return ioDataOffset; }
    unsigned getIoLength() const { return ioLength; }
    void setIoLength(unsigned length) { ioLength = length; }
    void zotIoLength() { ioLength = 0; }
    int getIoResult() const { return ioResult; }
    void setIoResult(int result) { ioResult = result; }
    bool getIoIsRead() const { return ioIsRead != 0; }
    bool isIoInProgress() const { return ioInProgress.load(); }
    uint64_t getStartAddress() const { return startAddress; }
    void setStartAddress(uint64_t address) { startAddress = address; }
    uint64_t getEndAddress() const { return endAddress; }
    void setEndAddress(uint64_t address) { endAddress = address; }
    bool isDirty() const { return dirty != 0; }
    unsigned getDataStartOffset() const { return dataStartOffset; }
    unsigned getDataEndOffset() const { return dataEndOffset; }
    unsigned getDataLength() const { return dataLength; }
    DirectBuffer* getPriorAttached() const { return priorAttached; }
    void setPriorAttached(DirectBuffer* buffer) { priorAttached = buffer; }
    DirectBuffer* getNextAttached() const { return nextAttached; }
    void setNextAttached(DirectBuffer* buffer) { nextAttached = buffer; }
    DirectBuffer* getPrior() const { return prior; }
    void setPrior(DirectBuffer* buffer) { prior = buffer; }
    DirectBuffer* getNext() const { return next; }
    void setNext(DirectBuffer* buffer) { next = buffer; }
    bool getSync() const { return sync != 0; }
    void setSync() { sync = 1; }
    void resetSync() { sync = 0; }

private:
    friend class KOSDirectFile;
    int startTransfer(KOSDirectFile* file, bool read, uint64_t offset, unsigned dataOffset,
                      unsigned length, const char* name);
    int refuseInUse(const char* readText, const char* writeText);
    // Takes the completion of the transfer in progress, waiting for it when
    // wait is set. False when it is still pending (only without wait).
    // Reports the transfer's result and kind when one was taken here.
    bool handleIoComplete(bool wait, int* result = nullptr, bool* wasWrite = nullptr);
    void freeData();

    KOSDirectFile* _file = nullptr;
    DirectBuffer* priorAttached = nullptr;
    DirectBuffer* nextAttached = nullptr;
    DirectBuffer* prior = nullptr;
    DirectBuffer* next = nullptr;
    uint32_t _length = 0;
    int32_t error = 0;
    AsyncCB* iocb = nullptr;
    uint32_t ioDataOffset = 0;
    uint64_t ioAddress = 0;
    uint32_t ioLength = 0;
    int32_t ioResult = 0;
    uint8_t syncIo = 0;
    uint8_t ioIsRead = 0;
    std::atomic<bool> ioInProgress{false};
    void* data = nullptr;
    uint64_t startAddress = 0;
    uint64_t endAddress = 0;
    uint32_t dataStartOffset = 0;
    uint32_t dataEndOffset = 0;
    uint32_t dataLength = 0;
    std::atomic<int32_t> _pinCount{0};
    uint8_t dirty = 0;
    uint8_t sync = 0;
    bool ownsData = true;
};

// A file opened for overlapped, usually unbuffered transfers on DirectBuffers.
// read and write are not used (they return 1068); transfers go through
// directRead and directWrite, started by the buffers. Destroying the file
// closes it (waiting for its transfers) and detaches its buffers.
class KOS_EXPORT KOSDirectFile : public KOSFile {
public:
    KOSDirectFile();
    ~KOSDirectFile() override;

    // As KOSFile::open; an open file is closed first (waiting for its transfers).
    int open(const char* name, FileMode mode, ShareMode share, FileAccess access,
             unsigned flags) override;
    int read(void* buffer, uint64_t offset, unsigned length) override;
    int write(const void* buffer, uint64_t offset, unsigned length) override;
    // Waits for the attached buffers' transfers; a failed write fails the
    // commit; then fdatasync.
    int commit() override;
    // Waits for the attached buffers' transfers (a failed one is returned and
    // the file stays open), then closes.
    int close() override;
    // Maps the calling thread's errno with the file's name; lastError is left alone.
    int ioError(const char* operation, int defaultError) override;

    virtual int directRead(AsyncCB* request);
    virtual int directWrite(AsyncCB* request);
    // Pre-allocates the file to its initial size (setInitialSize).
    virtual int allocate();

    int attachBuffer(DirectBuffer* buffer);
    int detachBuffer(DirectBuffer* buffer);
    DirectBuffer* getAttachedBuffers() const { return attachedBuffers; }

    uint32_t getBuffAlignment() const { return bufferAlignment; }
    void setInitialSize(uint64_t size) { initialSize = size; }
    uint64_t getInitialSize() const { return initialSize; }
    void setExtentSize(uint64_t size) { extentSize = size; }
    uint64_t getExtentSize() const { return extentSize; }
    uint32_t getLastIOSize() const { return lastIOSize; }

    // Test hook: while paused, queued transfers wait and can be cancelled.
    static void pauseTransfersForTests(bool paused);

private:
    friend class DirectBuffer;
    friend class DirectIoEngine;
    int startTransfer(AsyncCB* request, bool read);
    // Carries out a transfer (waiting for disk space as the file says);
    // returns errno or 0, moved tells the bytes moved.
    int runTransfer(AsyncCB* request, uint32_t& moved);
    // Waits for every attached buffer's transfer; the first failure (of a
    // write only, unless reads is set) with its kind.
    int waitForBuffers(const char* logText, bool reads);

    DirectBuffer* attachedBuffers = nullptr;
    uint64_t initialSize = 0;
    uint64_t extentSize = 0;
    uint32_t lastIOSize = 0;
};

// First in, first out, on the buffers' prior/next links.
class KOS_EXPORT BufferFifo {
public:
    void put(DirectBuffer* buffer);
    // False (and buffer null) when empty.
    bool get(DirectBuffer*& buffer);
    unsigned getDepth() const { return depth; }
    DirectBuffer* getHeadPtr() const { return head; }
    bool hasNoEntries() const { return depth == 0; }
    bool hasOneEntry() const { return depth == 1; }

private:
    DirectBuffer* head = nullptr;
    DirectBuffer* tail = nullptr;
    unsigned depth = 0;
};

// A doubly linked list of buffers on their prior/next links, searched by
// file offset.
class KOS_EXPORT BufferPool {
public:
    void add(DirectBuffer* buffer);
    void remove(DirectBuffer* buffer);
    void addAfter(DirectBuffer* existing, DirectBuffer* added);
    // The first buffer from the head whose start address <= offset <= end address.
    DirectBuffer* getBuffer(uint64_t fileOffset) const;
    bool isEmpty() const { return count == 0; }
    unsigned getCount() const { return count; }
    DirectBuffer* getHeadPtr() const { return head; }
    DirectBuffer* getTailPtr() const { return tail; }

private:
    DirectBuffer* head = nullptr;
    DirectBuffer* tail = nullptr;
    unsigned count = 0;
};

// The hand-over of buffers between threads: producers qInsert, a consumer
// waits with qWait and takes with qRemove. The insert event (manual reset)
// is signalled exactly while the queue is not empty.
class KOS_EXPORT BufferQueue {
public:
    BufferQueue() = default;
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;

    void qInsert(DirectBuffer* buffer);
    // Null when the queue is empty.
    DirectBuffer* qRemove();
    unsigned qDepth();
    bool qWait() { return insertEvent.wait(); }
    Event& qInsertEvent() { return insertEvent; }

private:
    BufferFifo fifo;
    Event insertEvent{true};
    ThreadMutex__ lock{"Buffer Q"};
};
