// KOSDirectFile, DirectBuffer, the buffer lists, and the I/O threads that
// carry out overlapped transfers.
#include "kos_direct_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <thread>

#include "file_services.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_file_io.h"
#include "kos_services.h"

namespace {

// errno values standing for the platform errors the buffers report: an
// invalid parameter (unattached buffer, attach mismatch) and an operation
// refused because I/O is still incomplete.
constexpr int InvalidParameter = EINVAL;
constexpr int IoIncomplete = EINPROGRESS;
// read and write of a direct file: the operation is not supported.
constexpr int NotSupported = 1068;
constexpr int NoMemory = 3018;
constexpr int AllocationFailed = -100;
constexpr uint64_t OffsetMask = 0x0FFFFFFFFFFFFFFFull; // high word masked to 28 bits
constexpr uint64_t AllocateChunk = 0x20000;
constexpr const char* CompletionText = "[DirectBuffer::_handleIoComplete]";

} // namespace

// ---- I/O threads -----------------------------------------------------------

// The process-wide queue of overlapped transfers and the threads that carry
// them out. Lives for the whole process (never destroyed: its threads may
// still wait on it while the process exits).
class DirectIoEngine {
public:
    static DirectIoEngine& instance() {
        static DirectIoEngine* engine = new DirectIoEngine;
        return *engine;
    }

    // Queues a transfer. False when no I/O thread exists and none can be
    // started: the caller then carries it out itself.
    bool submit(AsyncCB* request) {
        std::lock_guard<std::mutex> hold(lock);
        request->queueNext = nullptr;
        if (tail)
            tail->queueNext = request;
        else
            head = request;
        tail = request;
        if (idle == 0 && threads < MaxThreads && !startThread() && threads == 0) {
            unlinkLast(request);
            return false;
        }
        work.notify_one();
        return true;
    }

    // Completes the file's queued transfers as cancelled.
    void cancel(const KOSDirectFile* file) {
        AsyncCB* cancelled = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock);
            AsyncCB* before = nullptr;
            for (AsyncCB* r = head; r;) {
                AsyncCB* following = r->queueNext;
                if (r->file == file) {
                    if (before)
                        before->queueNext = following;
                    else
                        head = following;
                    if (tail == r) tail = before;
                    r->queueNext = cancelled;
                    cancelled = r;
                } else {
                    before = r;
                }
                r = following;
            }
        }
        while (cancelled) {
            AsyncCB* following = cancelled->queueNext;
            cancelled->complete(ECANCELED, 0); // the block may go from here on
            cancelled = following;
        }
    }

    void pause(bool value) {
        std::lock_guard<std::mutex> hold(lock);
        paused = value;
        if (!paused) work.notify_all();
    }

private:
    static constexpr unsigned MaxThreads = 4;

    // Called with the lock held.
    bool startThread() {
        // The I/O threads take no asynchronous signals (those belong to the
        // program's own threads); faults still reach the crash handler.
        sigset_t blocked, previous;
        sigfillset(&blocked);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&blocked, sig);
        pthread_sigmask(SIG_SETMASK, &blocked, &previous);
        bool started = true;
        try {
            std::thread(&DirectIoEngine::run, this).detach();
        } catch (...) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (started) ++threads;
        return started;
    }

    void unlinkLast(AsyncCB* request) {
        AsyncCB* before = nullptr;
        for (AsyncCB* r = head; r && r != request; r = r->queueNext)
            before = r;
        if (before)
            before->queueNext = nullptr;
        else
            head = nullptr;
        tail = before;
    }

    void run() {
        for (;;) {
            AsyncCB* request;
            {
                std::unique_lock<std::mutex> hold(lock);
                ++idle;
                work.wait(hold, [this] { return !paused && head != nullptr; });
                --idle;
                request = head;
                head = request->queueNext;
                if (!head) tail = nullptr;
                request->queueNext = nullptr;
            }
            uint32_t moved = 0;
            int error = request->file->runTransfer(request, moved);
            request->complete(error, moved);
        }
    }

    std::mutex lock;
    std::condition_variable work;
    AsyncCB* head = nullptr;
    AsyncCB* tail = nullptr;
    unsigned threads = 0;
    unsigned idle = 0;
    bool paused = false;
};

// ---- DirectBuffer ------------------------------------------------------------

DirectBuffer::DirectBuffer() {
    try {
        iocb = new AsyncCB(this);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        error = kosLogError("DirectBuffer::DirectBuffer [CreateEvent]");
    }
}

DirectBuffer::~DirectBuffer() {
    if (ioInProgress.load()) {
        errno = IoIncomplete;
        _file->ioError("[DirectBuffer::~DirectBuffer] waiting on I/O",
                       ioIsRead ? KOS_FE_READ_ABORTED : KOS_FE_WRITE_ABORTED);
        handleIoComplete(true);
    }
    if (_file) _file->detachBuffer(this);
    freeData();
    delete iocb;
}

void DirectBuffer::freeData() {
    if (ownsData && data) kosFreePageAlignedBuffer(data);
    data = nullptr;
    ownsData = true;
}

int DirectBuffer::refuseInUse(const char* readText, const char* writeText) {
    errno = IoIncomplete;
    error = _file->ioError(ioIsRead ? readText : writeText,
                           ioIsRead ? KOS_FE_READ_ABORTED : KOS_FE_WRITE_ABORTED);
    return error;
}

int DirectBuffer::changeSize(unsigned length) {
    if (ioInProgress.load())
        return refuseInUse("[DirectBuffer::changeSize] waiting on I/O",
                           "[DirectBuffer::changeSize] waiting on I/O");
    freeData();
    _length = 0;
    dirty = 0;
    dataStartOffset = dataEndOffset = dataLength = 0;
    startAddress = endAddress = 0;
    ioDataOffset = 0;
    ioAddress = 0;
    ioLength = 0;
    ioResult = 0;
    error = 0;
    if (length == 0) return 0;
    data = kosAllocatePageAlignedBuffer(length);
    if (!data) {
        errno = AllocationFailed;
        error = kosLogError("DirectBuffer::changeSize [kosAllocatePageAlignedBuffer]");
        return error;
    }
    _length = length;
    return 0;
}

int DirectBuffer::setFile(KOSDirectFile* file) {
    if (ioInProgress.load())
        return refuseInUse("[DirectBuffer::setFile] inuse buffer",
                           "[DirectBuffer:setFile] inuse buffer");
    if (file && _file) {
        komLog("[DirectBuffer::setFile] file buffer mismatch: attaching file name %s",
               file->name());
        komLog("[DirectBuffer::setFile] file buffer mismatch: attached file name %s",
               _file->name());
        errno = InvalidParameter;
        error = InvalidParameter;
        return error;
    }
    _file = file;
    if (file) syncIo = file->isAsyncIO() ? 0 : 1;
    error = 0;
    return 0;
}

int DirectBuffer::startRead(uint64_t offset, unsigned length) {
    if (!_file) {
        errno = InvalidParameter;
        error = kosLogError("DirectBuffer::startRead [unattached buffer]");
        return error;
    }
    if (ioInProgress.load())
        return refuseInUse("[DirectBuffer::startRead] inuse buffer",
                           "[DirectBuffer::startRead] inuse buffer");
    return startTransfer(_file, true, offset, 0, length, "DirectBuffer::startRead");
}

int DirectBuffer::startWrite(KOSDirectFile* file, uint64_t offset, unsigned length) {
    KOS_ASSERT_AT(_file != 0 && file == _file, "_file != 0 && pTargetFile == _file", "osfile");
    if (ioInProgress.load())
        return refuseInUse("[DirectBuffer::startWrite] inuse buffer",
                           "[DirectBuffer::startWrite] inuse buffer");
    return startTransfer(file, false, offset, 0, length, "DirectBuffer::startWrite");
}

int DirectBuffer::startDirectWrite(KOSDirectFile* file, uint64_t offset, unsigned dataOffset,
                                   unsigned length) {
    KOS_ASSERT_AT(_file != 0 && file == _file, "_file != 0 && pTargetFile == _file", "osfile");
    if (ioInProgress.load())
        return refuseInUse("[DirectBuffer::startAlignedWrite] inuse buffer",
                           "[DirectBuffer:startAlignedWrite] inuse buffer");
    return startTransfer(file, false, offset, dataOffset, length,
                         "DirectBuffer::startAlignedWrite");
}

int DirectBuffer::startTransfer(KOSDirectFile* file, bool read, uint64_t offset,
                                unsigned dataOffset, unsigned length, const char* name) {
    if (!iocb) return error; // the construction failed
    // A transfer outside the data area would read or overwrite other memory.
    if (uint64_t(dataOffset) + length > _length) {
        char text[96];
        std::snprintf(text, sizeof text, "%s [transfer outside the buffer]", name);
        errno = InvalidParameter;
        error = kosLogError(text);
        return error;
    }
    offset &= OffsetMask;
    ioDataOffset = dataOffset;
    ioAddress = offset;
    ioLength = length;
    ioResult = 0;
    ioIsRead = read ? 1 : 0;
    iocb->data = static_cast<char*>(data) + dataOffset;
    iocb->length = length;
    iocb->offset = offset + dataOffset;
    int result = read ? file->directRead(iocb) : file->directWrite(iocb);
    if (result != 0) {
        ioLength = 0;
        ioResult = result;
        error = result;
        return result;
    }
    ioInProgress.store(true);
    if (syncIo) handleIoComplete(true);
    error = 0;
    return 0;
}

bool DirectBuffer::handleIoComplete(bool wait, int* result, bool* wasWrite) {
    if (!ioInProgress.load()) return true;
    int outcome;
    bool write;
    {
        std::unique_lock<std::mutex> hold(iocb->lock);
        if (!ioInProgress.load()) return true; // another waiter took it
        if (iocb->status == AsyncCB::StatusPending) {
            if (!wait) return false;
            iocb->done.wait(hold, [this] { return iocb->status != AsyncCB::StatusPending; });
        }
        int osError = iocb->osError;
        uint32_t moved = iocb->information;
        write = !ioIsRead;
        if (osError == ECANCELED) {
            outcome = ioIsRead ? KOS_FE_READ_ABORTED : KOS_FE_WRITE_ABORTED;
        } else if (osError != 0) {
            errno = osError;
            outcome = _file->ioError(CompletionText, KOS_FE_IO);
            if (outcome == KOS_FE_IO) komInfo("%s I/O result = %d", CompletionText, osError);
        } else {
            outcome = 0;
            if (moved != ioLength) {
                if (ioIsRead) {
                    outcome = KOS_FE_EOF;
                } else {
                    komLog("%s I/O @ offset: %llu incorrect length, requested length=%lu, "
                           "actual length=%lu",
                           _file->name(), (unsigned long long)(ioAddress + ioDataOffset),
                           (unsigned long)ioLength, (unsigned long)moved);
                    outcome = KOS_FE_WRITE_ABORTED;
                }
            }
            ioLength = moved;
            // The data area and the file agree now (also after a short transfer).
            dirty = 0;
            dataStartOffset = dataEndOffset = dataLength = 0;
        }
        ioResult = outcome;
        ioInProgress.store(false);
    }
    if (result) *result = outcome;
    if (wasWrite) *wasWrite = write;
    return true;
}

bool DirectBuffer::isIoComplete() {
    if (!ioInProgress.load()) return true;
    return handleIoComplete(false);
}

bool DirectBuffer::waitForIo() {
    error = 0;
    if (isIoComplete()) return false;
    handleIoComplete(true);
    return true;
}

bool DirectBuffer::waitOnlyForIoComplete() {
    if (!ioInProgress.load() || !iocb) return false;
    std::unique_lock<std::mutex> hold(iocb->lock);
    if (iocb->status != AsyncCB::StatusPending) return false;
    iocb->done.wait(hold, [this] { return iocb->status != AsyncCB::StatusPending; });
    return true;
}

int DirectBuffer::ioCancel() {
    error = 0;
    if (_file && !syncIo) DirectIoEngine::instance().cancel(_file);
    return 0;
}

bool DirectBuffer::ioCompleteEventWait(unsigned milliseconds) {
    if (!iocb) return false;
    bool signalled = iocb->event.wait(uint32_t(milliseconds));
    if (!signalled && iocb->event.getStatus() == Event::Failed)
        kosLogError("DirectBuffer::ioCompleteEventWait [WaitForSingleObject]");
    return signalled;
}

void DirectBuffer::ioCompleteEventReset() {
    if (iocb) iocb->event.reset();
}

int DirectBuffer::putData(const void* source, unsigned destOffset, unsigned length) {
    KOS_ASSERT_AT(uint64_t(destOffset) + length <= _length, "destOffset + length <= _length",
                  "osfile");
    if (ioInProgress.load())
        return refuseInUse("[DirectBuffer::putData] inuse buffer",
                           "[DirectBuffer:putData] inuse buffer");
    if (length) std::memcpy(static_cast<char*>(data) + destOffset, source, length);
    dirty = 1;
    uint32_t start = std::min(destOffset, dataStartOffset);
    uint32_t end = std::max(destOffset + length, dataStartOffset + dataLength);
    dataStartOffset = start;
    dataEndOffset = end;
    dataLength = end - start;
    error = 0;
    return 0;
}

void DirectBuffer::unPin() {
    KOS_ASSERT_AT(_pinCount.load() > 0, "_pinCount > 0", "osfile");
    _pinCount.fetch_sub(1);
}

void DirectBuffer::setData(DirectBuffer* other) {
    KOS_ASSERT(!ioInProgress.load());
    freeData();
    data = other->data;
    _length = other->_length;
    ownsData = false;
}

// ---- KOSDirectFile -----------------------------------------------------------

KOSDirectFile::KOSDirectFile() {
    initialise();
    asyncIO = supportsAsyncIO ? 1 : 0;
    sizeWithoutWrites = true;
}

KOSDirectFile::~KOSDirectFile() {
    if (opened) KOSDirectFile::close();
    while (DirectBuffer* buffer = attachedBuffers) {
        buffer->handleIoComplete(true);
        detachBuffer(buffer);
    }
}

void KOSDirectFile::pauseTransfersForTests(bool paused) {
    DirectIoEngine::instance().pause(paused);
}

int KOSDirectFile::open(const char* name, FileMode mode, ShareMode share, FileAccess access,
                        unsigned flags) {
    // Transfers still in flight must not reach a descriptor number reused
    // by the next open.
    if (opened) KOSDirectFile::close();
    return KOSFile::open(name, mode, share, access, flags);
}

int KOSDirectFile::read(void*, uint64_t, unsigned) {
    return NotSupported;
}

int KOSDirectFile::write(const void*, uint64_t, unsigned) {
    return NotSupported;
}

int KOSDirectFile::ioError(const char* operation, int defaultError) {
    return kosMapFileError(name(), operation, errno, defaultError);
}

int KOSDirectFile::directRead(AsyncCB* request) {
    return startTransfer(request, true);
}

int KOSDirectFile::directWrite(AsyncCB* request) {
    return startTransfer(request, false);
}

int KOSDirectFile::startTransfer(AsyncCB* request, bool read) {
    if (!opened) {
        errno = EBADF;
        return ioError(read ? "[KOSDirectFile::directRead]" : "[KOSDirectFile::directWrite]",
                       KOS_FE_IO);
    }
    request->file = this;
    request->isRead = read;
    request->begin();
    if (asyncIO && DirectIoEngine::instance().submit(request)) return 0;
    uint32_t moved = 0;
    int error = runTransfer(request, moved);
    request->complete(error, moved);
    if (error == 0) return 0;
    errno = error;
    return ioError(read ? "[KOSDirectFile::_syncRead]" : "[KOSDirectFile::_syncWrite]", KOS_FE_IO);
}

int KOSDirectFile::runTransfer(AsyncCB* request, uint32_t& moved) {
    unsigned counter = 0;
    size_t done = 0;
    int error;
    for (;;) {
        if (request->isRead) {
            error = kosfileio::readAll(fileHandle, request->data, request->length,
                                       int64_t(request->offset), done);
            break;
        }
        error = kosfileio::writeAll(fileHandle, request->data, request->length,
                                    int64_t(request->offset), done);
        bool full = error == ENOSPC || error == EDQUOT || (error == 0 && done < request->length);
        if (!full || noDiskSpaceWait ||
            !handleOutOfDiskSpace(request->offset, request->length, counter))
            break;
    }
    moved = uint32_t(done);
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastIOSize = moved;
    if (request->isRead) {
        bytesRead += done;
        if (done) ++reads;
    } else {
        bytesWritten += done;
        if (done) ++writes;
    }
    return error;
}

int KOSDirectFile::waitForBuffers(const char* logText, bool reads) {
    int first = 0;
    for (DirectBuffer* buffer = attachedBuffers; buffer; buffer = buffer->nextAttached) {
        if (!buffer->ioInProgress.load()) continue;
        if (logText && buffer->iocb->isPending()) {
            errno = IoIncomplete;
            ioError(logText, buffer->ioIsRead ? KOS_FE_READ_ABORTED : KOS_FE_WRITE_ABORTED);
        }
        int result = 0;
        bool wasWrite = false;
        buffer->handleIoComplete(true, &result, &wasWrite);
        if (result != 0 && (wasWrite || reads) && first == 0) first = result;
    }
    return first;
}

int KOSDirectFile::commit() {
    lastError = 0;
    int failed = waitForBuffers(nullptr, false);
    if (failed != 0) return failed;
    return KOSFile::commit();
}

int KOSDirectFile::close() {
    if (opened) {
        // Every transfer ends before the descriptor goes.
        int failed = waitForBuffers("[KOSDirectFile::close] wait on inuse buffer", true);
        if (failed != 0) return failed;
    }
    return KOSFile::close();
}

int KOSDirectFile::attachBuffer(DirectBuffer* buffer) {
    int result = buffer->setFile(this);
    if (result != 0) return result;
    buffer->priorAttached = nullptr;
    buffer->nextAttached = attachedBuffers;
    if (attachedBuffers) attachedBuffers->priorAttached = buffer;
    attachedBuffers = buffer;
    return 0;
}

int KOSDirectFile::detachBuffer(DirectBuffer* buffer) {
    if (buffer->_file != this) {
        komLog("[KOSDirectFile::detachBuffer] file buffer mismatch: receiver file name %s", name());
        komLog("[KOSDirectFile::detachBuffer] file buffer mismatch: buffer file name %s",
               buffer->_file ? buffer->_file->name() : "<null>");
        errno = InvalidParameter;
        return InvalidParameter;
    }
    int result = buffer->setFile(nullptr);
    if (result != 0) return result;
    DirectBuffer* before = buffer->priorAttached;
    DirectBuffer* after = buffer->nextAttached;
    if (before)
        before->nextAttached = after;
    else if (attachedBuffers == buffer)
        attachedBuffers = after;
    if (after) after->priorAttached = before;
    buffer->priorAttached = buffer->nextAttached = nullptr;
    return 0;
}

int KOSDirectFile::allocate() {
    lastError = 0;
    uint64_t chunk = std::min<uint64_t>(initialSize, AllocateChunk);
    if (asyncIO && getFileLength() != initialSize) {
        int result = changeSize(initialSize);
        if (result != 0) {
            komInfo("[KOSDirectFile::allocate] changeSize error = %d", result);
            return result;
        }
    }
    DirectBuffer* buffer = nullptr;
    if (chunk != 0) {
        try {
            buffer = new DirectBuffer;
        } catch (const std::bad_alloc&) {
            buffer = nullptr;
        }
        if (!buffer || buffer->getError() != 0) {
            delete buffer;
            komLog("[KOSDirectFile::allocate] cannot allocate buffer");
            return NoMemory;
        }
        int result = buffer->changeSize(unsigned(chunk));
        if (result != 0) {
            komLog("[KOSDirectFile::allocate] buffer resize error = %d", result);
            delete buffer;
            return result;
        }
        result = attachBuffer(buffer);
        if (result != 0) {
            komLog("[KOSDirectFile::allocate] buffer attach error = %d", result);
            delete buffer;
            return result;
        }
        std::memset(buffer->getData(), 0, size_t(chunk));

        // Where the file system fills new extents with zeros, the last sector
        // is enough to give the file its length.
        uint64_t position = 0;
        if (supportsNullExtents && initialSize > sectorBytes) position = initialSize - sectorBytes;
        while (position < initialSize) {
            unsigned length = unsigned(std::min<uint64_t>(chunk, initialSize - position));
            result = buffer->startWrite(this, position, length);
            if (result == 0) {
                buffer->waitForIo();
                result = buffer->getIoResult();
            }
            if (result != 0) {
                komLog("[KOSDirectFile::allocate] i/o error = %d", result);
                detachBuffer(buffer);
                delete buffer;
                return result;
            }
            position += length;
        }
        detachBuffer(buffer);
    }
    int result = commit();
    if (result != 0)
        komLog("[KOSDirectFile::allocate] commit error = %d", result);
    else
        fileSize = initialSize;
    delete buffer;
    return result;
}

// ---- buffer lists ------------------------------------------------------------

void BufferFifo::put(DirectBuffer* buffer) {
    buffer->setNext(nullptr);
    if (tail)
        tail->setNext(buffer);
    else
        head = buffer;
    tail = buffer;
    ++depth;
}

bool BufferFifo::get(DirectBuffer*& buffer) {
    buffer = head;
    if (!buffer) return false;
    head = buffer->getNext();
    --depth;
    if (!head) tail = nullptr;
    return true;
}

void BufferPool::add(DirectBuffer* buffer) {
    buffer->setPrior(tail);
    buffer->setNext(nullptr);
    if (tail)
        tail->setNext(buffer);
    else
        head = buffer;
    tail = buffer;
    ++count;
}

void BufferPool::remove(DirectBuffer* buffer) {
    DirectBuffer* before = buffer->getPrior();
    DirectBuffer* after = buffer->getNext();
    if (before)
        before->setNext(after);
    else
        head = after;
    if (after)
        after->setPrior(before);
    else
        tail = before;
    buffer->setPrior(nullptr);
    buffer->setNext(nullptr);
    --count;
}

void BufferPool::addAfter(DirectBuffer* existing, DirectBuffer* added) {
    DirectBuffer* after = existing->getNext();
    added->setPrior(existing);
    added->setNext(after);
    existing->setNext(added);
    if (after)
        after->setPrior(added);
    else
        tail = added;
    ++count;
}

DirectBuffer* BufferPool::getBuffer(uint64_t fileOffset) const {
    for (DirectBuffer* buffer = head; buffer; buffer = buffer->getNext())
        if (buffer->getStartAddress() <= fileOffset && fileOffset <= buffer->getEndAddress())
            return buffer;
    return nullptr;
}

void BufferQueue::qInsert(DirectBuffer* buffer) {
    KosLockGuard<ThreadMutex__> guard(lock);
    fifo.put(buffer);
    if (fifo.getDepth() == 1) insertEvent.cause();
}

DirectBuffer* BufferQueue::qRemove() {
    KosLockGuard<ThreadMutex__> guard(lock);
    DirectBuffer* buffer = nullptr;
    fifo.get(buffer);
    if (fifo.hasNoEntries()) insertEvent.reset();
    return buffer;
}

unsigned BufferQueue::qDepth() {
    KosLockGuard<ThreadMutex__> guard(lock);
    return fifo.getDepth();
}
