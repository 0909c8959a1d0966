#include "blob_gatherer.h"

#include <algorithm>
#include <map>

#include "db_errors.h"
#include "files/db_record.h"
#include "journal_shelf.h"
#include "record_facts.h"
#include "record_images.h"

namespace kji {

using namespace zev;

namespace {

using Bytes = std::vector<uint8_t>;

// Stored sizes of the blob records: the 16-byte head of the blob image
// (flags word and identifier) counts in the head record's size field.
constexpr uint32_t BlobImageHead = 16;
constexpr uint32_t BlobOverhead = recoff::BlobData + RecordTagSize;       // 38
constexpr uint32_t SegmentOverhead = recoff::SegmentData + RecordTagSize; // 32

// What the transaction did to one record address of the blob's file.
struct AddressState {
    uint8_t kind = 0;
    bool hasBefore = false; // the record existed before the transaction
    bool alive = false;     // it exists after the records seen so far
    Bytes before;
    Bytes after;
};

bool sameKey(const DskObjectId& a, const DskObjectId& b) {
    return a.classId == b.classId && a.instId == b.instId && a.parClassId == b.parClassId &&
           a.subLevel == b.subLevel && a.subId == b.subId;
}

class Gatherer {
public:
    Gatherer(const KelpTextString& directory, const AuditRecord* record)
        : _shelf(directory), _record(record) {}

    int run(FullBlob& blob);

private:
    bool _concerns(const AuditRecord* record);
    int _collect();
    int _apply(const Bytes& bytes);
    int _assemble(bool after, Bytes& data, bool& present, bool& whole);

    JournalShelf _shelf;
    const AuditRecord* _record;
    DskObjectId _blob{};
    uint16_t _file = 0;
    uint64_t _tranId = 0;
    std::vector<Bytes> _earlier; // newest first
    std::vector<Bytes> _later;
    bool _lost = false; // a record of the transaction could not be read
    std::map<uint64_t, AddressState> _states;
};

bool Gatherer::_concerns(const AuditRecord* record) {
    if (record->getTranId() != _tranId || operationOf(record) != OpBlob) return false;
    if (record->getFileNumber() != _file) return false;
    RecordFacts facts;
    return readRecordFacts(record, facts) == 0 && sameKey(facts.object, _blob);
}

int Gatherer::_collect() {
    if (_tranId == 0) return 0; // not part of a transaction: the record alone
    // Back along the transaction's prior positions.
    KomLSN lsn = _record->getPriorLSN();
    KomLSN after = _record->getThisLSN();
    while (!lsn.isNull()) {
        if (!(lsn < after)) {
            _lost = true; // a chain that does not go back
            break;
        }
        const AuditRecord* found = nullptr;
        int rc = _shelf.readAt(lsn, found);
        if (rc == DB_ERR_END_OF_FILE || rc == DB_ERR_NO_RECORD_AT_OFFSET) {
            _lost = true;
            break;
        }
        if (rc != 0) return rc;
        if (found->getTranId() != _tranId || found->getType() == LOG_CONTROL) break;
        if (_concerns(found)) _earlier.emplace_back(found->bytes(), found->bytes() + found->getLength());
        after = lsn;
        lsn = found->getPriorLSN();
    }
    // Forward to the transaction's end.
    KomLSN cursor = _record->getNextLSN();
    for (;;) {
        const AuditRecord* found = nullptr;
        int rc = _shelf.readNext(cursor, found);
        if (rc == DB_ERR_END_OF_FILE) break;
        if (rc != 0) return rc;
        if (found->getTranId() != _tranId) continue;
        if (found->getType() == LOG_CONTROL) {
            const uint8_t subtype = found->getSubtype();
            if (subtype == CTL_TRAN_COMMIT || subtype == CTL_TRAN_ABORT) break;
            continue;
        }
        if (_concerns(found)) _later.emplace_back(found->bytes(), found->bytes() + found->getLength());
    }
    return 0;
}

// One record of the blob, in journal order.
int Gatherer::_apply(const Bytes& bytes) {
    const AuditRecord* record = AuditRecord::at(bytes.data());
    ObjectChange change;
    if (int rc = readObjectChange(record, change)) return rc;
    AddressState& state = _states[change.fileAddress];
    const bool seen = state.kind != 0;
    state.kind = change.kind;
    if (change.fullDelta) {
        // A change of the next-segment link of a record rewritten before.
        if (!seen || !state.alive) {
            _lost = true;
            return 0;
        }
        SessionBytes work;
        if (int rc = applyFullDelta(change, state.after.data(), uint32_t(state.after.size()), work))
            return rc;
        state.after.assign(work.data(), work.data() + work.length());
        return 0;
    }
    SessionBytes beforeWork;
    SessionBytes afterWork;
    KJIImage before;
    KJIImage after;
    int beforeRc = beforeImageOf(change, beforeWork, before);
    if (beforeRc != 0 && beforeRc != ErrNoSuchData) return beforeRc;
    int afterRc = afterImageOf(change, afterWork, after);
    if (afterRc != 0 && afterRc != ErrNoSuchData) return afterRc;
    if (!seen && beforeRc == 0) {
        state.hasBefore = true;
        state.before.assign(before.data, before.data + before.length);
    }
    if (afterRc == 0) {
        state.alive = true;
        state.after.assign(after.data, after.data + after.length);
    } else if (beforeRc == 0 && change.subtype == UPD_BEFORE) {
        // Unchanged until the after image that follows it.
        state.alive = true;
        state.after.assign(before.data, before.data + before.length);
    } else {
        state.alive = false; // deleted
        state.after.clear();
    }
    return 0;
}

// The data of one side's chain: present when the side has a head record,
// whole when every segment up to the stored size was found.
int Gatherer::_assemble(bool after, Bytes& data, bool& present, bool& whole) {
    data.clear();
    present = false;
    whole = false;
    const Bytes* head = nullptr;
    for (const auto& [address, state] : _states) {
        if (state.kind != uint8_t(DbRecordType::Blob)) continue;
        if (after ? state.alive : state.hasBefore) {
            head = after ? &state.after : &state.before;
            break;
        }
    }
    if (!head) return 0;
    present = true;
    if (head->size() < BlobOverhead) return DB_ERR_HEADER_CHECKSUM;
    const uint32_t size = le::getU32(head->data() + recoff::BlobImageSize);
    if (size < BlobImageHead) return DB_ERR_HEADER_CHECKSUM;
    const uint32_t length = size - BlobImageHead;
    data.reserve(length);
    const Bytes* image = head;
    uint32_t start = recoff::BlobData;
    uint32_t overhead = BlobOverhead;
    for (size_t records = 0; records <= _states.size(); ++records) {
        const uint32_t room = uint32_t(image->size()) - overhead;
        const uint32_t take = std::min<uint32_t>(room, length - uint32_t(data.size()));
        data.insert(data.end(), image->begin() + start, image->begin() + start + take);
        const uint64_t next = le::getU64(image->data() + recoff::BlobNextSegment);
        if (data.size() == length || next == 0) break;
        auto it = _states.find(next);
        if (it == _states.end()) break;
        const AddressState& segment = it->second;
        if (segment.kind != uint8_t(DbRecordType::BlobSegment)) break;
        if (after ? !segment.alive : !segment.hasBefore) break;
        image = after ? &segment.after : &segment.before;
        if (image->size() < SegmentOverhead) return DB_ERR_HEADER_CHECKSUM;
        start = recoff::SegmentData;
        overhead = SegmentOverhead;
    }
    whole = data.size() == length;
    return 0;
}

int Gatherer::run(FullBlob& blob) {
    blob = FullBlob{};
    RecordFacts facts;
    if (int rc = readRecordFacts(_record, facts)) return rc;
    _blob = facts.object;
    _file = _record->getFileNumber();
    _tranId = _record->getTranId();
    if (int rc = _collect()) return rc;
    blob.continuation = !_earlier.empty();

    std::reverse(_earlier.begin(), _earlier.end());
    for (const Bytes& bytes : _earlier)
        if (int rc = _apply(bytes)) return rc;
    const Bytes current(_record->bytes(), _record->bytes() + _record->getLength());
    if (int rc = _apply(current)) return rc;
    for (const Bytes& bytes : _later)
        if (int rc = _apply(bytes)) return rc;

    bool beforePresent = false, beforeWhole = false, afterPresent = false, afterWhole = false;
    if (int rc = _assemble(false, blob.before, beforePresent, beforeWhole)) return rc;
    if (int rc = _assemble(true, blob.after, afterPresent, afterWhole)) return rc;
    blob.fullLength = uint32_t(afterPresent ? blob.after.size() : blob.before.size());
    blob.complete = !_lost && (beforePresent || afterPresent) &&
                    (!beforePresent || beforeWhole) && (!afterPresent || afterWhole);
    return 0;
}

} // namespace

int gatherFullBlob(const KelpTextString& directory, const AuditRecord* record, FullBlob& blob) {
    try {
        Gatherer gatherer(directory, record);
        return gatherer.run(blob);
    } catch (const std::bad_alloc&) {
        blob = FullBlob{};
        return ErrNoMemory;
    }
}

} // namespace kji
