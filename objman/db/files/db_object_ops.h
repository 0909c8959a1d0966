// Types and sizes of the record-level object operations of a DbFile
// (db_object_ops.cpp): the image descriptor handed to the copy steps, the
// copy steps themselves and the record overheads of objects and large
// objects.
//
// A large object (blob) is stored as a chain: one Blob record (next offset
// u64 at 5, whole image size u32 at 13, flags word u16 at 17, identifier at
// 19, data from 33) followed by BlobSegment records (next offset at 5,
// identifier at 13, data from 27). Every record but the last segment holds
// 16384 data bytes; a record's data room is a multiple of 64 bytes, at least
// 64 and at most 16384.
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "kos_export.h"

namespace zev {

class DbMsgLog;

namespace objsize {
constexpr uint32_t Tag = 5;            // one record tag
constexpr uint32_t BothTags = 10;      // the tags at both ends
constexpr uint32_t ObjectHead = 34;    // 20-byte object header and the identifier
constexpr uint32_t BlobHead = 28;      // next offset 8, size 4, flags 2, identifier 14
constexpr uint32_t BlobOverhead = 38;  // BlobHead + both tags
constexpr uint32_t SegmentHead = 22;   // next offset 8, identifier 14
constexpr uint32_t SegmentOverhead = 32;
constexpr uint32_t SegmentGranule = 64;
constexpr uint32_t MaxLobChunk = 16384; // data bytes of one Blob or BlobSegment record
// The blob image: the u16 flags word and the 14-byte identifier before the
// data.
constexpr uint32_t LobImageHead = 16;
} // namespace objsize

// Data room of a large-object record for `remaining` data bytes: 64 when
// none remain, else the smallest multiple of 64 not below them, at most
// 16384.
inline uint32_t lobRoomFor(uint32_t remaining) {
    if (remaining == 0) return objsize::SegmentGranule;
    if (remaining >= objsize::MaxLobChunk) return objsize::MaxLobChunk;
    return (remaining + objsize::SegmentGranule - 1) / objsize::SegmentGranule *
           objsize::SegmentGranule;
}

// What a copy step writes into a record: length bytes at bytes, the object's
// identifier (key and the new edition) at oid. Both point into the caller's
// memory, which outlives the call.
struct ObjectImage {
    uint32_t length = 0;
    const DskObjectId* oid = nullptr;
    const void* bytes = nullptr;
};

// Fills a record obtained from the page cache (record offset 5 onwards);
// 0 or an error, logged to log.
using ObjectCopyStep = int (*)(DbMsgLog& log, uint8_t* record, const ObjectImage& image);

// Creates: copies the image to record offset 5. Always 0.
KOS_EXPORT int copyNewImage(DbMsgLog& log, uint8_t* record, const ObjectImage& image);
// Updates: 3109 when the record holds another identifier key ("OID
// mismatch, requested oid=%s, found oid=%s"); 3049 when the stored edition
// E is ahead of the new edition N (E > N and E - N < 0x7FFFFFFF, unsigned:
// the client's edition is out of date) or when E > 1 and E = N (the edition
// was not incremented); else copies the image to record offset 5 and
// returns 0.
KOS_EXPORT int checkAndCopyUpdateImage(DbMsgLog& log, uint8_t* record, const ObjectImage& image);

} // namespace zev
