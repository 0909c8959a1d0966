// The object-state index on the object state manager's private file.
#include "index/object_state_index.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "db_errors.h"
#include "files/indexed_file.h"
#include "journal/journal_records.h"
#include "kos_assert.h"

namespace zev {

namespace {

constexpr uint32_t ListedSize = ObjectStateIndexEntry::KeySize + ObjectStateIndexEntry::DataSize;

int cmp32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void makeEntry(uint8_t* e, const DskObjectId& oid, const ObjectStateData* data) {
    std::memset(e, 0, ObjectStateIndexEntry::Size);
    putObjectStateKey(e, oid);
    if (data) putObjectStateData(e + ObjectStateIndexEntry::DataOffset, *data);
}

} // namespace

int ObjectStateIndexEntry::keyCompare(const uint8_t* a, const uint8_t* b) {
    if (int c = SubObjectIndexEntry::keyCompare(a, b)) return c;
    return cmp32(le::getU32(a + 10), le::getU32(b + 10));
}

void ObjectStateIndexEntry::formatKey(const uint8_t* e, char* out, uint32_t outSize) {
    char oid[128];
    SubObjectIndexEntry::formatKey(e, oid, sizeof(oid));
    std::snprintf(out, outSize, "%s/%u", oid, unsigned(le::getU32(e + 10)));
}

const IndexEntryKind& ObjectStateIndexEntry::descriptor() {
    static const IndexEntryKind d{Kind, Size, ListedSize, &keyCompare, &formatKey};
    return d;
}

void putObjectStateKey(uint8_t* p, const DskObjectId& oid) { le::putDskObjectId(p, oid); }

DskObjectId getObjectStateKey(const uint8_t* p) { return le::getDskObjectId(p); }

void putObjectStateData(uint8_t* p, const ObjectStateData& data) {
    le::putU32(p, data.state);
    le::putU32(p + 4, data.tranSerial);
    le::putU32(p + 8, data.beforeImage.number);
    le::putU32(p + 12, data.beforeImage.offset);
    le::putU32(p + 16, 0);
}

ObjectStateData getObjectStateData(const uint8_t* p) {
    ObjectStateData d;
    d.state = le::getU32(p);
    d.tranSerial = le::getU32(p + 4);
    d.beforeImage = KomLSN(le::getU32(p + 8), le::getU32(p + 12));
    return d;
}

ObjectStateIndex::ObjectStateIndex() : _tree("OSM BTree", RootSlot) {}

ObjectStateIndex::~ObjectStateIndex() = default;

int ObjectStateIndex::attach(IndexedFile* file, CacheMgr* cache) {
    if (!file || !cache || file->fileNumber() != FileNumber) return DB_ERR_FILE_NOT_OPEN;
    _storage.reset(new FileBTreeStorage(file, cache));
    // No journal: the index's user has no transaction.
    _tree.attach(_storage.get(), nullptr, BlockSize, LoadFactor);
    return 0;
}

int ObjectStateIndex::ready() const {
    return _storage ? 0 : DB_ERR_FILE_NOT_OPEN;
}

int ObjectStateIndex::atGet(DbUser* user, const DskObjectId& oid, ObjectStateData& data) {
    if (int rc = ready()) return rc;
    uint8_t e[ObjectStateIndexEntry::Size];
    makeEntry(e, oid, nullptr);
    int rc = _tree.atGet(user, e);
    if (rc == 0) data = getObjectStateData(e + ObjectStateIndexEntry::DataOffset);
    return rc;
}

int ObjectStateIndex::atPut(DbUser* user, const DskObjectId& oid, const ObjectStateData& data) {
    if (int rc = ready()) return rc;
    uint8_t e[ObjectStateIndexEntry::Size];
    makeEntry(e, oid, &data);
    return _tree.atPut(user, e, true);
}

int ObjectStateIndex::replace(DbUser* user, const DskObjectId& oid, const ObjectStateData& data) {
    if (int rc = ready()) return rc;
    uint8_t e[ObjectStateIndexEntry::Size];
    makeEntry(e, oid, &data);
    return _tree.replace(user, e, true);
}

int ObjectStateIndex::removeKey(DbUser* user, const DskObjectId& oid, ObjectStateData* removed) {
    if (int rc = ready()) return rc;
    uint8_t e[ObjectStateIndexEntry::Size];
    makeEntry(e, oid, nullptr);
    int rc = _tree.removeKey(user, e, true);
    if (rc == 0 && removed) *removed = getObjectStateData(e + ObjectStateIndexEntry::DataOffset);
    return rc;
}

int ObjectStateIndex::getList(DbUser* user, const DskObjectId& start, uint32_t wanted,
                              ObjectStateList& list, uint8_t& more) {
    list.entries = 0;
    list.wanted = wanted;
    more = 0;
    KOS_PRECONDITION(wanted >= 1 && wanted <= MAX_OBJECT_STATE_LIST);
    if (int rc = ready()) return rc;
    uint8_t e[ObjectStateIndexEntry::Size];
    makeEntry(e, start, nullptr);
    // The tree copies key and state of each entry (the descriptor's list size).
    uint8_t listed[MAX_OBJECT_STATE_LIST * ListedSize];
    uint32_t count = 0;
    int rc = _tree.getList(user, e, listed, wanted, count, more);
    KOS_ASSERT(count <= wanted);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = listed + i * ListedSize;
        std::memcpy(list.keys[i].bytes, p, ObjectStateIndexEntry::KeySize);
        std::memcpy(list.data[i].bytes, p + ObjectStateIndexEntry::KeySize,
                    ObjectStateIndexEntry::DataSize);
    }
    list.entries = count;
    return rc;
}

} // namespace zev
