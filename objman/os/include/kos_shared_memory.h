// A block of memory several processes map under one name. A named block is
// the POSIX shared-memory object "/kelp-shm-<uid>-<name>" (mode 0600: the
// user's own processes only; characters a name cannot hold are written as
// %XX); it lives while any process has it open and the last one to detach
// removes it. An unnamed block is a memory file of this process, shared
// with children it forks. The object has no lock: the processes sharing a
// block coordinate through named events, semaphores or mutexes.
//
// create opens the block of the name, making it when absent (a block that
// exists already keeps its content and is grown to the size when smaller);
// attach opens a block that exists and learns its real size, which becomes
// the object's size. get and put copy bytes at an offset, checked against
// the size. Every operation leaves 0 or one of the numbers below in
// getLastError.
#pragma once

#include <cstdint>

#include "kos_export.h"
#include "xheap.h"

class KOS_EXPORT SharedMemory {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    enum : uint32_t {
        CreateFailed = 33501,   // creating the mapping failed
        OpenFailed = 33502,     // opening the named mapping failed
        MapFailed = 33503,      // mapping it into the process failed
        UnmapFailed = 33504,    // unmapping failed
        CloseFailed = 33505,    // closing the mapping failed
        GetOverrun = 33506,     // get beyond the size
        PutOverrun = 33507,     // put beyond the size
        NotInitialised = 33508, // not initialised, or copying the name failed
        NotMapped = 33509,      // nothing is mapped
    };

    // An unnamed block of the size.
    explicit SharedMemory(uint32_t size = 0);
    // A named block (setName).
    SharedMemory(const char* name, uint32_t size);
    // Detaches; the name copy is freed.
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // False while mapped (the size stays); otherwise sets it.
    bool setSize(uint32_t size);
    // A null or empty name makes the block unnamed. False with 33508 when
    // the copy cannot be made (the old name is gone either way).
    bool setName(const char* name);
    bool create();
    bool attach();
    // Unmaps and closes; true when both worked.
    bool detach();
    bool destroy() { return detach(); }
    bool get(void* buffer, uint32_t length, uint32_t offset);
    bool put(const void* data, uint32_t length, uint32_t offset);

    uint32_t getSize() const { return size_; }
    const char* getName() const { return name_; }
    uint32_t getLastError() const { return lastError_; }
    void* dataSegment() const { return data_; }
    bool isValid() const { return valid_; }

private:
    bool map(const char* operation);
    bool fail(uint32_t error, const char* text, int osError);
    bool inRange(const char* operation, const char* tag, uint32_t error, uint32_t length,
                 uint32_t offset);

    int handle_ = -1; // descriptor of the object; -1 when detached
    bool valid_ = true;
    void* data_ = nullptr;
    uint32_t size_ = 0;
    char* name_ = nullptr; // from kosHeap, or null
    uint32_t lastError_ = 0;
    size_t mapped_ = 0;     // length of the mapping
    bool shared_ = false;   // named: opened through the counted block protocol
    char osName_[256] = {}; // the object a named block was opened as
};
