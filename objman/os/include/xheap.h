// Named heaps. Every library allocates from heaps of its own so that a
// library frees what it allocated and a subsystem's memory can be limited or
// thrown away whole. An XHeap names a private arena (the "OS heap", held by a
// LargeBlockHeap) that is created on the first allocation and can be
// discarded with every block in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "kos_export.h"

struct KosArena;

// The arena behind an XHeap: exact byte counts, no rounding.
class KOS_EXPORT LargeBlockHeap {
public:
    LargeBlockHeap() = default;
    virtual ~LargeBlockHeap(); // leaves the arena alone
    LargeBlockHeap(const LargeBlockHeap&) = delete;
    LargeBlockHeap& operator=(const LargeBlockHeap&) = delete;

    bool create(uint32_t osFlags, uint32_t initialSize, uint32_t maximumSize);
    bool isValid() const { return arena_ != nullptr; }
    void* alloc(size_t bytes, bool zero);
    void* realloc(void* block, size_t bytes, bool zero);
    bool free(void* block);
    size_t size(const void* block) const;
    bool validate(uint32_t flags, const void* block) const;
    bool discard();

private:
    KosArena* arena_ = nullptr;
};

// A named heap. The arena is created on the first allocation (or by create)
// and destroyed, with every block in it, by discard or kosDeleteHeap; the
// destructor leaves it alone. Blocks are rounded up to multiples of 16. A
// heap made without serialisation must be used by one thread at a time.
class KOS_EXPORT XHeap {
public:
    static constexpr uint32_t MaxThreshold = 1016; // Heap_MaxThreshold
    static constexpr uint32_t NoSerialize = 0x1;   // OS heap flag: one thread at a time

    XHeap(const char* name, uint32_t maximumSize, uint32_t initialSize, bool serialised,
          uint32_t threshold, uint32_t osFlags);
    XHeap();
    ~XHeap();                       // leaves the heap table; the arena stays until discard
    XHeap(const XHeap&);            // refused: assertion failure
    XHeap& operator=(const XHeap&); // refused: assertion failure

    void* alloc(size_t size, bool zero = false);
    void* calloc(size_t count, size_t size);
    void* realloc(void* block, size_t size, bool zero = false);
    void free(void* block);
    size_t size(const void* block) const;
    bool validate(uint32_t flags, const void* block) const;
    bool create(uint32_t maximumSize, uint32_t initialSize);
    bool discard();
    bool isValid() const { return valid_.load(std::memory_order_acquire); }

    void* debugAlloc(size_t size, bool zero = false) { return alloc(size, zero); }
    void* debugCalloc(size_t count, size_t size) { return calloc(count, size); }
    void* debugRealloc(void* block, size_t size, bool zero = false) {
        return realloc(block, size, zero);
    }
    void debugFree(void* block) { free(block); }
    size_t debugSize(const void* block) const { return size(block); }
    bool debugDiscard() { return discard(); }

    const char* tag() const { return tag_; }
    uint32_t initialSize() const { return initialSize_; }
    uint32_t maximumSize() const { return maximumSize_; }
    uint32_t threshold() const { return threshold_; }
    bool isSerialised() const { return serialised_; }
    uint32_t osFlags() const { return osFlags_; }

private:
    void init(const char* name, uint32_t maximumSize, uint32_t initialSize, bool serialised,
              uint32_t threshold, uint32_t osFlags);
    bool createArena();
    bool discardLocked();
    friend struct KosHeapTable;

    uint32_t initialSize_ = 0;
    uint32_t maximumSize_ = 0;
    uint32_t threshold_ = 0;
    uint32_t osFlags_ = 0;
    LargeBlockHeap largeBlocks_;
    char tag_[4] = {0, 0, 0, 0};
    bool serialised_ = true;
    // Set under the heap table's lock once the arena exists; read without it.
    std::atomic<bool> valid_{false};
};

// The heaps of komos: "xxx" holds container storage and other buffers shared
// between libraries; "kos" holds komos's own objects.
KOS_EXPORT extern XHeap kosDefaultHeap;
KOS_EXPORT XHeap& kosHeap();

KOS_EXTERN_C XHeap* kosCreateHeap(uint32_t maximumSize, uint32_t initialSize, const char* name,
                                  uint32_t flags);
KOS_EXTERN_C void kosDeleteHeap(XHeap* heap);
KOS_EXTERN_C uint32_t kosGetSystemPageSize();
KOS_EXTERN_C void* kosAllocatePageAlignedBuffer(size_t size);
KOS_EXTERN_C void kosFreePageAlignedBuffer(void* address);
KOS_EXTERN_C bool kosProtectBuffer(void* address, size_t size, bool readOnly);

// Routes a class's own new and delete to one heap. A shared library never
// replaces the global operator new; classes name their heap with this.
#define KOS_HEAP_OPERATORS(heapExpr)                                                               \
    static void* operator new(std::size_t n) {                                                     \
        void* p = (heapExpr).alloc(n, false);                                                      \
        if (!p) throw std::bad_alloc();                                                            \
        return p;                                                                                  \
    }                                                                                              \
    static void* operator new[](std::size_t n) {                                                   \
        void* p = (heapExpr).alloc(n, false);                                                      \
        if (!p) throw std::bad_alloc();                                                            \
        return p;                                                                                  \
    }                                                                                              \
    static void operator delete(void* p) noexcept {                                                \
        (heapExpr).free(p);                                                                        \
    }                                                                                              \
    static void operator delete[](void* p) noexcept {                                              \
        (heapExpr).free(p);                                                                        \
    }
