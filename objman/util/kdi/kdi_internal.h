// Private helpers of the data interchange library: the bounded conversion
// stream that every converter of values, cells and object data runs on.
#pragma once

#include <cstdint>

#include "kdi.h"

// True while bootstrap replication is active (decided once, when the local
// description is built).
bool kdiBootstrapReplicate();

// Converts fields one after another from a source in one host's format to a
// destination in another's. Every read stays inside the source bounds and
// every write inside the destination bounds; the first violation is kept
// and later operations do nothing:
// - reading past the source (the bytes available, or the cell body) is
//   KdiErrMalformed;
// - writing past a hard destination bound (a cell body) is KdiErrMalformed;
// - writing past the destination room is KdiErrBufferTooSmall; the stream
//   then goes on measuring without writing, so neededLength() tells the room
//   the whole record needs.
// With equal handles every field is copied unchanged.
class KdiStream {
public:
    KdiStream(const KDI_HostDataDescription* sourceHost, const void* source, unsigned available,
              const KDI_HostDataDescription* destinationHost, void* destination, unsigned room);

    // Narrows the bounds to a body of at most limit bytes from the current
    // positions.
    void limitSource(unsigned limit);
    void limitDestination(unsigned limit);

    uint8_t byte();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    void real4();
    void real8();
    void copy(unsigned bytes);
    // Consumes bytes of the source and writes as many zero bytes.
    void zero(unsigned bytes);
    // Writes zero bytes without consuming any source.
    void fill(unsigned bytes);
    // Converts count characters; returns the text conversion's result.
    // written (when given) receives the bytes written. A fixed-width text
    // always fills count characters of the destination (zero-filled behind
    // a shorter translation); otherwise the destination position advances
    // by the bytes the translation wrote.
    int text(unsigned count, unsigned* written, bool fixedWidth);
    int character();
    // Identifiers, remapped under bootstrap replication.
    DskObjectId objectId();
    OidKey oidKey();
    ShortDskObjectId shortObjectId();

    // Characters of a NUL-terminated text at the source position (the NUL
    // included), or 0 when no NUL lies inside the source bounds.
    unsigned terminatedLength() const;
    // Reads a u32 of the local format from a position of the source or of the
    // destination already written; false when it lies outside.
    bool localSourceU32(unsigned position, uint32_t& value) const;
    bool localDestinationU32(unsigned position, uint32_t& value) const;
    // Stores a u16 or u32 in the destination's order at a position already
    // written (no-op while measuring).
    void patchU16(unsigned position, uint16_t value);
    void patchU32(unsigned position, uint32_t value);

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    // A hard failure: replaces a shortage of room.
    void fail(int error) {
        if (error_ == 0 || error_ == KdiErrBufferTooSmall) error_ = error;
    }
    bool measuring() const { return error_ == KdiErrBufferTooSmall; }
    unsigned sourcePosition() const { return sc_; }
    unsigned destinationPosition() const { return dc_; }
    unsigned neededLength() const { return dc_; }
    unsigned sourceCharSize() const;
    unsigned destinationCharSize() const;
    bool copying() const { return sh_ == dh_; }
    const KDI_HostDataDescription* sourceHost() const { return sh_; }
    const KDI_HostDataDescription* destinationHost() const { return dh_; }

private:
    bool take(unsigned bytes);    // room in the source
    uint8_t* put(unsigned bytes); // room in the destination; null while measuring
    uint64_t load(const uint8_t* p, unsigned bytes, unsigned kind) const;
    void store(uint8_t* p, uint64_t value, unsigned bytes, unsigned kind) const;
    uint64_t field(unsigned bytes, unsigned kind);

    const KDI_HostDataDescription* sh_;
    const KDI_HostDataDescription* dh_;
    const uint8_t* src_;
    uint8_t* dst_;
    unsigned srcEnd_;
    unsigned dstEnd_;  // room given by the caller
    unsigned dstHard_; // hard bound (a cell body), at most dstEnd_ unless measuring
    unsigned sc_ = 0;
    unsigned dc_ = 0;
    int error_ = 0;
    bool incoming_;
    bool remap_;
};

// Class number of a class identifier, with the numbers 1280 to 2047 folded
// down by 1279, and the persistent class identifier of a class number.
uint16_t kdiClassNumberOf(ClassID classId);
ClassID kdiPersistentClassId(uint16_t classNumber);

// Reads native values of a host's format from bytes.
uint16_t kdiLoadU16(const KDI_HostDataDescription* host, const void* p);
uint32_t kdiLoadU32(const KDI_HostDataDescription* host, const void* p);
void kdiStoreU32(const KDI_HostDataDescription* host, void* p, uint32_t value);

// An identifier or key as the local host sees it: decoded from the source's
// format and, for data coming from a peer under bootstrap replication,
// remapped to local numbering.
DskObjectId kdiLocalObjectId(const KDI_HostDataDescription* sourceHost,
                             const KDI_HostDataDescription* destinationHost, const void* p);
OidKey kdiLocalOidKey(const KDI_HostDataDescription* sourceHost,
                      const KDI_HostDataDescription* destinationHost, const void* p);
