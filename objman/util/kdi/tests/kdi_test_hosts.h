// Synthetic host data descriptions and a byte builder for the conversion
// tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kdi.h"

namespace kditest {

// A description like the local one with another byte order for the
// multi-byte kinds and another character width (the character byte order
// counts only for widths above 1).
inline KDI_HostDataDescription hostLike(uint8_t order, uint8_t charSize = 1,
                                        uint8_t charOrder = KdiLittleEndian) {
    KDI_HostDataDescription d = *kdiGetLocalHDDHandle();
    d.referenceCount = 0;
    for (auto& t : d.types)
        if (t.byteOrder == KdiLittleEndian || t.byteOrder == KdiBigEndian) t.byteOrder = order;
    d.types[KdiCharacter].size = charSize;
    d.types[KdiCharacter].byteOrder = charSize > 1 ? charOrder : uint8_t(KdiNoByteOrder);
    return d;
}

inline const KDI_HostDataDescription* peer(uint8_t order, uint8_t charSize = 1,
                                           uint8_t charOrder = KdiLittleEndian) {
    const KDI_HostDataDescription d = hostLike(order, charSize, charOrder);
    return kdiRegisterHostDataDescription(9, &d);
}

inline const KDI_HostDataDescription* local() {
    return kdiGetLocalHDDHandle();
}

// Little-endian bytes in the local stored layout.
class Bytes {
public:
    Bytes& u8(unsigned v) {
        b_.push_back(uint8_t(v));
        return *this;
    }
    Bytes& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Bytes& real4(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    Bytes& real8(double f) {
        uint64_t v;
        std::memcpy(&v, &f, 8);
        return u64(v);
    }
    Bytes& text(const std::string& s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    Bytes& oid(uint16_t classId, uint32_t instId, uint16_t parClassId = 0, uint8_t subLevel = 0,
               uint8_t subId = 0, uint32_t edition = 0) {
        return u16(classId).u32(instId).u16(parClassId).u8(subLevel).u8(subId).u32(edition);
    }
    Bytes& key(uint16_t classId, uint32_t instId, uint16_t parClassId = 0, uint8_t subLevel = 0,
               uint8_t subId = 0) {
        return u16(classId).u32(instId).u16(parClassId).u8(subLevel).u8(subId);
    }
    Bytes& cell(unsigned format, unsigned usage = USAGE_INPUT) {
        return u16(format).u8(usage).u8(0);
    }
    Bytes& append(const std::vector<uint8_t>& more) {
        b_.insert(b_.end(), more.begin(), more.end());
        return *this;
    }
    std::vector<uint8_t> get() const { return b_; }
    operator std::vector<uint8_t>() const { return b_; }
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

inline std::vector<uint8_t> hex(std::initializer_list<unsigned> bytes) {
    std::vector<uint8_t> v;
    for (unsigned b : bytes)
        v.push_back(uint8_t(b));
    return v;
}

} // namespace kditest
