// The name and number dictionaries and the array of the in-memory schema.
#include "dsk_mem_containers.h"

#include <cstring>
#include <new>

#include "kom_errors.h"
#include "xheap.h"

namespace {

// The entry arrays live on the process's default heap.
template <class Entry> bool growEntries(Entry*& entries, uint32_t count, uint32_t& capacity) {
    if (count < capacity) return true;
    const uint32_t wanted = capacity == 0 ? 5 : capacity * 3 / 2 + 1;
    auto* grown = static_cast<Entry*>(kosDefaultHeap.alloc(wanted * sizeof(Entry), false));
    if (!grown) return false;
    if (count) std::memcpy(grown, entries, count * sizeof(Entry));
    if (entries) kosDefaultHeap.free(entries);
    entries = grown;
    capacity = wanted;
    return true;
}

template <class Entry> void releaseEntries(Entry*& entries, uint32_t& count) {
    while (count > 0) releaseKomObj(entries[--count].value);
    if (entries) kosDefaultHeap.free(entries);
    entries = nullptr;
}

template <class Entry> int removeValue(Entry* entries, uint32_t& count, const DskObject* value) {
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].value != value) continue;
        DskObject* held = entries[i].value;
        std::memmove(entries + i, entries + i + 1, (count - i - 1) * sizeof(Entry));
        --count;
        releaseKomObj(held);
        return 0;
    }
    return 0;
}

template <class Entry> int appendValues(const Entry* entries, uint32_t count, KomColl& values) {
    for (uint32_t i = 0; i < count; ++i)
        if (!values.add(entries[i].value)) return KOM_ERR_NO_MEMORY;
    return 0;
}

// Binary search; the low bound is the insertion position when not found.
template <class Entry, class Compare>
uint32_t search(const Entry* entries, uint32_t count, Compare compare, bool& found) {
    int64_t low = 0;
    int64_t high = int64_t(count) - 1;
    while (high >= low) {
        const int64_t middle = (low + high) / 2;
        const int order = compare(entries[middle]);
        if (order == 0) {
            found = true;
            return uint32_t(middle);
        }
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    found = false;
    return uint32_t(low);
}

template <class Entry>
int insertAt(Entry*& entries, uint32_t& count, uint32_t& capacity, uint32_t position,
             const Entry& entry) {
    if (!growEntries(entries, count, capacity)) return KOM_ERR_NO_MEMORY;
    std::memmove(entries + position + 1, entries + position, (count - position) * sizeof(Entry));
    entries[position] = entry;
    ++count;
    entry.value->referenceInc();
    return 0;
}

} // namespace

// ---- DskMemNameDict ------------------------------------------------------------

DskMemNameDict::~DskMemNameDict() {
    releaseEntries(entries_, count_);
}

uint32_t DskMemNameDict::find(const char* key, bool& found) const {
    return search(
        entries_, count_,
        [key](const Entry& entry) { return std::strncmp(key, entry.key, KeyLength); }, found);
}

int DskMemNameDict::getAtKey(const char* name, DskObject*& value) const {
    bool found = false;
    const uint32_t at = find(name ? name : "", found);
    value = found ? entries_[at].value : nullptr;
    return 0;
}

int DskMemNameDict::putAtKey(const char* name, DskObject* value) {
    if (!name) name = "";
    bool found = false;
    const uint32_t at = find(name, found);
    if (found) return DskMemKeyPresent;
    Entry entry{value, {}};
    std::strncpy(entry.key, name, KeyLength);
    return insertAt(entries_, count_, capacity_, at, entry);
}

int DskMemNameDict::remove(const DskObject* value) {
    return removeValue(entries_, count_, value);
}

int DskMemNameDict::values(KomColl& values) const {
    return appendValues(entries_, count_, values);
}

// ---- DskMemNumberDict ----------------------------------------------------------

DskMemNumberDict::~DskMemNumberDict() {
    releaseEntries(entries_, count_);
}

uint32_t DskMemNumberDict::find(int32_t key, bool& found) const {
    return search(
        entries_, count_,
        [key](const Entry& entry) { return key < entry.key ? -1 : key > entry.key ? 1 : 0; },
        found);
}

int DskMemNumberDict::getAtKey(int32_t key, DskObject*& value) const {
    bool found = false;
    const uint32_t at = find(key, found);
    value = found ? entries_[at].value : nullptr;
    return 0;
}

int DskMemNumberDict::putAtKey(int32_t key, DskObject* value) {
    bool found = false;
    const uint32_t at = find(key, found);
    if (found) return DskMemKeyPresent;
    return insertAt(entries_, count_, capacity_, at, Entry{value, key});
}

int DskMemNumberDict::remove(const DskObject* value) {
    return removeValue(entries_, count_, value);
}

int DskMemNumberDict::values(KomColl& values) const {
    return appendValues(entries_, count_, values);
}

// ---- DskMemArray ----------------------------------------------------------------

DskMemArray::~DskMemArray() {
    for (DskObject* member : members_) releaseKomObj(member);
}

int DskMemArray::add(DskObject* value) {
    try {
        members_.push_back(value);
    } catch (const std::bad_alloc&) {
        return KOM_ERR_NO_MEMORY;
    }
    value->referenceInc();
    return 0;
}

int DskMemArray::remove(const DskObject* value) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (*it != value) continue;
        DskObject* held = *it;
        members_.erase(it);
        releaseKomObj(held);
        break;
    }
    return 0;
}

int DskMemArray::values(KomColl& values) const {
    for (DskObject* member : members_)
        if (!values.add(member)) return KOM_ERR_NO_MEMORY;
    return 0;
}
