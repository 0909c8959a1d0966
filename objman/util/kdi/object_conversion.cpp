// Object descriptions and the conversion of object data and object buffers
// between hosts.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "containers.h"
#include "dsk_object_id.h"
#include "kdi.h"
#include "kdi_internal.h"
#include "kom_log.h"
#include "komkdi_heap.h"
#include "kos_assert.h"
#include "synch.h"

uint16_t kdiClassNumberOf(ClassID id) {
    const uint16_t number = classNumberOf(id);
    return number >= 1280 && number <= 2047 ? uint16_t(number - 1279) : number;
}

ClassID kdiPersistentClassId(uint16_t number) {
    return number <= 0x3FFF ? number : ClassID(0x8000 | (number & 0x0FFF));
}

namespace {

constexpr unsigned HashBuckets = 1021;

// A registered copy of a description with its key and the lengths for the
// character sizes of peers, computed on first use (0 in computed: not yet).
// The description itself follows in the same block.
struct Registered {
    uint32_t classNumber = 0;
    OidKey key{};
    uint32_t fixedBySize[4] = {};
    uint32_t entryBySize[4] = {};
    uint32_t computed[4] = {};
    KDI_ObjectDescription* desc = nullptr;
};

struct Layout {
    uint32_t fixed;
    uint32_t entry;
};

bool stopped(const KdiStream& st) {
    return !st.ok() && !st.measuring();
}

unsigned localCharSize() {
    return kdiGetLocalHDDHandle()->types[KdiCharacter].size;
}

bool validKind(uint32_t kind) {
    return kind < KdiKindCount && kind != KdiObjectId && !(kind >= 11 && kind <= 14) &&
           kind != 22 && kind != 23;
}

uint64_t elementSize(const KDI_ObjectElement& e, unsigned charSize) {
    switch (e.kind) {
    case KdiBinary:
    case KdiDecimal:
        return e.length;
    case KdiByte:
    case KdiByte2:
        return 1;
    case KdiInt16:
        return 2;
    case KdiInt32:
    case KdiReal4:
        return 4;
    case KdiInt64:
    case KdiReal8:
    case KdiStringRef:
    case KdiBinaryRef:
    case KdiPoint:
    case KdiTimeStamp:
        return 8;
    case KdiReal16:
        return 16;
    case KdiShortObjectId:
        return 6;
    case KdiOidKey:
        return 10;
    case KdiString:
        return uint64_t(e.length) * charSize;
    case KdiCharacter:
        return charSize;
    default:
        return 0;
    }
}

uint32_t clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

// Position of the array marker, or -1.
int markerOf(const KDI_ObjectDescription& d) {
    for (unsigned i = 0; i < d.count; ++i)
        if (d.elements()[i].kind == KdiArray) return int(i);
    return -1;
}

// The first element of an entry: a data-array description starts with the
// marker; otherwise the element after the marker locates the count.
unsigned firstEntryElement(int marker) {
    return unsigned(marker) + (marker == 0 ? 1 : 2);
}

Layout computeLayout(const KDI_ObjectDescription& d, unsigned charSize) {
    const int marker = markerOf(d);
    const unsigned fixedEnd = marker < 0 ? d.count : unsigned(marker);
    uint64_t fixed = 0;
    uint64_t entry = 0;
    for (unsigned i = 0; i < fixedEnd; ++i)
        fixed += elementSize(d.elements()[i], charSize);
    if (marker >= 0)
        for (unsigned i = firstEntryElement(marker); i < d.count; ++i)
            entry += elementSize(d.elements()[i], charSize);
    return Layout{clamp32(fixed), clamp32(entry)};
}

// Lengths of a registered description for a character size; the peer
// sizes are computed once under the table's lock.
Layout layoutFor(Registered& r, unsigned charSize, ThreadMutex__& lock) {
    if (charSize == localCharSize()) return Layout{r.desc->fixedLength, r.desc->entryLength};
    const unsigned i = charSize - 1;
    if (std::atomic_ref<uint32_t>(r.computed[i]).load(std::memory_order_acquire))
        return Layout{r.fixedBySize[i], r.entryBySize[i]};
    KosLockGuard<ThreadMutex__> guard(lock);
    if (!std::atomic_ref<uint32_t>(r.computed[i]).load(std::memory_order_relaxed)) {
        const Layout l = computeLayout(*r.desc, charSize);
        r.fixedBySize[i] = l.fixed;
        r.entryBySize[i] = l.entry;
        std::atomic_ref<uint32_t>(r.computed[i]).store(1, std::memory_order_release);
    }
    return Layout{r.fixedBySize[i], r.entryBySize[i]};
}

unsigned charSizeOf(const KDI_HostDataDescription* host) {
    return host->types[KdiCharacter].size;
}

void freeRegistered(Registered* r) {
    if (!r) return;
    r->~Registered();
    komkdiHeap().free(r);
}

// Copies a supplied description into the library heap and completes it.
int makeCopy(const KDI_ObjectDescription* supplied, bool classDescription,
             const char* allocationMessage, Registered*& out) {
    out = nullptr;
    KOS_PRECONDITION(supplied != nullptr);
    const unsigned count = supplied->count;
    void* block =
        komkdiHeap().alloc(sizeof(Registered) + KDI_ObjectDescription::sizeFor(count), true);
    if (!block) {
        komLog("%s", allocationMessage);
        return KdiErrOutOfMemory;
    }
    auto* r = new (block) Registered;
    r->desc =
        reinterpret_cast<KDI_ObjectDescription*>(static_cast<char*>(block) + sizeof(Registered));
    KDI_ObjectDescription& d = *r->desc;
    std::memcpy(&d, supplied, KDI_ObjectDescription::sizeFor(count));
    d.fixedLength = 0;
    d.entryLength = 0;
    std::memset(d.peerFixedLength, 0, sizeof d.peerFixedLength);
    std::memset(d.peerEntryLength, 0, sizeof d.peerEntryLength);
    KDI_ObjectElement* e = d.elements();

    if (classDescription) {
        d.suppliedCount = uint16_t(count);
        // Elements of length 0 go to the end, out of the count.
        unsigned kept = 0;
        for (unsigned i = 0; i < count; ++i)
            if (e[i].length != 0) {
                const KDI_ObjectElement keep = e[i];
                std::memmove(e + kept + 1, e + kept, (i - kept) * sizeof *e);
                e[kept++] = keep;
            }
        d.count = uint16_t(kept);
        KOS_ASSERT_MSG("Precondition contract violated", markerOf(d) < 0);
        // By offset, ascending.
        for (unsigned i = 0; i + 1 < kept; ++i) {
            unsigned least = i;
            for (unsigned j = i + 1; j < kept; ++j)
                if (e[j].offset < e[least].offset) least = j;
            if (least != i) {
                const KDI_ObjectElement t = e[i];
                e[i] = e[least];
                e[least] = t;
            }
        }
    }

    // Only kinds that object data can hold, and one array marker followed
    // by exactly its entry's elements.
    const int marker = markerOf(d);
    bool valid = true;
    for (unsigned i = 0; i < d.count && valid; ++i)
        valid = validKind(e[i].kind) && (e[i].kind != KdiArray || int(i) == marker);
    if (valid && marker >= 0) {
        const unsigned first = firstEntryElement(marker);
        valid = first <= d.count && d.count - first == (e[marker].length & 0xFFFF);
    }
    if (!valid) {
        komLog("kdi: object description refused: invalid element kinds or array layout");
        freeRegistered(r);
        return KdiErrNotConvertible;
    }

    const unsigned charSize = localCharSize();
    for (unsigned i = 0; i < d.count; ++i)
        if (e[i].kind == KdiString) e[i].length /= charSize;
    const Layout l = computeLayout(d, charSize);
    d.fixedLength = l.fixed;
    d.entryLength = l.entry;
    out = r;
    return 0;
}

// Class and collection-block descriptions: hash tables of class numbers.
class NumberTable {
public:
    explicit NumberTable(const char* lockName) : lock_(lockName) {}

    ThreadMutex__& lock() { return lock_; }

    Registered* find(uint32_t number) {
        KosLockGuard<ThreadMutex__> guard(lock_);
        return findLocked(number);
    }

    // 0; the first description of a number stays.
    int add(uint32_t number, const KDI_ObjectDescription* description, bool classDescription,
            const char* allocationMessage) {
        if (find(number)) return 0;
        Registered* r;
        if (int e = makeCopy(description, classDescription, allocationMessage, r)) return e;
        r->classNumber = number;
        KosLockGuard<ThreadMutex__> guard(lock_);
        if (findLocked(number)) {
            freeRegistered(r);
            return 0;
        }
        Bucket*& bucket = buckets_[number % HashBuckets];
        try {
            if (!bucket) {
                void* mem = komkdiHeap().alloc(sizeof(Bucket), false);
                if (!mem) throw std::bad_alloc();
                bucket = new (mem) Bucket;
            }
            bucket->add(r);
        } catch (const std::bad_alloc&) {
            freeRegistered(r);
            komLog("%s", allocationMessage);
            return KdiErrOutOfMemory;
        }
        return 0;
    }

    void remove(uint32_t number) {
        KosLockGuard<ThreadMutex__> guard(lock_);
        Registered* r = findLocked(number);
        if (!r) return;
        buckets_[number % HashBuckets]->remove(r);
        freeRegistered(r);
    }

private:
    using Bucket = Array<Registered, 5>;
    Registered* findLocked(uint32_t number) {
        Bucket* bucket = buckets_[number % HashBuckets];
        if (!bucket) return nullptr;
        for (uint32_t i = 0; i < bucket->size(); ++i)
            if ((*bucket)[i]->classNumber == number) return (*bucket)[i];
        return nullptr;
    }

    ThreadMutex__ lock_;
    Bucket* buckets_[HashBuckets] = {};
};

NumberTable classTable("CDLock");
NumberTable collTable("CBLock");
ThreadMutex__ dictLock("DDLock");
Array<Registered, 20> dictTable; // ascending key order; guarded by dictLock
ThreadMutex__ dataLock("DDLock");
Array<Registered, 25> dataTable; // guarded by dataLock

OidKey normalisedKey(const OidKey& key) {
    OidKey k = key;
    k.classId = kdiPersistentClassId(kdiClassNumberOf(key.classId));
    return k;
}

int compareKeys(const OidKey& a, const OidKey& b) {
    if (a.classId != b.classId) return a.classId < b.classId ? -1 : 1;
    if (a.instId != b.instId) return a.instId < b.instId ? -1 : 1;
    if (a.parClassId != b.parClassId) return a.parClassId < b.parClassId ? -1 : 1;
    if (a.subLevel != b.subLevel) return a.subLevel < b.subLevel ? -1 : 1;
    if (a.subId != b.subId) return a.subId < b.subId ? -1 : 1;
    return 0;
}

// Position (0-based) of the first entry with the key, or -1; the walk stops
// at the first entry that orders after the key.
int findDictLocked(const OidKey& normalised) {
    for (uint32_t i = 0; i < dictTable.size(); ++i) {
        const int c = compareKeys(dictTable[i]->key, normalised);
        if (c == 0) return int(i);
        if (c > 0) break;
    }
    return -1;
}

Registered* findDict(const OidKey& key) {
    const OidKey k = normalisedKey(key);
    KosLockGuard<ThreadMutex__> guard(dictLock);
    const int i = findDictLocked(k);
    return i < 0 ? nullptr : dictTable[uint32_t(i)];
}

Registered* findData(const KDI_ObjectDescription* description) {
    KosLockGuard<ThreadMutex__> guard(dataLock);
    for (uint32_t i = 0; i < dataTable.size(); ++i)
        if (dataTable[i]->desc == description) return dataTable[i];
    return nullptr;
}

const char* formatKey(const OidKey& k, char (&text)[64]) {
    if (k.parClassId == 0)
        std::snprintf(text, sizeof text, "[%u.%u]", unsigned(k.classId), unsigned(k.instId));
    else
        std::snprintf(text, sizeof text, "[%u.%u.%u.%u.%u]", unsigned(k.classId),
                      unsigned(k.instId), unsigned(k.parClassId), unsigned(k.subLevel),
                      unsigned(k.subId));
    return text;
}

// ---------------------------------------------------------------------------
// Converting data with a description

// Text warnings of one object: 5708 (5709 with a substitute too), else 5706.
struct TextResult {
    bool more = false;
    bool replaced = false;
    void add(int r) {
        if (r == KdiErrMoreCharacters) more = true;
        if (r == KdiErrCharactersReplaced) replaced = true;
        if (r == KdiErrMoreAndReplaced) more = replaced = true;
    }
    int value() const {
        if (more) return replaced ? int(KdiErrMoreAndReplaced) : int(KdiErrMoreCharacters);
        return replaced ? int(KdiErrCharactersReplaced) : 0;
    }
};

void decimal(KdiStream& st, uint32_t length) {
    if (length < 2) {
        st.copy(length);
        return;
    }
    const unsigned words = st.byte() >> 1;
    st.byte();
    // A word count beyond the element (the invalid form says 127) converts
    // only the words the element holds.
    const unsigned held = (length - 2) / 2;
    const unsigned n = words < held ? words : held;
    for (unsigned i = 0; i < n; ++i)
        st.u16();
    st.copy(length - 2 - 2 * n);
}

int convertValue(KdiStream& st, const KDI_ObjectElement& e) {
    switch (e.kind) {
    case KdiBinary:
        st.copy(e.length);
        return 0;
    case KdiByte:
    case KdiByte2:
        st.byte();
        return 0;
    case KdiInt16:
        st.u16();
        return 0;
    case KdiInt32:
        st.u32();
        return 0;
    case KdiInt64:
        st.u64();
        return 0;
    case KdiReal4:
        st.real4();
        return 0;
    case KdiReal8:
        st.real8();
        return 0;
    case KdiShortObjectId:
        st.shortObjectId();
        return 0;
    case KdiOidKey:
        st.oidKey();
        return 0;
    case KdiStringRef:
    case KdiBinaryRef:
    case KdiPoint:
    case KdiTimeStamp:
        st.u32();
        st.u32();
        return 0;
    case KdiDecimal:
        decimal(st, e.length);
        return 0;
    case KdiNoData:
    case KdiSkip:
        return 0;
    case KdiString: {
        const int r = st.text(e.length, nullptr, true);
        return r == KdiErrReplacedAfterNul ? 0 : r;
    }
    case KdiCharacter:
        return st.character();
    default: // 16-byte reals: no conversion between hosts
        komLog("kdi: element kind %u cannot be converted", unsigned(e.kind));
        st.fail(KdiErrNotConvertible);
        return 0;
    }
}

// Walks a description over one object's data. localSource: the source is in
// local format (array counts are read there; else from the destination
// written so far). entryCount: given for data-array descriptions.
int walk(const KDI_ObjectDescription& d, KdiStream& st, bool localSource,
         const uint16_t* entryCount) {
    const KDI_ObjectElement* e = d.elements();
    TextResult text;
    for (unsigned i = 0; i < d.count && !stopped(st); ++i) {
        if (e[i].kind == KdiArray) {
            const unsigned m = e[i].length & 0xFFFF;
            uint32_t count = 0;
            if (i == 0) {
                if (!entryCount) {
                    st.fail(KdiErrNotConvertible);
                    break;
                }
                count = *entryCount;
            } else {
                const unsigned at = e[i + 1].offset;
                const bool found =
                    localSource ? st.localSourceU32(at, count) : st.localDestinationU32(at, count);
                if (!found) {
                    if (!st.measuring()) st.fail(KdiErrMalformed);
                    break;
                }
                count &= 0xFFFF;
            }
            const KDI_ObjectElement* entry = e + firstEntryElement(int(i));
            for (uint32_t n = 0; n < count && !stopped(st); ++n)
                for (unsigned j = 0; j < m && !stopped(st); ++j)
                    text.add(convertValue(st, entry[j]));
            break;
        }
        text.add(convertValue(st, e[i]));
    }
    return text.value();
}

// A collection block: a sub-object of level 0 without a sub-object number.
// Everything else is an object, a collection header or a large-object value.
bool isCollectionBlock(const DskObjectId& oid) {
    return oid.parClassId != 0 && oid.subLevel == 0 && oid.subId == 0;
}

// Lengths and result of an object-data conversion.
int finishObject(const KdiStream& st, int result, unsigned& sourceLength,
                 unsigned& destinationLength) {
    if (st.ok()) {
        sourceLength = st.sourcePosition();
        destinationLength = st.destinationPosition();
        return result;
    }
    sourceLength = 0;
    destinationLength = st.measuring() ? st.neededLength() : 0;
    return st.error();
}

struct Direction {
    const KDI_HostDataDescription* sh;
    const KDI_HostDataDescription* dh;
    bool toRemote;
};

Direction directionFor(const KDI_HostDataDescription* peer, bool toRemote) {
    const KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    KOS_ASSERT_MSG("Precondition contract violated", peer != nullptr && peer != local);
    return toRemote ? Direction{local, peer, true} : Direction{peer, local, false};
}

// The large-object element of a sub-object: kind 15 or 16 with its
// sub-object number and sub-level in the first two bytes of the length.
const KDI_ObjectElement* largeObjectElement(const KDI_ObjectDescription& d,
                                            const DskObjectId& oid) {
    for (unsigned i = 0; i < d.count; ++i) {
        const KDI_ObjectElement& e = d.elements()[i];
        if ((e.kind == KdiStringRef || e.kind == KdiBinaryRef) && (e.length & 0xFF) == oid.subId &&
            ((e.length >> 8) & 0xFF) == oid.subLevel)
            return &e;
    }
    return nullptr;
}

int convertClass(const Direction& dir, const DskObjectId& oid, const void* source,
                 unsigned& sourceLength, void* destination, unsigned& destinationLength) {
    const uint16_t number = kdiClassNumberOf(oid.classId ? oid.classId : oid.parClassId);
    Registered* r = classTable.find(number);
    if (!r) {
        komLog(dir.toRemote ? "kdiConvertClassObjectToRemoteFormat: invalid class: %hu"
                            : "kdiConvertClassObjectFromRemoteFormat: invalid class: %hu",
               number);
        sourceLength = destinationLength = 0;
        return KDI_INVALID_CLASSID;
    }
    KdiStream st(dir.sh, source, sourceLength, dir.dh, destination, destinationLength);
    int result = 0;
    if (oid.classId != 0) {
        result = walk(*r->desc, st, dir.toRemote, nullptr);
    } else {
        // A large-object value: text when its element is a string reference.
        const KDI_ObjectElement* e = largeObjectElement(*r->desc, oid);
        if (!e)
            komLog("isSlob: unknown subId/subLevel %u %u", unsigned(oid.subId),
                   unsigned(oid.subLevel));
        if (e && e->kind == KdiStringRef) {
            const int t = st.text(sourceLength / st.sourceCharSize(), nullptr, false);
            TextResult text;
            text.add(t == KdiErrReplacedAfterNul ? KdiErrCharactersReplaced : t);
            result = text.value();
        } else {
            st.copy(sourceLength);
        }
    }
    return finishObject(st, result, sourceLength, destinationLength);
}

// The first 11 bytes of any collection block: a byte and the owner's key.
const KDI_ObjectDescription& blockHeaderDescription() {
    struct Fixed {
        KDI_ObjectDescription header;
        KDI_ObjectElement elements[2];
    };
    static const Fixed d = {{11, {}, {}, 0, 2, 2}, {{KdiByte, 0, 1}, {KdiOidKey, 1, 10}}};
    static_assert(sizeof(Fixed) == KDI_ObjectDescription::sizeFor(2));
    return d.header;
}

int convertColl(const Direction& dir, uint16_t number, const void* source, unsigned& sourceLength,
                void* destination, unsigned& destinationLength) {
    Registered* r = collTable.find(number);
    KdiStream st(dir.sh, source, sourceLength, dir.dh, destination, destinationLength);
    if (!r) {
        if (dir.toRemote) {
            komLog("kdiConvertCollBlockToRemoteFormat: invalid class: %hu", number);
            sourceLength = destinationLength = 0;
            return KDI_INVALID_CLASSID;
        }
        komLog("kdiConvertCollBlockFromRemoteFormat: invalid class: %hu", number);
        walk(blockHeaderDescription(), st, false, nullptr);
        const int e = finishObject(st, 0, sourceLength, destinationLength);
        return e ? e : KDI_INVALID_CLASSID;
    }
    const int result = walk(*r->desc, st, dir.toRemote, nullptr);
    return finishObject(st, result, sourceLength, destinationLength);
}

int convertDict(const Direction& dir, const OidKey& key, const void* source, unsigned& sourceLength,
                void* destination, unsigned& destinationLength) {
    Registered* r = findDict(key);
    if (!r) {
        char text[64];
        komLog(dir.toRemote ? "kdiConvertDynaDictToRemoteFormat: invalid oid: %s"
                            : "kdiConvertDynaDictFromRemoteFormat: invalid oid: %s",
               formatKey(key, text));
        sourceLength = destinationLength = 0;
        return KDI_INVALID_CLASSID;
    }
    KdiStream st(dir.sh, source, sourceLength, dir.dh, destination, destinationLength);
    const int result = walk(*r->desc, st, dir.toRemote, nullptr);
    return finishObject(st, result, sourceLength, destinationLength);
}

int convertData(const Direction& dir, const KDI_ObjectDescription* description,
                const uint16_t* entryCount, const void* source, unsigned& sourceLength,
                void* destination, unsigned& destinationLength) {
    Registered* r = findData(description);
    if (!r) {
        komLog("kdi: data description %p is not registered", static_cast<const void*>(description));
        sourceLength = destinationLength = 0;
        return KDI_INVALID_CLASSID;
    }
    if (entryCount && (r->desc->count == 0 || r->desc->elements()[0].kind != KdiArray)) {
        komLog(dir.toRemote ? "convertArrayToRemoteFormat: not array description"
                            : "convertArrayFromRemoteFormat: not array description");
        sourceLength = destinationLength = 0;
        return KdiErrNotArray;
    }
    KdiStream st(dir.sh, source, sourceLength, dir.dh, destination, destinationLength);
    const int result = walk(*r->desc, st, dir.toRemote, entryCount);
    return finishObject(st, result, sourceLength, destinationLength);
}

// ---------------------------------------------------------------------------
// Object lengths in another host's format

uint32_t classObjectLength(const KDI_HostDataDescription* sh, const KDI_HostDataDescription* dh,
                           const DskObjectId& oid, uint32_t length) {
    if (length < 15 || (oid.parClassId != 0 && oid.subLevel == 0)) return length;
    const uint16_t number = kdiClassNumberOf(oid.classId ? oid.classId : oid.parClassId);
    Registered* r = classTable.find(number);
    if (!r) {
        komLog("getObjectBufferLength: invalid class: %hu", number);
        return length;
    }
    if (oid.classId != 0)
        return clamp32(uint64_t(KdiObjectIdSize) +
                       layoutFor(*r, charSizeOf(dh), classTable.lock()).fixed);
    const KDI_ObjectElement* e = largeObjectElement(*r->desc, oid);
    if (!e || e->kind != KdiStringRef) return length;
    return clamp32(uint64_t(length - KdiObjectIdSize) / charSizeOf(sh) * charSizeOf(dh) +
                   KdiObjectIdSize);
}

uint32_t blockLength(const KDI_HostDataDescription* sh, const KDI_HostDataDescription* dh,
                     Registered& r, ThreadMutex__& lock, uint32_t length) {
    if (length <= KdiObjectIdSize) return length;
    const Layout s = layoutFor(r, charSizeOf(sh), lock);
    const Layout d = layoutFor(r, charSizeOf(dh), lock);
    const uint64_t is = sh->types[KdiObjectId].size;
    const uint64_t id = dh->types[KdiObjectId].size;
    uint64_t entries = 0;
    if (s.entry != 0 && length >= is + s.fixed) entries = (length - is - s.fixed) / s.entry;
    return clamp32(id + d.fixed + entries * d.entry);
}

// The object length of a buffer (in the source's format, available bytes
// of it) in the destination's format.
int bufferObjectLength(const KDI_HostDataDescription* sh, const KDI_HostDataDescription* dh,
                       const uint8_t* buffer, uint64_t available, uint32_t& result) {
    const DskObjectId oid = kdiLocalObjectId(sh, dh, buffer + KdiBufferOidOffset);
    const uint32_t length = kdiLoadU32(sh, buffer + KdiBufferLengthOffset);
    result = length;
    if (!isCollectionBlock(oid)) {
        result = classObjectLength(sh, dh, oid, length);
        return 0;
    }
    // A collection block: its data starts with a byte and its owner's key.
    if (length < KdiObjectIdSize + 11) return 0;
    if (available < KdiBufferHeaderSize + 11) return KdiErrMalformed;
    const OidKey key = kdiLocalOidKey(sh, dh, buffer + KdiBufferHeaderSize + 1);
    const uint16_t number = kdiClassNumberOf(key.classId);
    if (number == KdiDynaDictClassNumber) {
        Registered* r = findDict(key);
        if (!r) {
            komLog("getDynaDictBuffeLength: invalid dyna dict: %hu", key.classId);
            return 0;
        }
        result = blockLength(sh, dh, *r, dictLock, length);
        return 0;
    }
    Registered* r = collTable.find(number);
    if (!r) {
        komLog("getCollBlockBufferLength: invalid collection class: %hu", number);
        return 0;
    }
    result = blockLength(sh, dh, *r, collTable.lock(), length);
    return 0;
}

// Conversion errors of the calling thread.
thread_local KDIErrorInfo* threadRegistration = nullptr;

} // namespace

// ---------------------------------------------------------------------------
// Registration

int kdiRegisterClassDescription(uint16_t classNumber, const KDI_ObjectDescription* description) {
    return classTable.add(classNumber, description, true,
                          "kdiRegisterClassDescription: allocation of new ClassDescription failed");
}

int kdiDeleteClassDescription(uint16_t classNumber) {
    classTable.remove(classNumber);
    return 0;
}

int kdiRegisterCollBlockDescription(uint16_t classNumber,
                                    const KDI_ObjectDescription* description) {
    return collTable.add(classNumber, description, false,
                         "kdiRegisterCollBlockDescription: new KDI_ObjectDescription failed");
}

int kdiDeleteCollBlockDescription(uint16_t classNumber) {
    collTable.remove(classNumber);
    return 0;
}

int kdiRegisterDynaDictDescription(const OidKey& key, const KDI_ObjectDescription* description) {
    static const char* const message =
        "kdiRegisterDynaDictBlock: allocation of new KDI_ObjectDescription failed";
    Registered* r;
    if (int e = makeCopy(description, false, message, r)) return e;
    r->key = normalisedKey(key);
    KosLockGuard<ThreadMutex__> guard(dictLock);
    uint32_t at = 0;
    while (at < dictTable.size() && compareKeys(dictTable[at]->key, r->key) <= 0)
        ++at;
    try {
        dictTable.insertAt(r, at + 1);
    } catch (const std::bad_alloc&) {
        freeRegistered(r);
        komLog("kdiRegisterDynaDictBlock: allocation of new KDI_DynaDictDescription failed");
        return KdiErrOutOfMemory;
    }
    return 0;
}

int kdiDeleteDynaDictDescription(const OidKey& key) {
    Registered* r = nullptr;
    {
        KosLockGuard<ThreadMutex__> guard(dictLock);
        const int i = findDictLocked(normalisedKey(key));
        if (i >= 0) r = dictTable.removeAt(uint32_t(i) + 1);
    }
    if (!r) {
        char text[64];
        komLog("kdiDeleteDynaDictDescription: invalid oid: %s", formatKey(key, text));
        return KDI_INVALID_CLASSID;
    }
    freeRegistered(r);
    return 0;
}

int kdiRegisterDataDescription(const KDI_ObjectDescription* description,
                               KDI_ObjectDescription** registered) {
    static const char* const message =
        "kdiRegisterDataDescription: allocation of new KDI_ObjectDescription failed";
    if (registered) *registered = nullptr;
    Registered* r;
    if (int e = makeCopy(description, false, message, r)) return e;
    KosLockGuard<ThreadMutex__> guard(dataLock);
    try {
        dataTable.add(r);
    } catch (const std::bad_alloc&) {
        freeRegistered(r);
        komLog("%s", message);
        return KdiErrOutOfMemory;
    }
    if (registered) *registered = r->desc;
    return 0;
}

int kdiDeleteDataDescription(KDI_ObjectDescription* registered) {
    Registered* r = nullptr;
    {
        KosLockGuard<ThreadMutex__> guard(dataLock);
        for (uint32_t i = 0; i < dataTable.size() && !r; ++i)
            if (dataTable[i]->desc == registered) r = dataTable.removeAt(i + 1);
    }
    freeRegistered(r);
    return 0;
}

int kdiRegisterClassDescr(uint16_t classNumber, const KDI_ObjectDescription* description) {
    return kdiRegisterClassDescription(classNumber, description);
}
int kdiDeleteClassDescr(uint16_t classNumber) {
    return kdiDeleteClassDescription(classNumber);
}
int kdiRegisterDataDescr(const KDI_ObjectDescription* description,
                         KDI_ObjectDescription** registered) {
    return kdiRegisterDataDescription(description, registered);
}
int kdiDeleteDataDescr(KDI_ObjectDescription* registered) {
    return kdiDeleteDataDescription(registered);
}
int _kdiRegisterDynaDictDescr(OidKey key, const KDI_ObjectDescription* description) {
    return kdiRegisterDynaDictDescription(key, description);
}
int _kdiDeleteDynaDictDescr(OidKey key) {
    return kdiDeleteDynaDictDescription(key);
}

// ---------------------------------------------------------------------------
// Object data

#define KDI_OBJECT_BODY(toRemote, call)                                                            \
    {                                                                                              \
        const Direction dir = directionFor(peerHost, toRemote);                                    \
        return call;                                                                               \
    }

KDI_OBJECT_CONVERTER(_kdiConvertClassObjectToRemoteFormat, const DskObjectId& oid)
KDI_OBJECT_BODY(true, convertClass(dir, oid, source, sourceLength, destination, destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertClassObjectFromRemoteFormat, const DskObjectId& oid)
KDI_OBJECT_BODY(false, convertClass(dir, oid, source, sourceLength, destination, destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertCollBlockToRemoteFormat, uint16_t classNumber)
KDI_OBJECT_BODY(true,
                convertColl(dir, classNumber, source, sourceLength, destination, destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertCollBlockFromRemoteFormat, uint16_t classNumber)
KDI_OBJECT_BODY(false,
                convertColl(dir, classNumber, source, sourceLength, destination, destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertDynaDictToRemoteFormat, const OidKey& key)
KDI_OBJECT_BODY(true, convertDict(dir, key, source, sourceLength, destination, destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertDynaDictFromRemoteFormat, const OidKey& key)
KDI_OBJECT_BODY(false, convertDict(dir, key, source, sourceLength, destination, destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertDataObjectToRemoteFormat, const KDI_ObjectDescription* description)
KDI_OBJECT_BODY(true, convertData(dir, description, nullptr, source, sourceLength, destination,
                                  destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertDataObjectFromRemoteFormat,
                     const KDI_ObjectDescription* description)
KDI_OBJECT_BODY(false, convertData(dir, description, nullptr, source, sourceLength, destination,
                                   destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertDataArrayToRemoteFormat, const KDI_ObjectDescription* description,
                     uint16_t entryCount)
KDI_OBJECT_BODY(true, convertData(dir, description, &entryCount, source, sourceLength, destination,
                                  destinationLength))

KDI_OBJECT_CONVERTER(_kdiConvertDataArrayFromRemoteFormat, const KDI_ObjectDescription* description,
                     uint16_t entryCount)
KDI_OBJECT_BODY(false, convertData(dir, description, &entryCount, source, sourceLength, destination,
                                   destinationLength))

// ---------------------------------------------------------------------------
// Object buffers

int _kdiConvertDskBuffer(const KDI_HostDataDescription* sourceHost, const void* source,
                         unsigned& sourceLength, const KDI_HostDataDescription* destinationHost,
                         void* destination, unsigned& destinationLength, uint8_t** lengthField) {
    KOS_ASSERT_MSG("Precondition contract violated", sourceHost != destinationHost);
    const unsigned available = sourceLength;
    sourceLength = destinationLength = 0;
    if (available < KdiBufferHeaderSize) return KdiErrMalformed;
    KdiStream st(sourceHost, source, KdiBufferHeaderSize, destinationHost, destination,
                 KdiBufferHeaderSize);
    st.u16();           // database file number
    st.u16();           // cache bits
    st.byte();          // state
    st.u32();           // object length
    st.shortObjectId(); // version information
    st.u32();
    st.u32();
    st.u32();
    st.u16(); // replication information
    st.objectId();
    auto* out = static_cast<uint8_t*>(destination);
    if (lengthField) {
        *lengthField = out + KdiBufferLengthOffset;
    } else {
        uint32_t length;
        if (int e = bufferObjectLength(sourceHost, destinationHost,
                                       static_cast<const uint8_t*>(source), available, length))
            return e;
        kdiStoreU32(destinationHost, out + KdiBufferLengthOffset, length);
    }
    sourceLength = destinationLength = KdiBufferHeaderSize;
    return 0;
}

unsigned _kdiRemoteObjectSize(const KDI_HostDataDescription* sourceHost,
                              const KDI_HostDataDescription* destinationHost,
                              const DskBuffer* buffer) {
    const auto* b = reinterpret_cast<const uint8_t*>(buffer);
    const uint32_t length = kdiLoadU32(sourceHost, b + KdiBufferLengthOffset);
    const uint64_t available =
        uint64_t(KdiBufferHeaderSize) + (length > KdiObjectIdSize ? length - KdiObjectIdSize : 0);
    uint32_t result = length;
    bufferObjectLength(sourceHost, destinationHost, b, available, result);
    return result;
}

int _kdiConvertClassObject(const KDI_HostDataDescription* sourceHost, const DskBuffer* source,
                           unsigned& sourceLength, const KDI_HostDataDescription* destinationHost,
                           DskBuffer* destination, unsigned& destinationLength) {
    const KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    KOS_ASSERT_MSG("Precondition contract violated",
                   sourceHost != destinationHost &&
                       (sourceHost == local || destinationHost == local));
    const Direction dir{sourceHost, destinationHost, sourceHost == local};
    const auto* s = reinterpret_cast<const uint8_t*>(source);
    auto* d = reinterpret_cast<uint8_t*>(destination);
    const unsigned available = sourceLength;
    sourceLength = destinationLength = 0;
    if (available < KdiBufferHeaderSize) return KdiErrMalformed;

    const DskObjectId oid = kdiLocalObjectId(sourceHost, destinationHost, s + KdiBufferOidOffset);
    const uint32_t length = kdiLoadU32(sourceHost, s + KdiBufferLengthOffset);
    if (length < KdiObjectIdSize ||
        uint64_t(length) - KdiObjectIdSize > available - KdiBufferHeaderSize)
        return kdiInvokeConversionErrorCB(oid, KdiBufferHeaderSize, KdiErrMalformed, 0);
    const unsigned dataLength = length - KdiObjectIdSize;
    if (isCollectionBlock(oid) && dataLength < 11)
        return kdiInvokeConversionErrorCB(oid, KdiBufferHeaderSize, KdiErrMalformed, 0);

    // The room: the object length the caller put in the destination.
    const uint32_t capacity = kdiLoadU32(local, d + KdiBufferLengthOffset);
    uint32_t needed;
    if (int e = bufferObjectLength(sourceHost, destinationHost, s, available, needed))
        return kdiInvokeConversionErrorCB(oid, KdiBufferHeaderSize, e, 0);
    if (needed > capacity) {
        kdiStoreU32(local, d + KdiBufferLengthOffset, needed);
        return KdiErrBufferTooSmall;
    }
    const unsigned room = capacity - KdiObjectIdSize;

    unsigned headerSource = available;
    unsigned headerDestination = KdiBufferHeaderSize;
    uint8_t* lengthField = nullptr;
    _kdiConvertDskBuffer(sourceHost, source, headerSource, destinationHost, destination,
                         headerDestination, &lengthField);

    const uint8_t* data = s + KdiBufferHeaderSize;
    uint8_t* out = d + KdiBufferHeaderSize;
    unsigned consumed = dataLength;
    unsigned written = room;
    int result;
    uint32_t destinationData;
    if (!isCollectionBlock(oid)) {
        result = convertClass(dir, oid, data, consumed, out, written);
        destinationData = written;
    } else {
        const OidKey key = kdiLocalOidKey(sourceHost, destinationHost, data + 1);
        if (kdiClassNumberOf(key.classId) == KdiDynaDictClassNumber)
            result = convertDict(dir, key, data, consumed, out, written);
        else
            result = convertColl(dir, kdiClassNumberOf(key.classId), data, consumed, out, written);
        // The block keeps the length its entries' room takes in the
        // destination's format; room not converted is zeroed.
        const uint32_t blockData = needed - KdiObjectIdSize;
        destinationData = written;
        if (result != KdiErrBufferTooSmall && blockData > written && blockData <= room) {
            std::memset(out + written, 0, blockData - written);
            destinationData = blockData;
        }
    }
    if (result == KdiErrBufferTooSmall) {
        kdiStoreU32(local, d + KdiBufferLengthOffset, clamp32(uint64_t(written) + KdiObjectIdSize));
        return KdiErrBufferTooSmall;
    }
    kdiStoreU32(destinationHost, lengthField, destinationData + KdiObjectIdSize);
    sourceLength = KdiBufferHeaderSize + consumed;
    destinationLength = KdiBufferHeaderSize + destinationData;
    if (result != 0)
        return kdiInvokeConversionErrorCB(oid, KdiBufferHeaderSize, result, destinationData);
    return 0;
}

// ---------------------------------------------------------------------------
// Conversion errors

int kdiRegisterConversionErrorCB(KDIErrorInfo* registration, KDIConversionErrorCB callback) {
    if (!registration || !callback || threadRegistration) return 1;
    registration->callback = callback;
    registration->buffer = nullptr;
    threadRegistration = registration;
    return 0;
}

void kdiSetConversionErrorCBDskBuffer(DskBuffer* buffer) {
    if (threadRegistration) threadRegistration->buffer = buffer;
}

int kdiInvokeConversionErrorCB(DskObjectId oid, unsigned offset, int error, unsigned) {
    KDIErrorInfo* r = threadRegistration;
    if (r && r->callback) return r->callback(r, oid, offset, error);
    return error;
}

int kdiUnregisterConversionErrorCB() {
    threadRegistration = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// External methods

namespace {

// A buffer of the library heap, freed with its scope.
class WorkBuffer {
public:
    WorkBuffer() = default;
    ~WorkBuffer() {
        if (bytes_) komkdiHeap().free(bytes_);
    }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    bool allocate(size_t size) {
        bytes_ = static_cast<uint8_t*>(komkdiHeap().alloc(size, true));
        return bytes_ != nullptr;
    }
    uint8_t* bytes() const { return bytes_; }

private:
    uint8_t* bytes_ = nullptr;
};

// Converts a whole buffer into a work buffer made for it (a copy between
// equal hosts); false when that fails.
bool convertInto(const KDI_HostDataDescription* sh, const uint8_t* source,
                 const KDI_HostDataDescription* dh, WorkBuffer& out, unsigned& outLength) {
    const KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    const uint32_t length = kdiLoadU32(sh, source + KdiBufferLengthOffset);
    const unsigned sourceBytes = KdiBufferHeaderSize + length - KdiObjectIdSize;
    if (sh == dh) {
        if (!out.allocate(sourceBytes)) return false;
        std::memcpy(out.bytes(), source, sourceBytes);
        outLength = sourceBytes;
        return true;
    }
    const uint32_t needed =
        _kdiRemoteObjectSize(sh, dh, reinterpret_cast<const DskBuffer*>(source));
    if (!out.allocate(size_t(KdiBufferHeaderSize) + needed)) return false;
    kdiStoreU32(local, out.bytes() + KdiBufferLengthOffset, needed);
    unsigned sl = sourceBytes;
    outLength = 0;
    const int r = _kdiConvertClassObject(sh, reinterpret_cast<const DskBuffer*>(source), sl, dh,
                                         reinterpret_cast<DskBuffer*>(out.bytes()), outLength);
    return r == 0 || r == KdiErrCharactersReplaced || r == KdiErrMoreCharacters ||
           r == KdiErrMoreAndReplaced;
}

} // namespace

int convertIt(DskBuffer* receiver, DskParam* parameter, DskParam* result) {
    if (!result) return 0;
    result->body.integer = 1;
    if (!receiver || !parameter || parameter->header.format != DSKPARAMLIST ||
        parameter->body.parameterList.entries < 2)
        return 0;
    DskParam* handleCell = parameter->body.parameterList.param[0];
    DskParam* binaryCell = parameter->body.parameterList.param[1];
    if (!handleCell || !binaryCell || handleCell->header.format != DSKINTEGER ||
        binaryCell->header.format != DSKKELPBINARY || !binaryCell->body.kelpValue.handler)
        return 0;
    const KDI_HostDataDescription* peer =
        kdiHostDataHandleOfNumber(uint32_t(handleCell->body.integer));
    const KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    const auto* original = reinterpret_cast<const uint8_t*>(receiver);
    const uint32_t length = kdiLoadU32(local, original + KdiBufferLengthOffset);
    if (!peer || length < KdiObjectIdSize) return 0;

    kdiSetConversionErrorCBDskBuffer(receiver);
    WorkBuffer converted;
    WorkBuffer back;
    unsigned convertedLength = 0;
    unsigned backLength = 0;
    int answer = 2;
    if (convertInto(local, original, peer, converted, convertedLength)) {
        void* data = converted.bytes();
        uint32_t bytes = convertedLength;
        DskParam* owner =
            binaryCell->body.kelpValue.owner ? binaryCell->body.kelpValue.owner : binaryCell;
        binaryCell->body.kelpValue.handler(DSKOP_BYTES_SET, owner, &data, &bytes);
        if (convertInto(peer, converted.bytes(), local, back, backLength)) {
            const uint32_t backObject = kdiLoadU32(local, back.bytes() + KdiBufferLengthOffset);
            if (backObject == length &&
                std::memcmp(back.bytes() + KdiBufferHeaderSize, original + KdiBufferHeaderSize,
                            length - KdiObjectIdSize) == 0)
                answer = 0;
        }
    }
    kdiSetConversionErrorCBDskBuffer(nullptr);
    result->body.integer = answer;
    return 0;
}

int kdiDataBufferSize(DskBuffer*, DskParam*, DskParam*) {
    return 0;
}

int kdiGetRemoteBufferSize(DskBuffer*, DskParam*, DskParam*) {
    return 0;
}
