// Records inside the database files: every object, large object,
// collection, index block and free extent is one contiguous byte
// image at a file address.
//
// Frame of every record (little-endian, packed):
//   0             u8   type code (DbRecordType)
//   1             u32  length of the whole record, both ends included
//   5             ...  body, laid out by type
//   length - 5    u8   closing byte: the type again (closing tag) or 0xFF
//                      (checksum trailer)
//   length - 4    u32  with a closing tag the length again, with a
//                      checksum trailer the image checksum
// The checksum covers the first length - 5 bytes: the seed 0x34691278,
// XORed with each whole little-endian 32-bit word, then with each of the
// remaining bytes (low byte only). Free space (192, 193) always carries the
// closing tag, never a checksum.
//
// Object-bearing bodies hold the object's 14-byte identifier (10-byte key,
// then the u32 edition) at a place given by the type (getRecordOid,
// getRecordEditionOffset). A record in a file in deleted-tagging mode is
// deleted by turning its type into its deleted form (code + 208) and
// stamping a fresh checksum trailer; the body stays.
//
// Every function works on a caller's image that holds at least the length
// its tag gives; none allocates or takes a lock.
#pragma once

#include <cstdint>
#include <cstring>

#include "dsk_types.h"
#include "kos_export.h"

namespace zev {

// Little-endian fields of stored records and headers. Every stored integer
// goes through these, so images never depend on the host's byte order.
namespace le {
inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t* p) { return getU32(p) | (uint64_t(getU32(p + 4)) << 32); }
inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
    putU32(p, uint32_t(v));
    putU32(p + 4, uint32_t(v >> 32));
}
} // namespace le

// The type code at both ends of every record.
enum class DbRecordType : uint8_t {
    Object = 1,
    Blob = 2,
    BlobSegment = 3,
    CollectionHeader = 4,
    CollectionBlock = 5,
    ObjectIndexBlock = 16,
    SubobjectIndexBlock = 17,
    VersionIndexBlock = 18,
    FreeSpaceIndexBlock = 19,
    LockIndexBlock = 20,
    ObjectStateIndexBlock = 21,
    AvailObjectSpace = 192,
    AvailIndexSpace = 193,
    DeletedObject = 209,
    DeletedBlob = 210,
    DeletedBlobSegment = 211,
    DeletedCollectionHeader = 212,
    DeletedCollectionBlock = 213,
};

constexpr uint8_t FirstIndexBlockType = 16; // 16 to 31 are index blocks
constexpr uint8_t LastIndexBlockType = 31;
constexpr uint8_t DeletedFormBits = 0xD0;   // a deleted form is the live code + 208
constexpr uint8_t ChecksumMarker = 0xFF;    // closing byte of a checksum trailer
constexpr uint32_t RecordTagSize = 5;       // type byte and u32 length
constexpr uint32_t RecordOverhead = 10;     // the tags at both ends
constexpr uint32_t ChecksumSeed = 0x34691278;

inline bool isIndexBlockType(uint8_t type) {
    return type >= FirstIndexBlockType && type <= LastIndexBlockType;
}
inline bool isAvailType(uint8_t type) {
    return type == uint8_t(DbRecordType::AvailObjectSpace) ||
           type == uint8_t(DbRecordType::AvailIndexSpace);
}
inline bool isDeletedForm(uint8_t type) { return (type & 0xF0) == DeletedFormBits; }
inline uint8_t deletedFormOf(uint8_t type) { return uint8_t(type + DeletedFormBits); }
inline uint8_t liveFormOf(uint8_t type) {
    return isDeletedForm(type) ? uint8_t(type - DeletedFormBits) : type;
}
// Types whose body carries an object identifier: below 16 and the deleted
// forms (208 to 223).
inline bool isObjectSpaceType(uint8_t type) { return type < 16 || isDeletedForm(type); }

// Frame accessors of a record image.
inline uint8_t recordType(const void* record) { return static_cast<const uint8_t*>(record)[0]; }
inline uint32_t recordLength(const void* record) {
    return le::getU32(static_cast<const uint8_t*>(record) + 1);
}
// Writes type and length at offset 0.
inline void setRecordTag(void* record, uint8_t type, uint32_t length) {
    uint8_t* p = static_cast<uint8_t*>(record);
    p[0] = type;
    le::putU32(p + 1, length);
}
// Writes the closing tag (the opening type and length) at length - 5.
KOS_EXPORT void setClosingTag(void* record);

// The address of a record: the file number and the byte offset of the
// record's first byte. Stored as 10 bytes (u16, u64).
struct DbRecordAddress {
    static constexpr uint32_t StoredSize = 10;

    uint16_t fileNumber = 0;
    uint64_t offset = 0;

    void store(uint8_t* out) const {
        le::putU16(out, fileNumber);
        le::putU64(out + 2, offset);
    }
    static DbRecordAddress load(const uint8_t* in) {
        return DbRecordAddress{le::getU16(in), le::getU64(in + 2)};
    }
    bool operator==(const DbRecordAddress&) const = default;
};

// A read request of the index code: the record's address and the caller's
// area that receives its first bytes.
struct DbRecordRequest {
    DbRecordAddress address;
    void* data = nullptr;
};

// Layout of the object-bearing bodies (offsets from the record's first byte).
namespace recoff {
// Object (1, 209): 20-byte object header at 5 (incarnation timestamp u32 at
// 15, flags word u16 at 23), identifier at 25, edition at 35, data from 39.
constexpr uint32_t ObjectHeader = 5;
constexpr uint32_t ObjectIncarnation = 15;
constexpr uint32_t ObjectFlags = 23;
constexpr uint32_t ObjectOid = 25;
constexpr uint32_t ObjectEdition = 35;
constexpr uint32_t ObjectData = 39;
// Blob (2, 210): next segment u64 at 5, whole image size u32 at 13, flags
// u16 at 17, identifier at 19, edition at 29, data from 33.
constexpr uint32_t BlobNextSegment = 5;
constexpr uint32_t BlobImageSize = 13;
constexpr uint32_t BlobFlags = 17;
constexpr uint32_t BlobOid = 19;
constexpr uint32_t BlobEdition = 29;
constexpr uint32_t BlobData = 33;
// BlobSegment (3, 211): next segment u64 at 5, the blob's identifier at 13,
// edition at 23, data from 27.
constexpr uint32_t SegmentNext = 5;
constexpr uint32_t SegmentOid = 13;
constexpr uint32_t SegmentEdition = 23;
constexpr uint32_t SegmentData = 27;
// CollectionHeader (4, 212): header word u32 at 5, flags u16 at 9,
// identifier at 11, edition at 21, data from 25.
constexpr uint32_t CollHeaderWord = 5;
constexpr uint32_t CollHeaderFlags = 9;
constexpr uint32_t CollHeaderOid = 11;
constexpr uint32_t CollHeaderEdition = 21;
constexpr uint32_t CollHeaderData = 25;
// CollectionBlock (5, 213): flags u16 at 5, identifier at 7, edition at
// 17, data from 21; the owner's key at 22.
constexpr uint32_t CollBlockFlags = 5;
constexpr uint32_t CollBlockOid = 7;
constexpr uint32_t CollBlockEdition = 17;
constexpr uint32_t CollBlockData = 21;
constexpr uint32_t CollBlockOwnerKey = 22;
// Any other type.
constexpr uint32_t OtherOid = 13;
constexpr uint32_t OtherEdition = 23;
} // namespace recoff

// Where the object manager's buffer image starts in a record: the buffer
// byte that lands at the record offset (Object 9 -> 5, Blob 27 -> 17,
// CollectionHeader 23 -> 5, CollectionBlock 27 -> 5).
struct RecordImageMap {
    uint32_t bufferOffset;
    uint32_t recordOffset;
};
// False for types without an image map (segments, index blocks, space).
KOS_EXPORT bool recordImageMap(uint8_t type, RecordImageMap& map);
// Object, CollectionHeader and CollectionBlock records hold an image of
// record length - 10 bytes.
inline uint32_t recordImageLength(uint32_t recordLength) { return recordLength - RecordOverhead; }

// The checksum of the first n bytes of an image.
KOS_EXPORT uint32_t computeImageChecksum(const void* image, uint32_t n);
// Stamps the checksum trailer (0xFF and the checksum over length - 5 bytes)
// of a complete record, using the length in its tag.
KOS_EXPORT void setRecordChecksum(void* record);
// Checks the trailer of a complete record: 0 when it is a checksum trailer
// that matches; 3114 for a different checksum ("*** Checksum error in %s
// image%s: stored crc=0x%08x, computed crc=0x%08x ***") or for a record
// without a checksum trailer ("*** Invalid or missing checksum in %s
// image%s ***"). The lines name the record type and, for object-space
// types, the identifier; they go to the engine log.
KOS_EXPORT int verifyImageChecksum(const void* record);
// A record without a checksum trailer must end with a closing tag of the
// opening length and type (a deleted form may close with its live type).
KOS_EXPORT bool hasConsistentTrailer(const void* record);

// Offset of the identifier's key by the opening type: 1/209 25, 2/210 19,
// 4/212 11, 5/213 7, any other 13.
KOS_EXPORT uint32_t getRecordOid(const void* record);
KOS_EXPORT uint32_t getRecordOidOffset(uint8_t type);
// Offset of the edition: Object 35, CollectionHeader 21, CollectionBlock
// 17, Blob 29, any other 23 (live and deleted forms alike).
KOS_EXPORT uint32_t getRecordEditionOffset(uint8_t type);
// The 14-byte identifier (key and edition) held by an object-bearing record.
KOS_EXPORT DskObjectId getRecordObjectId(const void* record);

// The record type that holds an object with this identifier: parent class
// number 0 Object; else class number 0 Blob; else sub-level not 0
// CollectionHeader, 0 CollectionBlock.
KOS_EXPORT DbRecordType recordTypeOfOid(const DskObjectId& oid);

// The name of a type code ("Object", "Avail index space", ...); for any
// other code "invalid type: 0x%02X", in a buffer of the calling thread that
// stays valid until its next such call.
KOS_EXPORT const char* recordTypeName(uint8_t type);

} // namespace zev
