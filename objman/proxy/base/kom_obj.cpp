#include "kom_obj.h"

#include "kos_assert.h"

XHeap& proxyHeap() {
    // Never destroyed: proxies may be released while the process exits.
    static XHeap* heap = new XHeap("obj", 0, 0, true, XHeap::MaxThreshold, 0);
    return *heap;
}

void* KomObj::operator new(std::size_t size) noexcept {
    return proxyHeap().alloc(size, false);
}

void KomObj::operator delete(void* block) noexcept {
    if (block) proxyHeap().free(block);
}

KomObj::~KomObj() {
    KOS_ASSERT_AT(referenceCount_.load(std::memory_order_acquire) == 0, "referenceCount == 0",
                  "object");
}

uint32_t KomObj::hash() const {
    return uint32_t(reinterpret_cast<uintptr_t>(this) >> 4);
}

uint32_t KomObj::hashNumber() const {
    return hash();
}

bool KomObj::isEqual(uint32_t) const {
    kosAssertFail("Assertion failed", "MustBeReimplemented", "komobj", "object", __LINE__);
}

bool KomObj::isEqual(const char*) const {
    kosAssertFail("Assertion failed", "MustBeReimplemented", "komobj", "object", __LINE__);
}

bool KomObj::isEqual(const KomObj& other) const {
    return this == &other;
}

uint32_t KomObj::referenceDec() noexcept {
    uint32_t before = referenceCount_.fetch_sub(1, std::memory_order_acq_rel);
    KOS_ASSERT_AT(before != 0, "referenceCount > 0", "object");
    return before - 1;
}

void releaseKomObj(KomObj* object) noexcept {
    if (object && object->referenceDec() == 0) delete object;
}
