// The object buffer (DskBuffer): an object's image as the object caches and
// the databases exchange it. A packed 43-byte header, then the object's
// data; the image occupies 29 + length bytes. Multi-byte fields are in the
// host's byte order (the data interchange converts them for a peer).
//
// Beside the layout: the image operations of the object caches (state
// changes, the overflow-write decision, the shared-transient form). They
// change the image only; the caller holds whatever lock protects it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsk_object_id.h"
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
    // Bits of cacheBits.
    static constexpr uint16_t WrittenBit = 0x0001;         // written to its database before commit
    static constexpr uint16_t CollHeaderImageBit = 0x0002; // the image of a collection header buffer
    static constexpr uint16_t RefreshImageBit = 0x0004;    // a lock request fetches the whole image
    // On a shared image: a process's modified private copy was written out
    // before commit. The database sets the same bit when it delivers a
    // committed prior edition.
    static constexpr uint16_t SupersededBit = 0x0008;
    static constexpr uint16_t PriorEditionBit = SupersededBit;

    // Bits of repInfo (offset 27), one table for every reader of the word.
    static constexpr uint16_t ReplicaBit = 0x8000;      // the object is a replica
    static constexpr uint16_t NextVersionBit = 0x4000;  // the object has a next version
    static constexpr uint16_t TransientBit = 0x2000;    // cleared when made shared transient
    static constexpr uint16_t NoChecksBit = 0x1000;     // created without checks (creation kind 4)
    static constexpr uint16_t VolatilityMask = 0x0C00;  // volatility and cache-notification mode
    static constexpr unsigned VolatilityShift = 10;

    static constexpr uint32_t HeaderSize = 43;
    static constexpr uint32_t OidOffset = 29;
    static constexpr uint32_t OidSize = 14; // the length of an image without data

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
    // Bytes the image occupies: the 29 bytes before the identifier and
    // the length-counted ones.
    uint32_t imageSize() const { return OidOffset + length; }

    // ---- image operations ----------------------------------------------------
    // A new image: file 0, cacheBits 0, the identifier with edition 0,
    // EMPTY, the given length, version information and repInfo 0.
    void initialise(const DskObjectId& id, uint32_t newLength) {
        file = 0;
        cacheBits = 0;
        oid = id;
        oid.edition = 0;
        flag = EMPTY;
        length = newLength;
        std::memset(&versionInfo, 0, sizeof versionInfo);
        repInfo = 0;
    }

    uint8_t getFlag() const { return flag; }
    bool isEmpty() const { return flag == EMPTY; }
    bool isInUse() const { return flag == IN_USE; }
    bool isCopy() const { return flag == VALID_COPY; }
    bool isUpdated() const { return flag == UPDATED; }
    bool isCreated() const { return flag == CREATED; }
    bool isDeleted() const { return flag == DELETED; }
    // Must go to its server at commit or when it leaves the cache.
    bool isModified() const { return flag > VALID_COPY; }
    bool hasBeenWritten() const { return (cacheBits & WrittenBit) != 0 && flag != EMPTY; }
    bool isReplica() const { return (repInfo & ReplicaBit) != 0; }
    bool isVersioned() const { return versionInfo.objectVersion.version != 0; }
    uint32_t getEdition() const { return oid.edition; }
    void setEdition(uint32_t edition) { oid.edition = edition; }
    // The two-bit volatility and cache-notification mode.
    unsigned volatilityMode() const { return (repInfo & VolatilityMask) >> VolatilityShift; }
    void setVolatilityMode(unsigned mode) {
        repInfo = uint16_t((repInfo & ~VolatilityMask) | ((mode << VolatilityShift) & VolatilityMask));
    }

    // A sub-object: no class identifier of its own, a parent's.
    bool isSubobject() const { return oid.classId == NullClassId && oid.parClassId != NullClassId; }
    // A collection block: a parent class and no sub-object number.
    bool isCollBlockImage() const { return oid.parClassId != NullClassId && oid.subId == 0; }
    bool isPlainObject() const { return !isCollBlockImage() && !isSubobject(); }

    // Edition 0: DELETED; 1: IN_USE for a replica, else CREATED; any other:
    // UPDATED.
    void setStateFromEdition() {
        if (oid.edition == 0)
            flag = DELETED;
        else if (oid.edition == 1)
            flag = isReplica() ? IN_USE : CREATED;
        else
            flag = UPDATED;
    }
    // Once written to its database: UPDATED, CREATED, REWRITTEN become
    // IN_USE, everything else EMPTY.
    void resetStateAfterWrite() {
        flag = (flag == UPDATED || flag == CREATED || flag == REWRITTEN) ? IN_USE : EMPTY;
    }
    // The edition goes on by one; a wrap skips 0 and 1.
    void markUpdated() {
        flag = UPDATED;
        oid.edition = oid.edition + 1;
        if (oid.edition == 0) oid.edition = 2;
    }
    void markCreated() {
        flag = CREATED;
        oid.edition = 1;
    }
    void markRewritten() {
        flag = REWRITTEN;
        oid.edition = isReplica() ? 2 : 1;
    }
    void markInUse() { flag = IN_USE; }

    // Whether the image must be written to its database when its buffer
    // leaves the cache; prepares the state for that write.
    bool prepareOverflowWrite() { return prepareOverflowWrite(false, false); }
    // The same; force also takes a current replica, and a deleted image
    // then goes when it lives in a database.
    bool prepareOverflowWrite(bool force) { return prepareOverflowWrite(true, force); }

    // The shared-transient form of a transient identifier; bit 0x2000 of
    // repInfo cleared in every case.
    void makeImageSharedTransient() {
        if (hasTransientClassId(oid)) makeOidSharedTransient(oid);
        repInfo = uint16_t(repInfo & ~TransientBit);
    }

private:
    bool prepareOverflowWrite(bool forcedForm, bool force) {
        switch (flag) {
        case CREATED:
        case REWRITTEN:
        case IN_USE:
            if (flag == IN_USE && isReplica() && !(forcedForm && force)) return false;
            if (hasBeenWritten()) return false;
            flag = CREATED;
            return true;
        case UPDATED:
            return true;
        case DELETED:
            if (forcedForm)
                return isPersistentOrSharedTransientOid(oid) || isReplica() || hasBeenWritten();
            return isReplica() || hasBeenWritten();
        default:
            return false;
        }
    }
};

// Editions are 32-bit counters that wrap: a is newer than b when b < a and
// (b is 0 or a - b < 0x7FFFFFFF), or when b > a and b - a > 0x7FFFFFFF. So 0
// is older than every other edition.
constexpr bool isNewerEdition(uint32_t a, uint32_t b) {
    if (b < a) return b == 0 || a - b < 0x7FFFFFFFu;
    if (b > a) return b - a > 0x7FFFFFFFu;
    return false;
}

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
