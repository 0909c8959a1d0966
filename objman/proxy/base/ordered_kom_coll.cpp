#include <cstring>

#include "dsk_object.h"
#include "kom.h"
#include "kom_coll.h"

OrderedKomColl::OrderedKomColl(uint32_t initialSlots) {
    grow(initialSlots);
}

OrderedKomColl::~OrderedKomColl() {
    clear();
    if (slots_) proxyHeap().free(slots_);
}

bool OrderedKomColl::grow(uint32_t slots) {
    if (slots <= capacity_) return true;
    auto* grown = static_cast<KomObj**>(proxyHeap().alloc(size_t(slots) * sizeof(KomObj*), true));
    if (!grown) return false;
    if (size_) std::memcpy(grown, slots_, size_ * sizeof(KomObj*));
    if (slots_) proxyHeap().free(slots_);
    slots_ = grown;
    capacity_ = slots;
    return true;
}

bool OrderedKomColl::initPositions(uint32_t count) {
    return grow(count);
}

KomObj* OrderedKomColl::add(KomObj* entry) {
    if (!entry) return nullptr;
    if (size_ == capacity_ && !grow(capacity_ ? capacity_ * 3 / 2 + 1 : 12)) return nullptr;
    entry->referenceInc();
    slots_[size_++] = entry;
    return entry;
}

bool OrderedKomColl::remove(const KomObj& entry) {
    uint32_t i = 0;
    while (i < size_ && slots_[i] != &entry)
        ++i;
    if (i == size_) {
        i = 0;
        while (i < size_ && !slots_[i]->isEqual(entry))
            ++i;
        if (i == size_) return false;
    }
    KomObj* removed = slots_[i];
    std::memmove(slots_ + i, slots_ + i + 1, (size_ - i - 1) * sizeof(KomObj*));
    slots_[--size_] = nullptr;
    if (cursor_ > i) --cursor_;
    readFrom_ = readTo_ = 0;
    releaseKomObj(removed);
    return true;
}

void OrderedKomColl::values(KomColl& other) const {
    for (uint32_t i = 0; i < size_; ++i)
        other.add(slots_[i]);
}

bool OrderedKomColl::includes(const KomObj& entry) const {
    for (uint32_t i = 0; i < size_; ++i)
        if (slots_[i] == &entry || slots_[i]->isEqual(entry)) return true;
    return false;
}

void OrderedKomColl::clear() {
    // Emptied first, so a destructor that looks at the collection sees a
    // consistent one.
    uint32_t count = size_;
    size_ = cursor_ = readFrom_ = readTo_ = 0;
    for (uint32_t i = 0; i < count; ++i) {
        KomObj* entry = slots_[i];
        slots_[i] = nullptr;
        releaseKomObj(entry);
    }
}

KomObj* OrderedKomColl::operator[](uint32_t index) const {
    return index < size_ ? slots_[index] : nullptr;
}

KomObj* OrderedKomColl::at(uint32_t position) const {
    return position >= 1 && position <= size_ ? slots_[position - 1] : nullptr;
}

bool OrderedKomColl::next(KomObj*& entry) {
    if (cursor_ >= size_) {
        cursor_ = size_ + 1;
        return false;
    }
    uint32_t index = cursor_++;
    if (readAhead_ && (index < readFrom_ || index >= readTo_)) readAheadFrom(index, true);
    entry = slots_[index];
    return true;
}

bool OrderedKomColl::back(KomObj*& entry) {
    if (cursor_ <= 1) {
        cursor_ = 0;
        return false;
    }
    if (cursor_ > size_) cursor_ = size_ + 1;
    uint32_t index = --cursor_ - 1;
    if (readAhead_ && (index < readFrom_ || index >= readTo_)) readAheadFrom(index, false);
    entry = slots_[index];
    return true;
}

// One group request for the proxies of the stretch; what the object manager
// answers does not change the iteration (a failed read-ahead only costs the
// later reads their speed).
void OrderedKomColl::readAheadFrom(uint32_t index, bool forwards) {
    uint32_t from = index, to = index + 1;
    if (forwards)
        to = index + DSKSHORTOIDLIST_MAX_ENTRIES < size_ ? index + DSKSHORTOIDLIST_MAX_ENTRIES
                                                         : size_;
    else
        from =
            index + 1 > DSKSHORTOIDLIST_MAX_ENTRIES ? index + 1 - DSKSHORTOIDLIST_MAX_ENTRIES : 0;
    DskParam group{};
    group.header.format = DSKSHORTOIDLIST;
    ShortDskObjectIdList& list = group.body.shortOidList;
    for (uint32_t i = from; i < to; ++i) {
        const auto* proxy = dynamic_cast<const DskObject*>(slots_[i]);
        if (!proxy || proxy->isNull()) continue;
        list.oids[list.count++] = {proxy->getOid().classId, proxy->getOid().instId};
    }
    readFrom_ = from;
    readTo_ = to;
    if (list.count) komGetObjectGroup(nullptr, &group, false, 0);
}

OidArray::~OidArray() {
    if (oids_) proxyHeap().free(oids_);
}

bool OidArray::add(const DskObjectId& oid) {
    if (size_ == capacity_) {
        uint32_t slots = capacity_ ? capacity_ * 3 / 2 + 1 : 10;
        auto* grown = static_cast<DskObjectId*>(proxyHeap().alloc(slots * sizeof(DskObjectId)));
        if (!grown) return false;
        if (size_) std::memcpy(grown, oids_, size_ * sizeof(DskObjectId));
        if (oids_) proxyHeap().free(oids_);
        oids_ = grown;
        capacity_ = slots;
    }
    oids_[size_++] = oid;
    return true;
}

bool OidArray::includes(const DskObjectId& oid) const {
    for (uint32_t i = 0; i < size_; ++i)
        if (oidsEqual(oids_[i], oid)) return true;
    return false;
}
