#include "record_images.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db_errors.h"
#include "files/db_record.h"

namespace kji {

using namespace zev;

namespace {

int wholeImage(const uint8_t* bytes, uint32_t length, KJIImage& image) {
    if (!bytes) return ErrNoSuchData;
    uint32_t edition = 0;
    if (int rc = imageEdition(bytes, length, edition)) return rc;
    image = KJIImage{bytes, length, edition};
    return 0;
}

// The stored before image with the entries applied (redo), tags set to the
// after-image length, checksum stamped.
int appliedBiDelta(const ObjectChange& change, SessionBytes& work, KJIImage& image) {
    const uint32_t before = change.storedBeforeLength;
    const uint32_t after = change.header.afterLength;
    if (after < RecordOverhead) return DB_ERR_HEADER_CHECKSUM;
    if (!work.allocate(std::max(before, after))) return ErrNoMemory;
    std::memcpy(work.data(), change.storedBefore, before);
    // Bytes a growing record gains that no entry covers stay zero.
    if (after > before) std::memset(work.data() + before, 0, after - before);
    if (applyBiDelta(work.data(), work.length(), true, change.header, change.deltaBytes) != 0)
        return DB_ERR_HEADER_CHECKSUM;
    if (after != before) {
        setRecordTag(work.data(), recordType(work.data()), after);
        setClosingTag(work.data());
    }
    setRecordChecksum(work.data());
    return wholeImage(work.data(), after, image);
}

struct Entry {
    uint32_t offset;
    uint32_t count;      // bytes in the normalised entry
    const uint8_t* bytes; // the bytes the range holds after the change
};

// The entries of a delta, each checked against the delta's bounds.
int entriesOf(const ObjectChange& change, std::vector<Entry>& out) {
    const DeltaHeader& h = change.header;
    const bool tail = change.fullDelta && h.beforeLength != h.afterLength;
    uint32_t at = 0;
    for (uint32_t i = 0; i < h.count; ++i) {
        if (change.entriesLength - at < DeltaEntryHeadLength) return DB_ERR_HEADER_CHECKSUM;
        const uint8_t* p = change.entries + at;
        const uint32_t offset = le::getU32(p);
        const uint32_t count = le::getU32(p + 4);
        if (change.entriesLength - at - DeltaEntryHeadLength < count) return DB_ERR_HEADER_CHECKSUM;
        const uint8_t* bytes = p + DeltaEntryHeadLength;
        if (change.fullDelta && !(tail && i + 1 == h.count)) {
            // Old bytes, then as many new ones.
            if (count % 2) return DB_ERR_HEADER_CHECKSUM;
            out.push_back({offset, count / 2, bytes + count / 2});
        } else {
            out.push_back({offset, count, bytes});
        }
        at += DeltaEntryHeadLength + count;
    }
    return 0;
}

} // namespace

int beforeImageOf(const ObjectChange& change, SessionBytes& work, KJIImage& image) {
    switch (change.subtype) {
    case UPD_BEFORE:
    case UPD_DELETE:
        return wholeImage(change.image, change.imageLength, image);
    case UPD_BI_DELTA:
        return wholeImage(change.storedBefore, change.storedBeforeLength, image);
    case UPD_BIR_DELTA:
        // The compensation restores the stored image: before it, the record
        // held the image the original change made.
        return appliedBiDelta(change, work, image);
    default:
        return ErrNoSuchData;
    }
}

int afterImageOf(const ObjectChange& change, SessionBytes& work, KJIImage& image) {
    switch (change.subtype) {
    case UPD_CREATE:
    case UPD_AFTER:
    case UPD_UNDELETE:
        return wholeImage(change.image, change.imageLength, image);
    case UPD_BI_DELTA:
        return appliedBiDelta(change, work, image);
    case UPD_BIR_DELTA:
        return wholeImage(change.storedBefore, change.storedBeforeLength, image);
    default:
        return ErrNoSuchData;
    }
}

int deltaImageOf(const ObjectChange& change, SessionBytes& work, KJIImage& image) {
    if (!change.delta) return ErrNoSuchData;
    std::vector<Entry> entries;
    if (int rc = entriesOf(change, entries)) return rc;
    uint64_t total = 0;
    for (const Entry& e : entries)
        total += DeltaEntryHeadLength + e.count;
    // Never longer than the entries the record holds.
    if (!work.allocate(DeltaHeader::StoredSize + uint32_t(total))) return ErrNoMemory;
    DeltaHeader header = change.header;
    header.length = uint32_t(total);
    header.count = uint32_t(entries.size());
    header.encode(work.data());
    uint8_t* p = work.data() + DeltaHeader::StoredSize;
    for (const Entry& e : entries) {
        le::putU32(p, e.offset);
        le::putU32(p + 4, e.count);
        if (e.count) std::memcpy(p + DeltaEntryHeadLength, e.bytes, e.count);
        p += DeltaEntryHeadLength + e.count;
    }
    image = KJIImage{work.data(), work.length(), 0};
    return 0;
}

int applyFullDelta(const ObjectChange& change, const uint8_t* image, uint32_t length,
                   SessionBytes& work) {
    if (!change.fullDelta) return DB_ERR_HEADER_CHECKSUM;
    if (!work.assign(image, length)) return ErrNoMemory;
    const bool redo = change.subtype == UPD_DELTA || change.subtype == UPD_CB_DELTA;
    if (applyDelta(work.data(), length, redo, change.header, change.entries,
                   change.entriesLength) != 0)
        return DB_ERR_HEADER_CHECKSUM;
    setRecordChecksum(work.data());
    return 0;
}

int deltaRangesOf(const uint8_t* bytes, uint32_t length, Vector<KJIDeltaRange>& ranges) {
    ranges.clear();
    if (!bytes || length == 0) return 0;
    if (length < DeltaHeader::StoredSize) return DB_ERR_HEADER_CHECKSUM;
    const DeltaHeader header = DeltaHeader::decode(bytes);
    if (header.length > length - DeltaHeader::StoredSize) return DB_ERR_HEADER_CHECKSUM;
    std::vector<KJIDeltaRange> found;
    const uint8_t* p = bytes + DeltaHeader::StoredSize;
    uint32_t left = header.length;
    for (uint32_t i = 0; i < header.count; ++i) {
        if (left < DeltaEntryHeadLength) return DB_ERR_HEADER_CHECKSUM;
        const uint32_t count = le::getU32(p + 4);
        if (left - DeltaEntryHeadLength < count) return DB_ERR_HEADER_CHECKSUM;
        found.push_back({le::getU32(p), count});
        p += DeltaEntryHeadLength + count;
        left -= DeltaEntryHeadLength + count;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const KJIDeltaRange& a, const KJIDeltaRange& b) {
                         return a.position < b.position;
                     });
    for (const KJIDeltaRange& r : found)
        ranges.add(r);
    return 0;
}

} // namespace kji
