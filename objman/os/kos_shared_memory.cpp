// Shared memory blocks: named blocks are counted POSIX shared-memory objects
// (shared_block.h), unnamed ones memory files.
#include "kos_shared_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "kom_log.h"
#include "kos_services.h"
#include "shared_block.h"

namespace {

// Blocks are set up by their creator alone: nothing to prepare.
int nothingToPrepare(void*, bool, void*) {
    return 0;
}

} // namespace

SharedMemory::SharedMemory(uint32_t size) : size_(size) {}

SharedMemory::SharedMemory(const char* name, uint32_t size) : size_(size) {
    setName(name);
}

SharedMemory::~SharedMemory() {
    detach();
    if (name_) kosHeap().free(name_);
    name_ = nullptr;
}

bool SharedMemory::setSize(uint32_t size) {
    if (data_) return false;
    size_ = size;
    return true;
}

bool SharedMemory::setName(const char* name) {
    if (name_) kosHeap().free(name_);
    name_ = nullptr;
    if (!name || !*name) return true;
    size_t length = std::strlen(name);
    name_ = static_cast<char*>(kosHeap().alloc(length + 1));
    if (!name_) {
        lastError_ = NotInitialised;
        return false;
    }
    std::memcpy(name_, name, length + 1);
    return true;
}

// Records the error, logs the text with the OS error through kosLogError
// and answers false.
bool SharedMemory::fail(uint32_t error, const char* text, int osError) {
    lastError_ = error;
    errno = osError;
    kosLogError(text);
    kosSetLastError(osError);
    return false;
}

bool SharedMemory::create() {
    detach();
    const char* createText = "SharedMemory::create [CreateSharedMemory]";
    if (size_ == 0) return fail(CreateFailed, createText, EINVAL);
    if (name_) {
        if (!kos_shared::osNameFor("kelp-shm", name_, osName_)) return fail(CreateFailed, createText, ENAMETOOLONG);
        kos_shared::SharedBlock block;
        int rc = kos_shared::openBlock(osName_, size_, kos_shared::OpenMode::OpenOrCreate,
                                       nothingToPrepare, nullptr, block);
        // The open and the mapping are one step of the counted protocol: a
        // mapping that the kernel refused is told apart by its error.
        if (rc)
            return fail(rc == ENOMEM ? MapFailed : CreateFailed,
                        rc == ENOMEM ? "SharedMemory::create [MapSharedMemory]" : createText, rc);
        handle_ = block.fd;
        data_ = block.address;
        mapped_ = block.size;
        shared_ = true;
        lastError_ = 0;
        return true;
    }
    int fd = memfd_create("kelp-shm", MFD_CLOEXEC);
    if (fd < 0) return fail(CreateFailed, createText, errno);
    if (ftruncate(fd, off_t(size_)) != 0) {
        int error = errno;
        close(fd);
        return fail(CreateFailed, createText, error);
    }
    handle_ = fd;
    return map("SharedMemory::create");
}

// Maps the whole of an unnamed block's file.
bool SharedMemory::map(const char* operation) {
    void* address = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, handle_, 0);
    if (address == MAP_FAILED) {
        int error = errno;
        char text[64];
        std::snprintf(text, sizeof text, "%s [MapSharedMemory]", operation);
        fail(MapFailed, text, error);
        komLog("%s handle = 0x%x", operation, unsigned(handle_));
        uint32_t keep = lastError_;
        detach();
        lastError_ = keep;
        return false;
    }
    data_ = address;
    mapped_ = size_;
    lastError_ = 0;
    return true;
}

bool SharedMemory::attach() {
    detach();
    const char* openText = "SharedMemory::attach [OpenSharedMemory]";
    // An unnamed block has no name to be found by.
    if (!name_) return fail(OpenFailed, openText, ENOENT);
    if (!kos_shared::osNameFor("kelp-shm", name_, osName_)) return fail(OpenFailed, openText, ENAMETOOLONG);
    kos_shared::SharedBlock block;
    int rc = kos_shared::openBlock(osName_, 0, kos_shared::OpenMode::OpenExisting, nothingToPrepare,
                                   nullptr, block);
    if (rc)
        return fail(rc == ENOMEM ? MapFailed : OpenFailed,
                    rc == ENOMEM ? "SharedMemory::attach [MapSharedMemory]" : openText, rc);
    if (block.size > UINT32_MAX) {
        kos_shared::closeBlock(osName_, block.size, block);
        return fail(MapFailed, "SharedMemory::attach [MapSharedMemory]", EFBIG);
    }
    handle_ = block.fd;
    data_ = block.address;
    mapped_ = block.size;
    size_ = uint32_t(block.size);
    shared_ = true;
    lastError_ = 0;
    return true;
}

bool SharedMemory::detach() {
    void* address = data_;
    int handle = handle_;
    size_t length = mapped_;
    bool shared = shared_;
    data_ = nullptr;
    handle_ = -1;
    mapped_ = 0;
    shared_ = false;
    lastError_ = 0;
    bool ok = true;
    if (shared) {
        kos_shared::SharedBlock block;
        block.fd = handle;
        block.address = address;
        block.size = length;
        if (kos_shared::closeBlock(osName_, length, block) != 0) {
            lastError_ = CloseFailed;
            komLog("%s [CloseHandle]", "SharedMemory::detach");
            ok = false;
        }
        return ok;
    }
    if (address && munmap(address, length) != 0) {
        lastError_ = UnmapFailed;
        komLog("SharedMemory::detach [UnmapSharedMemory]");
        ok = false;
    }
    if (handle >= 0 && close(handle) != 0) {
        if (!lastError_) lastError_ = CloseFailed;
        komLog("%s [CloseHandle]", "SharedMemory::detach");
        ok = false;
    }
    return ok;
}

bool SharedMemory::inRange(const char* operation, const char* tag, uint32_t error, uint32_t length,
                           uint32_t offset) {
    if (!valid_) {
        lastError_ = NotInitialised;
        komLog("%s [NotInitialized]", operation);
        return false;
    }
    if (!data_) {
        lastError_ = NotMapped;
        komLog("%s [NoMemorySegment]", operation);
        return false;
    }
    if (uint64_t(offset) + length > size_) {
        lastError_ = error;
        komLog("%s [%s] %s %d %d %d", operation, tag, name_ ? name_ : "Anonymous", int(size_),
               int(length), int(offset));
        return false;
    }
    return true;
}

bool SharedMemory::get(void* buffer, uint32_t length, uint32_t offset) {
    if (!inRange("SharedMemory::get", "GetMemoryOverrun", GetOverrun, length, offset)) return false;
    if (length) std::memcpy(buffer, static_cast<const char*>(data_) + offset, length);
    lastError_ = 0;
    return true;
}

bool SharedMemory::put(const void* data, uint32_t length, uint32_t offset) {
    if (!inRange("SharedMemory::put", "PutMemoryOverrun", PutOverrun, length, offset)) return false;
    if (length) std::memcpy(static_cast<char*>(data_) + offset, data, length);
    lastError_ = 0;
    return true;
}
