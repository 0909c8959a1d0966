// KomObj: the reference-counted base of every proxy, of every in-memory
// bootstrap meta object, of the proxy collections and of the kernel's
// feature and interface descriptors.
//
// The count is 0 after construction. Holders take a reference
// (referenceInc) and let it go (referenceDec, which returns the new count);
// the holder that drops it to 0 destroys the object, for example with
// releaseKomObj. The count is atomic, so holders on several threads may
// share an object; the object itself is not otherwise locked. An object
// destroyed with references still held is an assertion failure.
//
// Objects live on the proxy library's heap "obj". operator new does not
// throw: it gives null when no memory is left, so callers test for null.
// An object meant for a collection or a table must be made with new: they
// delete what they release to 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kos_export.h"
#include "xheap.h"

KOS_EXPORT XHeap& proxyHeap();

class KOS_EXPORT KomObj {
public:
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    KomObj() noexcept = default;
    // A copy is a new object: it starts without references.
    KomObj(const KomObj&) noexcept {}
    KomObj& operator=(const KomObj&) noexcept { return *this; }
    virtual ~KomObj();

    // The object's hash number; by default derived from its address.
    virtual uint32_t hash() const;
    // The number a table keyed by number files the object under; by default
    // its hash.
    virtual uint32_t hashNumber() const;
    // Whether the object answers to the number or the name of a table
    // look-up. Objects kept in a table looked up by number or name must
    // replace these: the defaults report an assertion failure.
    virtual bool isEqual(uint32_t number) const;
    virtual bool isEqual(const char* name) const;
    // Whether the other object stands for the same thing; by default the
    // same object.
    virtual bool isEqual(const KomObj& other) const;

    bool operator==(const KomObj& other) const { return isEqual(other); }
    bool operator!=(const KomObj& other) const { return !isEqual(other); }

    void referenceInc() noexcept { referenceCount_.fetch_add(1, std::memory_order_relaxed); }
    // The new count.
    uint32_t referenceDec() noexcept;
    uint32_t refCount() const noexcept { return referenceCount_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> referenceCount_{0};
};

// Drops one reference and deletes the object when that was the last.
KOS_EXPORT void releaseKomObj(KomObj* object) noexcept;
