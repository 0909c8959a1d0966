// The lock index: entry kind 20 and the masked offset listing of a lock tree.
#include "index/lock_index.h"

#include <cstdio>
#include <cstring>

#include "dsk_object_id.h"
#include "journal/journal_records.h"
#include "kos_assert.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr const char* SourceName = "objman/db/include/btree";

#define LOCKINDEX_PRECONDITION(expr, text)                                                         \
    ((expr) ? (void)0                                                                              \
            : kosAssertFail("Precondition contract violated", text, KELP_MODULE, SourceName,       \
                            __LINE__))

// The entry's first key part equals the start's in every field mask selects.
bool matches(const uint8_t* entry, const uint8_t* start, const LockMatchMask& mask) {
    const OidKey a = le::getOidKey(entry);
    const OidKey b = le::getOidKey(start);
    return (mask.classId == 0 || a.classId == b.classId) &&
           (mask.instId == 0 || a.instId == b.instId) &&
           (mask.parClassId == 0 || a.parClassId == b.parClassId) &&
           (mask.subLevel == 0 || a.subLevel == b.subLevel) &&
           (mask.subId == 0 || a.subId == b.subId);
}

} // namespace

// ---- entry kind ------------------------------------------------------------------------

int LockIndexEntry::keyCompare(const uint8_t* a, const uint8_t* b) {
    if (int c = compareOidKeys(le::getOidKey(a), le::getOidKey(b))) return c;
    return compareOidKeys(le::getOidKey(a + SecondKeyOffset), le::getOidKey(b + SecondKeyOffset));
}

void LockIndexEntry::formatKey(const uint8_t* e, char* out, uint32_t outSize) {
    OidFormatter f1, f2;
    std::snprintf(out, outSize, "%s%s", f1.formatOid(le::getOidKey(e)),
                  f2.formatOid(le::getOidKey(e + SecondKeyOffset)));
}

const IndexEntryKind& LockIndexEntry::descriptor() {
    static const IndexEntryKind d{Kind, Size, KeySize, &keyCompare, &formatKey};
    return d;
}

void LockIndexEntry::make(uint8_t* out, const OidKey& first, const OidKey& second,
                          uint64_t offset) {
    std::memset(out, 0, Size);
    le::putOidKey(out, first);
    le::putOidKey(out + SecondKeyOffset, second);
    le::putU64(out + DataOffset, offset);
}

// ---- listing -----------------------------------------------------------------------------

int LockIndexTree::getList(DbUser*, const uint8_t* startEntry, const LockMatchMask& mask,
                           RecOffsetList& list, uint32_t wanted, uint8_t& more) {
    constexpr uint32_t E = LockIndexEntry::Size;
    more = 0;
    lock();
    uint8_t start[E];
    std::memcpy(start, startEntry, E);
    Stack stack;
    bool found = false;
    int rc = startWalk(start, stack, found);
    bool stopped = false;
    // In-order walk from the start position: the stack top's position is the
    // next entry to visit (-1: its left block first).
    while (rc == 0 && !stopped && stack.size() > 0) {
        StackLevel& level = stack.top();
        Pinned p;
        if ((rc = fetch(level.address.offset, p)) != 0) break;
        IndexBlock b = p.block();
        if (level.position < 0) {
            level.position = 0;
            if (b.leftBlock() != 0) {
                const uint64_t left = b.leftBlock();
                release(p);
                stack.push(addressOf(left), -1);
                continue;
            }
        }
        uint64_t descend = 0;
        for (int i = level.position; i < b.entries(); ++i) {
            const uint8_t* e = b.entry(uint32_t(i), E);
            if (!matches(e, start, mask)) {
                stack.clear();
                stopped = true;
                break;
            }
            if (list.entries >= wanted) {
                more = 1;
                stopped = true;
                break;
            }
            LOCKINDEX_PRECONDITION(list.entries < MAX_RECOFFSET_ENTRIES,
                                   "pKeyList->entries < MAX_RECOFFSET_ENTRIES");
            list.offsets[list.entries] = le::getU64(e + LockIndexEntry::DataOffset);
            ++list.entries;
            if ((descend = entryChild(e, E)) != 0) {
                level.position = int16_t(i + 1);
                break;
            }
        }
        release(p);
        if (stopped) break;
        if (descend != 0)
            stack.push(addressOf(descend), -1);
        else
            stack.pop();
    }
    unlock();
    return rc;
}

// ---- typed operations ----------------------------------------------------------------------

int LockIndexTree::lockGet(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                           DbRecordAddress& address) {
    uint8_t e[LockIndexEntry::Size];
    LockIndexEntry::make(e, oidKeyOf(first), oidKeyOf(second), 0);
    int rc = atGet(user, e);
    if (rc == 0) address.offset = le::getU64(e + LockIndexEntry::DataOffset);
    return rc;
}

int LockIndexTree::lockPut(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                           const DbRecordAddress& address) {
    uint8_t e[LockIndexEntry::Size];
    LockIndexEntry::make(e, oidKeyOf(first), oidKeyOf(second), address.offset);
    return atPut(user, e, true);
}

int LockIndexTree::lockRemove(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                              DbRecordAddress& address) {
    uint8_t e[LockIndexEntry::Size];
    LockIndexEntry::make(e, oidKeyOf(first), oidKeyOf(second), 0);
    int rc = removeKey(user, e, true);
    if (rc == 0) address.offset = le::getU64(e + LockIndexEntry::DataOffset);
    return rc;
}

int LockIndexTree::lockGetList(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                               bool match, RecOffsetList& list, uint32_t max, uint8_t& more) {
    LOCKINDEX_PRECONDITION(max <= MAX_RECOFFSET_ENTRIES, "max <= MAX_RECOFFSET_ENTRIES");
    list.entries = 0;
    more = 0;
    uint8_t e[LockIndexEntry::Size];
    LockIndexEntry::make(e, oidKeyOf(first), oidKeyOf(second), 0);
    const uint8_t m = match ? 1 : 0;
    const LockMatchMask mask{m, m, m, m, m};
    return getList(user, e, mask, list, max, more);
}

} // namespace zev
