#include "descriptors/feature_handles.h"

#include <cstring>

FeatureHandleTable::~FeatureHandleTable() {
    for (uint32_t i = 0; i < used_; ++i)
        if (slots_[i].descriptor) releaseKomObj(slots_[i].descriptor);
    if (slots_) kernelHeap().free(slots_);
    if (free_) kernelHeap().free(free_);
}

bool FeatureHandleTable::indexOf(uint32_t handle, uint32_t& index) const {
    uint32_t position = handle & MaxSlots;
    if (position == 0 || position > used_) return false;
    index = position - 1;
    return slots_[index].descriptor && slots_[index].generation == (handle >> IndexBits);
}

uint32_t FeatureHandleTable::bind(KomObj* descriptor) {
    if (!descriptor) return 0;
    KosLockGuard<ThreadMutex__> guard(lock_);
    uint32_t index;
    if (freeCount_) {
        index = free_[--freeCount_];
    } else {
        if (used_ == MaxSlots) return 0;
        if (used_ == capacity_) {
            uint32_t capacity =
                capacity_ ? (capacity_ * 2 < MaxSlots ? capacity_ * 2 : MaxSlots) : 64;
            auto* slots = static_cast<Slot*>(kernelHeap().alloc(capacity * sizeof(Slot), true));
            auto* free = static_cast<uint32_t*>(kernelHeap().alloc(capacity * sizeof(uint32_t)));
            if (!slots || !free) {
                if (slots) kernelHeap().free(slots);
                if (free) kernelHeap().free(free);
                return 0;
            }
            if (used_) std::memcpy(slots, slots_, used_ * sizeof(Slot));
            if (freeCount_) std::memcpy(free, free_, freeCount_ * sizeof(uint32_t));
            if (slots_) kernelHeap().free(slots_);
            if (free_) kernelHeap().free(free_);
            slots_ = slots;
            free_ = free;
            capacity_ = capacity;
        }
        index = used_++;
        slots_[index].generation = 1;
    }
    descriptor->referenceInc();
    slots_[index].descriptor = descriptor;
    ++count_;
    return (slots_[index].generation << IndexBits) | (index + 1);
}

KomObj* FeatureHandleTable::resolve(uint32_t handle) {
    if (!handle) return nullptr;
    KosLockGuard<ThreadMutex__> guard(lock_);
    uint32_t index;
    if (!indexOf(handle, index)) return nullptr;
    KomObj* descriptor = slots_[index].descriptor;
    descriptor->referenceInc();
    return descriptor;
}

// Called with the lock held. A slot whose generations are used up is never
// handed out again, so an old handle can never name a new binding.
void FeatureHandleTable::releaseSlot(uint32_t index, KomObj*& released) {
    released = slots_[index].descriptor;
    slots_[index].descriptor = nullptr;
    --count_;
    if (slots_[index].generation < MaxGeneration) {
        ++slots_[index].generation;
        free_[freeCount_++] = index;
    }
}

void FeatureHandleTable::release(uint32_t handle) {
    KomObj* released = nullptr;
    {
        KosLockGuard<ThreadMutex__> guard(lock_);
        uint32_t index;
        if (!indexOf(handle, index)) return;
        releaseSlot(index, released);
    }
    releaseKomObj(released);
}

void FeatureHandleTable::releaseDescriptor(const KomObj* descriptor) {
    if (!descriptor) return;
    for (;;) {
        KomObj* released = nullptr;
        {
            KosLockGuard<ThreadMutex__> guard(lock_);
            for (uint32_t i = 0; i < used_ && !released; ++i)
                if (slots_[i].descriptor == descriptor) releaseSlot(i, released);
        }
        if (!released) return;
        releaseKomObj(released);
    }
}

FeatureHandleTable& featureHandles() {
    // Never destroyed: descriptors may be released while the process exits.
    static FeatureHandleTable* table = new FeatureHandleTable();
    return *table;
}
