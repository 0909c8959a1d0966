// The object buffer (DskBuffer): an object's image as the object caches and
// the databases exchange it. A packed 43-byte header, then the object's
// data; the image occupies 29 + length bytes. Multi-byte fields are in the
// host's byte order (the data interchange converts them for a peer).
//
// Only the layout and the image states live here so far; the image
// operations of the object caches join it with the object manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsk_types.h"

#pragma pack(push, 1)

// Carried for versioned objects; the database reads word 2 of an object as
// its incarnation timestamp and word 3 of a collection header as its header
// word.
struct ObjectVersion {
    ShortDskObjectId oid;
    uint32_t version; // not zero when the object is versioned
};

struct VersionInfo {
    ObjectVersion objectVersion;
    uint32_t version2;
    uint32_t version3;
};

struct DskBuffer {
    // The image state (the flag byte at offset 4).
    enum State : uint8_t {
        EMPTY = 0,
        IN_USE = 1,
        VALID_COPY = 2,
        UPDATED = 3,
        CREATED = 4,
        REWRITTEN = 5,
        DELETED = 6,
    };
    // Bits of cacheBits the database sets.
    static constexpr uint16_t PriorEditionBit = 0x0008; // a committed prior edition was read
    static constexpr uint32_t HeaderSize = 43;
    static constexpr uint32_t OidOffset = 29;

    uint16_t file;       // database file number
    uint16_t cacheBits;  // flag bits of the caches
    uint8_t flag;        // image state
    uint32_t length;     // bytes from offset 29: the identifier (14) and the data
    VersionInfo versionInfo;
    uint16_t repInfo;    // replication bits; volatility in bits 10-11
    DskObjectId oid;

    // The image's bytes; the data follows the header at offset 43.
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* data() { return bytes() + HeaderSize; }
    const uint8_t* data() const { return bytes() + HeaderSize; }
};

#pragma pack(pop)

static_assert(sizeof(ObjectVersion) == 10);
static_assert(sizeof(VersionInfo) == 18);
static_assert(sizeof(DskBuffer) == DskBuffer::HeaderSize);
static_assert(offsetof(DskBuffer, cacheBits) == 2);
static_assert(offsetof(DskBuffer, flag) == 4);
static_assert(offsetof(DskBuffer, length) == 5);
static_assert(offsetof(DskBuffer, versionInfo) == 9);
static_assert(offsetof(DskBuffer, versionInfo) + offsetof(VersionInfo, version2) == 19);
static_assert(offsetof(DskBuffer, versionInfo) + offsetof(VersionInfo, version3) == 23);
static_assert(offsetof(DskBuffer, repInfo) == 27);
static_assert(offsetof(DskBuffer, oid) == DskBuffer::OidOffset);
