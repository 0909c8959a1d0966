#include "journal/delta_image.h"

#include <cstring>

#include "db_errors.h"
#include "files/db_record.h"
#include "kos_assert.h"

namespace zev {

namespace {

constexpr uint32_t EqualRunLimit = 8; // the ninth equal byte closes an entry

// Grows the header's length by n, checking the buffer before anything of
// the entry is written.
void growDelta(DeltaHeader& header, uint32_t n, uint32_t bufferSize) {
    uint64_t length = uint64_t(header.length) + n;
    KOS_ASSERT_AT(length <= bufferSize, "pDeltaHdr->length <= buffSize", __FILE__);
    header.length = uint32_t(length);
}

void writeEntry(uint8_t* buffer, uint32_t bufferSize, DeltaHeader& header, uint32_t offset,
                const uint8_t* first, const uint8_t* second, uint32_t n) {
    uint32_t at = header.length;
    uint32_t count = second ? 2 * n : n;
    growDelta(header, DeltaEntryHeadLength + count, bufferSize);
    le::putU32(buffer + at, offset);
    le::putU32(buffer + at + 4, count);
    std::memcpy(buffer + at + DeltaEntryHeadLength, first, n);
    if (second) std::memcpy(buffer + at + DeltaEntryHeadLength + n, second, n);
    header.count += 1;
}

} // namespace

void DeltaHeader::encode(uint8_t* p) const {
    le::putU32(p, length);
    le::putU32(p + 4, count);
    le::putU32(p + 8, beforeLength);
    le::putU32(p + 12, afterLength);
}

DeltaHeader DeltaHeader::decode(const uint8_t* p) {
    DeltaHeader h;
    h.length = le::getU32(p);
    h.count = le::getU32(p + 4);
    h.beforeLength = le::getU32(p + 8);
    h.afterLength = le::getU32(p + 12);
    return h;
}

uint32_t deltaOverhead() { return 18; }

void diffImages(uint8_t* buffer, uint32_t bufferSize, uint32_t baseOffset, DeltaHeader& header,
                bool newBytesOnly, const uint8_t* before, uint32_t beforeLength,
                const uint8_t* after, uint32_t afterLength) {
    const uint32_t n = beforeLength < afterLength ? beforeLength : afterLength;
    bool open = false;
    uint32_t first = 0; // first differing byte of the open entry
    uint32_t last = 0;  // last differing byte of the open entry
    uint32_t equalRun = 0;
    auto close = [&] {
        uint32_t span = last - first + 1;
        writeEntry(buffer, bufferSize, header, baseOffset + first,
                   newBytesOnly ? after + first : before + first,
                   newBytesOnly ? nullptr : after + first, span);
        open = false;
    };
    for (uint32_t k = 0; k < n; ++k) {
        if (before[k] != after[k]) {
            equalRun = 0;
            if (!open) {
                open = true;
                first = k;
            }
            last = k;
        } else {
            ++equalRun;
            if (open && equalRun > EqualRunLimit) close();
        }
    }
    if (open) close();

    const uint32_t d = beforeLength > afterLength ? beforeLength - afterLength
                                                  : afterLength - beforeLength;
    if (d == 0) return;
    if (newBytesOnly && afterLength <= beforeLength) return;
    const uint8_t* tail = beforeLength > afterLength ? before + n : after + n;
    writeEntry(buffer, bufferSize, header, baseOffset + n, tail, nullptr, d);
}

void buildDelta(uint8_t* buffer, uint32_t bufferSize, DeltaHeader& header,
                const uint8_t* beforeImage, uint32_t beforeLength, const uint8_t* newBytes,
                uint32_t newLength) {
    KOS_PRECONDITION(beforeLength >= ImageOverhead);
    header.length = 0;
    header.count = 0;
    header.beforeLength = beforeLength;
    header.afterLength = newLength + ImageOverhead;
    diffImages(buffer, bufferSize, 0, header, false, beforeImage + ImageTagLength,
               beforeLength - ImageOverhead, newBytes, newLength);
}

void buildBiDelta(uint8_t* buffer, uint32_t bufferSize, DeltaHeader& header,
                  const uint8_t* beforeImage, uint32_t beforeLength, const uint8_t* newHeader,
                  uint32_t newHeaderLength, const uint8_t* newBody, uint32_t newBodyLength) {
    KOS_PRECONDITION(beforeLength >= ImageOverhead);
    const uint32_t dataLength = beforeLength - ImageOverhead;
    KOS_PRECONDITION(newHeaderLength <= dataLength);
    header.length = 0;
    header.count = 0;
    header.beforeLength = beforeLength;
    header.afterLength = newHeaderLength + newBodyLength + ImageOverhead;
    KOS_ASSERT_AT(uint64_t(header.length) + beforeLength <= bufferSize,
                  "pDeltaHdr->length + currentLength <= buffSize", __FILE__);
    std::memcpy(buffer, beforeImage, beforeLength);
    header.length = beforeLength;
    const uint8_t* data = beforeImage + ImageTagLength;
    if (newHeaderLength != 0)
        diffImages(buffer, bufferSize, 0, header, true, data, newHeaderLength, newHeader,
                   newHeaderLength);
    if (newBodyLength != 0)
        diffImages(buffer, bufferSize, newHeaderLength, header, true, data + newHeaderLength,
                   dataLength - newHeaderLength, newBody, newBodyLength);
}

namespace {

// Walks the entries, checking each against the entries' and the image's
// bounds before it copies. copy(entryBytes, byteCount, isLast) returns the
// source and length to write, or a null source for nothing.
template <class Choose>
int walkEntries(uint8_t* image, uint32_t imageCapacity, uint32_t count, const uint8_t* entries,
                uint32_t entriesLength, Choose choose) {
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + DeltaEntryHeadLength > entriesLength) return DB_ERR_INVALID_JOURNAL_RECORD;
        const uint8_t* entry = entries + at;
        uint32_t offset = le::getU32(entry);
        uint32_t byteCount = le::getU32(entry + 4);
        if (at + DeltaEntryHeadLength + byteCount > entriesLength)
            return DB_ERR_INVALID_JOURNAL_RECORD;
        uint32_t n = 0;
        const uint8_t* source = choose(entry + DeltaEntryHeadLength, byteCount, i + 1 == count, n);
        if (source && n) {
            if (uint64_t(ImageTagLength) + offset + n > imageCapacity)
                return DB_ERR_INVALID_JOURNAL_RECORD;
            std::memcpy(image + ImageTagLength + offset, source, n);
        }
        at += DeltaEntryHeadLength + byteCount;
    }
    return 0;
}

} // namespace

int applyDelta(uint8_t* image, uint32_t imageCapacity, bool redo, const DeltaHeader& header,
               const uint8_t* entries, uint32_t entriesLength) {
    const bool lengthsDiffer = header.beforeLength != header.afterLength;
    const bool afterLonger = header.afterLength > header.beforeLength;
    return walkEntries(image, imageCapacity, header.count, entries, entriesLength,
                       [&](const uint8_t* bytes, uint32_t byteCount, bool isLast,
                           uint32_t& n) -> const uint8_t* {
                           if (lengthsDiffer && isLast) {
                               // The tail: only on the side whose data is longer.
                               bool copy = redo ? afterLonger : !afterLonger;
                               n = copy ? byteCount : 0;
                               return copy ? bytes : nullptr;
                           }
                           n = byteCount / 2;
                           return redo ? bytes + n : bytes;
                       });
}

int applyBiDelta(uint8_t* image, uint32_t imageCapacity, bool redo, const DeltaHeader& header,
                 const uint8_t* delta) {
    if (header.beforeLength > header.length) return DB_ERR_INVALID_JOURNAL_RECORD;
    if (!redo) {
        if (header.beforeLength > imageCapacity) return DB_ERR_INVALID_JOURNAL_RECORD;
        std::memcpy(image, delta, header.beforeLength);
        return 0;
    }
    return walkEntries(image, imageCapacity, header.count, delta + header.beforeLength,
                       header.length - header.beforeLength,
                       [](const uint8_t* bytes, uint32_t byteCount, bool,
                          uint32_t& n) -> const uint8_t* {
                           n = byteCount;
                           return bytes;
                       });
}

} // namespace zev
