// Delta images: the changed byte ranges of a record update, journalled
// instead of a before and an after image while delta logging is on.
//
// A record image is the stored record: a 5-byte leading tag, the data, a
// 5-byte trailing tag. Delta offsets count from the first data byte (image
// offset 5); the data length is the image length less 10.
//
// Delta header (16 bytes at the start of the delta prefix of an update
// record, little-endian): u32 length of the delta bytes after the prefix
// (for a before-image delta including the stored before image), u32 count
// of entries, u32 before-image length, u32 after-image length (image
// lengths, tags included). Entries follow one another: u32 data offset, u32
// byte count, the bytes.
//
// Two forms:
// - full delta (update subtypes 7, 11 and their compensations 8, 12):
//   old-and-new entries (2n bytes: n old bytes, n new bytes) and, when the
//   data lengths differ, a last tail entry holding the end of the longer
//   data. Undo and redo both come from the entries.
// - before-image delta (subtypes 9, 10): the whole before image, then
//   new-bytes entries (n new bytes) and a tail entry when the data grows.
//   Undo restores the stored before image, redo applies the entries to it.
//
// A comparison closes an entry at the ninth equal byte in a row, so two
// changes separated by up to 8 equal bytes share one entry.
//
// Buffers: a full delta needs before-image length + new length +
// deltaOverhead() bytes; a before-image delta before-image length + new
// header length + new body length + 24. Writing past the buffer is an
// internal error (assertion "pDeltaHdr->length <= buffSize").
//
// Everything here works on caller's memory; no locks, no allocation.
#pragma once

#include <cstdint>

#include "kos_export.h"

namespace zev {

struct KOS_EXPORT DeltaHeader {
    static constexpr uint32_t StoredSize = 16;
    uint32_t length = 0;       // delta bytes after the prefix
    uint32_t count = 0;        // entries
    uint32_t beforeLength = 0; // before-image length, tags included
    uint32_t afterLength = 0;  // after-image length, tags included

    void encode(uint8_t* p) const;
    static DeltaHeader decode(const uint8_t* p);
};

constexpr uint32_t DeltaEntryHeadLength = 8; // u32 offset, u32 byte count
constexpr uint32_t ImageTagLength = 5;
constexpr uint32_t ImageOverhead = 10;

// 18: what a full-delta buffer needs beyond the before-image length and the
// new length.
KOS_EXPORT uint32_t deltaOverhead();

// Full delta of a before image (its data, image length − 10 bytes) against
// newLength new data bytes: header length 0 then the entries' bytes,
// before-image length as given, after-image length newLength + 10.
KOS_EXPORT void buildDelta(uint8_t* buffer, uint32_t bufferSize, DeltaHeader& header,
                           const uint8_t* beforeImage, uint32_t beforeLength,
                           const uint8_t* newBytes, uint32_t newLength);

// Before-image delta: the before image copied whole, then the comparison of
// its first newHeaderLength data bytes with the new header (base offset 0)
// and of the rest of its data with the new body (base offset
// newHeaderLength), new bytes only. After-image length = new header length
// + new body length + 10. newHeaderLength must not exceed the before
// image's data length (a precondition).
KOS_EXPORT void buildBiDelta(uint8_t* buffer, uint32_t bufferSize, DeltaHeader& header,
                             const uint8_t* beforeImage, uint32_t beforeLength,
                             const uint8_t* newHeader, uint32_t newHeaderLength,
                             const uint8_t* newBody, uint32_t newBodyLength);

// One comparison: appends its entries at buffer + header.length, updating
// the header's length and count.
KOS_EXPORT void diffImages(uint8_t* buffer, uint32_t bufferSize, uint32_t baseOffset,
                           DeltaHeader& header, bool newBytesOnly, const uint8_t* before,
                           uint32_t beforeLength, const uint8_t* after, uint32_t afterLength);

// Applies full-delta entries (entriesLength bytes) to a record image of
// imageCapacity bytes: redo writes the new bytes, undo the old ones; the
// tail entry only on the side whose data is longer. The caller then sets
// the record's tags. 0, or 3065 when an entry lies outside the entries or
// would write outside the image (nothing is written past the bounds).
KOS_EXPORT int applyDelta(uint8_t* image, uint32_t imageCapacity, bool redo,
                          const DeltaHeader& header, const uint8_t* entries,
                          uint32_t entriesLength);

// Applies a before-image delta (header.length bytes at delta: the stored
// before image, then the entries): undo copies the stored before image over
// the image, redo copies each entry's bytes into it. 0 or 3065 as above.
KOS_EXPORT int applyBiDelta(uint8_t* image, uint32_t imageCapacity, bool redo,
                            const DeltaHeader& header, const uint8_t* delta);

} // namespace zev
