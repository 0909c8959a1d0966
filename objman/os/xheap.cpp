// Named heaps over private arenas. An arena keeps its blocks on an intrusive
// list so that it can be discarded with everything in it; a fixed-size arena
// refuses blocks beyond its maximum.
#include "xheap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "kom_log.h"
#include "kos_assert.h"
#include "kos_services.h"

namespace {

constexpr uint32_t BlockMagic = 0x4B4F5342; // "KOSB"

struct BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
    KosArena* arena;
    uint32_t size;
    uint32_t magic;
};
static_assert(sizeof(BlockHeader) == 32, "block header keeps 16-byte alignment");

BlockHeader* headerOf(const void* block) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                          sizeof(BlockHeader));
}

} // namespace

struct KosArena {
    pthread_mutex_t mutex;
    bool serialised;
    uint64_t maximum; // 0: growable
    uint64_t inUse = 0;
    BlockHeader list; // sentinel

    KosArena(bool serialise, uint64_t max) : serialised(serialise), maximum(max) {
        pthread_mutex_init(&mutex, nullptr);
        list.prev = list.next = &list;
        list.arena = this;
        list.size = 0;
        list.magic = 0;
    }
    ~KosArena() { pthread_mutex_destroy(&mutex); }
    void lock() {
        if (serialised) pthread_mutex_lock(&mutex);
    }
    void unlock() {
        if (serialised) pthread_mutex_unlock(&mutex);
    }
    void link(BlockHeader* h) {
        h->next = list.next;
        h->prev = &list;
        list.next->prev = h;
        list.next = h;
    }
    static void unlink(BlockHeader* h) {
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
};

// ---------------------------------------------------------------------------
// LargeBlockHeap

LargeBlockHeap::~LargeBlockHeap() = default;

bool LargeBlockHeap::create(uint32_t osFlags, uint32_t /*initialSize*/, uint32_t maximumSize) {
    if (arena_) return true;
    arena_ = new (std::nothrow) KosArena((osFlags & XHeap::NoSerialize) == 0, maximumSize);
    if (!arena_) errno = ENOMEM;
    return arena_ != nullptr;
}

void* LargeBlockHeap::alloc(size_t bytes, bool zero) {
    if (!arena_) return nullptr;
    void* raw = zero ? std::calloc(1, sizeof(BlockHeader) + bytes)
                     : std::malloc(sizeof(BlockHeader) + bytes);
    if (!raw) {
        errno = ENOMEM;
        return nullptr;
    }
    BlockHeader* h = static_cast<BlockHeader*>(raw);
    h->arena = arena_;
    h->size = uint32_t(bytes);
    h->magic = BlockMagic;
    arena_->lock();
    if (arena_->maximum && arena_->inUse + bytes > arena_->maximum) {
        arena_->unlock();
        std::free(raw);
        errno = ENOMEM;
        return nullptr;
    }
    arena_->inUse += bytes;
    arena_->link(h);
    arena_->unlock();
    return h + 1;
}

void* LargeBlockHeap::realloc(void* block, size_t bytes, bool zero) {
    if (!arena_) return nullptr;
    if (!block) return alloc(bytes, zero);
    BlockHeader* h = headerOf(block);
    arena_->lock();
    size_t old = h->size;
    if (arena_->maximum && bytes > old && arena_->inUse + (bytes - old) > arena_->maximum) {
        arena_->unlock();
        errno = ENOMEM;
        return nullptr;
    }
    KosArena::unlink(h);
    void* raw = std::realloc(h, sizeof(BlockHeader) + bytes);
    if (!raw) {
        arena_->link(h);
        arena_->unlock();
        errno = ENOMEM;
        return nullptr;
    }
    h = static_cast<BlockHeader*>(raw);
    arena_->inUse = arena_->inUse - old + bytes;
    h->size = uint32_t(bytes);
    arena_->link(h);
    arena_->unlock();
    if (zero && bytes > old) std::memset(reinterpret_cast<char*>(h + 1) + old, 0, bytes - old);
    return h + 1;
}

bool LargeBlockHeap::free(void* block) {
    if (!arena_ || !block) return false;
    BlockHeader* h = headerOf(block);
    arena_->lock();
    KosArena::unlink(h);
    arena_->inUse -= h->size;
    arena_->unlock();
    h->magic = 0;
    std::free(h);
    return true;
}

size_t LargeBlockHeap::size(const void* block) const {
    return block ? headerOf(block)->size : 0;
}

bool LargeBlockHeap::validate(uint32_t, const void* block) const {
    if (!arena_) return false;
    if (block) {
        const BlockHeader* h = headerOf(block);
        return h->magic == BlockMagic && h->arena == arena_;
    }
    arena_->lock();
    bool ok = true;
    for (BlockHeader* h = arena_->list.next; h != &arena_->list; h = h->next)
        if (h->magic != BlockMagic || h->arena != arena_ || h->next->prev != h) {
            ok = false;
            break;
        }
    arena_->unlock();
    return ok;
}

bool LargeBlockHeap::discard() {
    if (!arena_) return true;
    KosArena* a = arena_;
    arena_ = nullptr;
    BlockHeader* h = a->list.next;
    while (h != &a->list) {
        BlockHeader* next = h->next;
        h->magic = 0;
        std::free(h);
        h = next;
    }
    delete a;
    return true;
}

// ---------------------------------------------------------------------------
// The heap table: every live XHeap of the process.

struct KosHeapTable {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    XHeap** slots = nullptr;
    uint32_t count = 0;
    bool alive = true;

    ~KosHeapTable() {
        // Unloading: discard every heap that still has an arena. The lock is
        // held, so the heaps are discarded without taking it again.
        pthread_mutex_lock(&lock);
        for (uint32_t i = 0; i < count; ++i)
            if (slots[i] && slots[i]->isValid()) slots[i]->discardLocked();
        std::free(slots);
        slots = nullptr;
        count = 0;
        alive = false;
        pthread_mutex_unlock(&lock);
    }
    // A new heap takes the first empty slot; a full table grows by 5 slots.
    void enter(XHeap* heap) {
        pthread_mutex_lock(&lock);
        uint32_t i = 0;
        while (i < count && slots[i])
            ++i;
        if (i == count) {
            XHeap** grown = static_cast<XHeap**>(std::realloc(slots, (count + 5) * sizeof(XHeap*)));
            if (grown) {
                slots = grown;
                for (uint32_t j = count; j < count + 5; ++j)
                    slots[j] = nullptr;
                count += 5;
            }
        }
        if (i < count) slots[i] = heap;
        pthread_mutex_unlock(&lock);
    }
    void leave(XHeap* heap) {
        pthread_mutex_lock(&lock);
        for (uint32_t i = 0; i < count; ++i)
            if (slots[i] == heap) slots[i] = nullptr;
        pthread_mutex_unlock(&lock);
    }
};

namespace {
// Built before, and destroyed after, every other static object of komos.
__attribute__((init_priority(101))) KosHeapTable heapTable;
} // namespace

// The heaps of komos, built right after the table.
__attribute__((init_priority(102))) XHeap kosDefaultHeap("xxx", 0, 0xFFFF, true, 768, 0);
__attribute__((init_priority(102))) static XHeap kosOwnHeap("kos", 0, 0x3FFFF, true, 768, 0);

XHeap& kosHeap() {
    return kosOwnHeap;
}

// ---------------------------------------------------------------------------
// XHeap

XHeap::XHeap(const char* name, uint32_t maximumSize, uint32_t initialSize, bool serialised,
             uint32_t threshold, uint32_t osFlags) {
    init(name, maximumSize, initialSize, serialised, threshold, osFlags);
}

XHeap::XHeap() {
    init("", 0, 0xFFFF, true, 768, 0);
}

// A heap owns its arena and its slot in the heap table: copies are refused.
XHeap::XHeap(const XHeap&) {
    init("", 0, 0xFFFF, true, 768, 0);
    kosAssertFail("Assertion failed", "false", "komos", "xheap", __LINE__);
}

XHeap& XHeap::operator=(const XHeap&) {
    kosAssertFail("Assertion failed", "false", "komos", "xheap", __LINE__);
    return *this; // an ignored assertion copies nothing
}

void XHeap::init(const char* name, uint32_t maximumSize, uint32_t initialSize, bool serialised,
                 uint32_t threshold, uint32_t osFlags) {
    KOS_ASSERT_AT(threshold <= MaxThreshold, "threshold <= Heap_MaxThreshold", "xheap");
    initialSize_ = initialSize;
    maximumSize_ = maximumSize;
    threshold_ = threshold;
    serialised_ = serialised;
    osFlags_ = serialised ? (osFlags & ~NoSerialize) : (osFlags | NoSerialize);
    if (name) std::strncpy(tag_, name, 3);
    tag_[3] = '\0';
    valid_.store(false, std::memory_order_relaxed);
    heapTable.enter(this);
}

XHeap::~XHeap() {
    if (heapTable.alive) heapTable.leave(this);
    valid_.store(false, std::memory_order_release);
}

bool XHeap::createArena() {
    pthread_mutex_lock(&heapTable.lock);
    if (!valid_.load(std::memory_order_relaxed)) {
        bool made = largeBlocks_.create(osFlags_, initialSize_, maximumSize_);
        if (!made)
            komLog("XHeap::create: failed to create large block heap %d, tag=%s, initial size=%u",
                   errno, tag_, initialSize_);
        valid_.store(made, std::memory_order_release);
    }
    bool valid = valid_.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&heapTable.lock);
    return valid;
}

void* XHeap::alloc(size_t size, bool zero) {
    if (!isValid() && !createArena()) return nullptr;
    if (size > 0xFFFFFFF0u) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t rounded = size == 0 ? 16 : (size + 15) & ~size_t(15);
    void* p = largeBlocks_.alloc(rounded, zero);
    // Running full is the normal limit of a fixed-size heap: only a growable
    // heap that fails is worth a log line.
    if (!p && maximumSize_ == 0)
        komLog("XHeap::doAlloc(%s) failed (%s)", tag_, kosGetSystemErrorText(errno).c_string());
    return p;
}

void* XHeap::calloc(size_t count, size_t size) {
    uint64_t product = uint64_t(count) * uint64_t(size);
    if ((count && product / count != size) || product > 0xFFFFFFFFu) return nullptr;
    return alloc(size_t(product), true);
}

void* XHeap::realloc(void* block, size_t size, bool zero) {
    if (!block) return alloc(size, false);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (size > 0xFFFFFFE0u) return nullptr;
    size_t rounded = (size + 15) & ~size_t(15);
    void* p = largeBlocks_.realloc(block, rounded, zero);
    if (!p)
        komLog("XHeap::doRealloc(%s) failed (%s)", tag_, kosGetSystemErrorText(errno).c_string());
    return p;
}

void XHeap::free(void* block) {
    if (!block || !isValid()) return;
    largeBlocks_.free(block);
}

size_t XHeap::size(const void* block) const {
    return largeBlocks_.size(block);
}

bool XHeap::validate(uint32_t flags, const void* block) const {
    if (!isValid()) return true;
    return largeBlocks_.validate(flags, block);
}

bool XHeap::create(uint32_t maximumSize, uint32_t initialSize) {
    KOS_ASSERT_AT(!isValid(), "!m_bIsValid", "xheap");
    maximumSize_ = maximumSize;
    initialSize_ = initialSize;
    return createArena();
}

bool XHeap::discard() {
    pthread_mutex_lock(&heapTable.lock);
    bool ok = discardLocked();
    pthread_mutex_unlock(&heapTable.lock);
    return ok;
}

// Caller holds the heap table's lock.
bool XHeap::discardLocked() {
    bool ok = largeBlocks_.discard();
    valid_.store(false, std::memory_order_release);
    return ok;
}

// ---------------------------------------------------------------------------
// Flat functions

KOS_EXTERN_C XHeap* kosCreateHeap(uint32_t maximumSize, uint32_t initialSize, const char* name,
                                  uint32_t flags) {
    if (flags & 0xEFFFFF04u) {
        errno = EINVAL;
        return nullptr;
    }
    XHeap* heap = new (std::nothrow)
        XHeap(name, maximumSize, initialSize, (flags & 0x1) == 0, 768, flags & ~0x10000000u);
    if (!heap) {
        char tag[4] = {};
        if (name) std::strncpy(tag, name, 3);
        komLog("HeapCreate(%s) failed (%s)", tag, kosGetSystemErrorText(errno).c_string());
    }
    return heap;
}

KOS_EXTERN_C void kosDeleteHeap(XHeap* heap) {
    if (!heap) return;
    heap->discard();
    delete heap;
}

KOS_EXTERN_C uint32_t kosGetSystemPageSize() {
    static const uint32_t pageSize = uint32_t(sysconf(_SC_PAGESIZE));
    return pageSize;
}

namespace {
// munmap needs the length: remember each page-aligned buffer's size.
std::mutex pageBufferLock;
std::map<void*, size_t>& pageBuffers() {
    static auto* buffers = new std::map<void*, size_t>;
    return *buffers;
}
} // namespace

KOS_EXTERN_C void* kosAllocatePageAlignedBuffer(size_t size) {
    if (size == 0) return nullptr;
    size_t page = kosGetSystemPageSize();
    size_t length = (size + page - 1) / page * page;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> hold(pageBufferLock);
    pageBuffers()[p] = length;
    return p;
}

KOS_EXTERN_C void kosFreePageAlignedBuffer(void* address) {
    if (!address) return;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> hold(pageBufferLock);
        auto it = pageBuffers().find(address);
        if (it == pageBuffers().end()) return;
        length = it->second;
        pageBuffers().erase(it);
    }
    munmap(address, length);
}

KOS_EXTERN_C bool kosProtectBuffer(void* address, size_t size, bool readOnly) {
    size_t page = kosGetSystemPageSize();
    size_t length = (size + page - 1) / page * page;
    return mprotect(address, length, readOnly ? PROT_READ : PROT_READ | PROT_WRITE) == 0;
}
