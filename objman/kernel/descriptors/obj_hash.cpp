#include "descriptors/obj_hash.h"

#include <cstring>

namespace {

KomObj* const Removed = reinterpret_cast<KomObj*>(uintptr_t(1));

bool holds(const KomObj* slot) {
    return slot && slot != Removed;
}

// The smallest power of 2 that keeps n entries at most 3/4 full.
uint32_t capacityFor(uint32_t n) {
    uint32_t capacity = 4;
    while (uint64_t(n) * 4 > uint64_t(capacity) * 3)
        capacity *= 2;
    return capacity;
}

} // namespace

ObjHash::ObjHash(uint32_t initialSize, bool byNumber)
    : initialSize_(initialSize), byNumber_(byNumber) {}

ObjHash::~ObjHash() {
    releaseAll();
    if (slots_) kernelHeap().free(slots_);
}

uint32_t ObjHash::hashName(const char* name) {
    uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p && *p; ++p)
        h = (h ^ *p) * 16777619u;
    return h;
}

uint32_t ObjHash::keyOf(const KomObj& entry) const {
    return byNumber_ ? entry.hashNumber() : entry.hash();
}

bool ObjHash::isDuplicate(const KomObj& held, const KomObj& entry) const {
    if (byNumber_) return held.hashNumber() == entry.hashNumber();
    return held.hash() == entry.hash() && held.isEqual(entry);
}

bool ObjHash::rehash(uint32_t capacity) {
    auto* slots = static_cast<KomObj**>(kernelHeap().alloc(capacity * sizeof(KomObj*), true));
    if (!slots) return false;
    for (uint32_t i = 0; i < capacity_; ++i) {
        if (!holds(slots_[i])) continue;
        uint32_t j = keyOf(*slots_[i]) & (capacity - 1);
        while (slots[j])
            j = (j + 1) & (capacity - 1);
        slots[j] = slots_[i];
    }
    if (slots_) kernelHeap().free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    used_ = count_;
    return true;
}

bool ObjHash::reserve(uint32_t n) {
    uint32_t capacity = capacityFor(count_ + n);
    if (capacity_ && capacity <= capacity_ && uint64_t(used_ + n) * 4 <= uint64_t(capacity_) * 3)
        return true;
    if (capacity < capacity_) capacity = capacity_;
    return rehash(capacity);
}

bool ObjHash::add(KomObj* entry) {
    if (!entry) return false;
    if (!capacity_ && !rehash(capacityFor(initialSize_))) return false;
    if (uint64_t(used_ + 1) * 4 > uint64_t(capacity_) * 3 && !reserve(capacity_ / 2)) return false;
    uint32_t key = keyOf(*entry);
    uint32_t place = capacity_;
    uint32_t i = slotOf(key);
    for (; slots_[i]; i = (i + 1) & (capacity_ - 1)) {
        if (slots_[i] == Removed) {
            if (place == capacity_) place = i;
        } else if (isDuplicate(*slots_[i], *entry)) {
            return false;
        }
    }
    if (place == capacity_) {
        place = i;
        ++used_;
    }
    entry->referenceInc();
    slots_[place] = entry;
    ++count_;
    return true;
}

KomObj* ObjHash::findByNumber(uint32_t number) const {
    if (!capacity_) return nullptr;
    if (byNumber_) {
        for (uint32_t i = slotOf(number); slots_[i]; i = (i + 1) & (capacity_ - 1))
            if (holds(slots_[i]) && slots_[i]->isEqual(number)) return slots_[i];
        return nullptr;
    }
    for (uint32_t i = 0; i < capacity_; ++i)
        if (holds(slots_[i]) && slots_[i]->isEqual(number)) return slots_[i];
    return nullptr;
}

KomObj* ObjHash::findByName(const char* name) const {
    if (!capacity_ || !name) return nullptr;
    if (!byNumber_) {
        for (uint32_t i = slotOf(hashName(name)); slots_[i]; i = (i + 1) & (capacity_ - 1))
            if (holds(slots_[i]) && slots_[i]->isEqual(name)) return slots_[i];
        return nullptr;
    }
    for (uint32_t i = 0; i < capacity_; ++i)
        if (holds(slots_[i]) && slots_[i]->isEqual(name)) return slots_[i];
    return nullptr;
}

bool ObjHash::remove(uint32_t number, bool keep) {
    KomObj* entry = findByNumber(number);
    if (!entry) return false;
    for (uint32_t i = 0; i < capacity_; ++i) {
        if (slots_[i] != entry) continue;
        slots_[i] = Removed;
        --count_;
        break;
    }
    if (entry->referenceDec() == 0 && !keep) delete entry;
    return true;
}

bool ObjHash::next(KomObj*& entry) {
    while (cursor_ < capacity_) {
        KomObj* slot = slots_[cursor_++];
        if (holds(slot)) {
            entry = slot;
            return true;
        }
    }
    return false;
}

void ObjHash::releaseAll() {
    // Emptied first: an entry's destructor may look at the table.
    KomObj** slots = slots_;
    uint32_t capacity = capacity_;
    slots_ = nullptr;
    capacity_ = count_ = used_ = cursor_ = 0;
    for (uint32_t i = 0; i < capacity; ++i)
        if (holds(slots[i])) releaseKomObj(slots[i]);
    if (slots) kernelHeap().free(slots);
}

void ObjHash::clear() {
    releaseAll();
}
