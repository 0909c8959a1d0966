// The record layout of the built-in schema resource, shared by the loader
// and the dump writer: the 21 sections of a schema block in their order,
// each record's size and the byte whose zero marks the section's end, and
// the field offsets. Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace memresource {

enum Section : unsigned {
    Classes, Primitives, PseudoTypes, CollClasses, Subclasses, PrimAttributes, InverseRefs,
    ImplicitRefs, Relationships, DictKeys, Libraries, Methods, TypeMethods, Constructors,
    Destructors, AccessTypes, Params, Servers, Databases, Files, Maps, SectionCount
};

constexpr size_t SchemaRecordSize = 62;
constexpr size_t RecordSize[SectionCount] = {64, 38, 36, 116, 62, 108, 106, 102, 189, 63, 31,
                                             168, 164, 93, 93, 62, 125, 100, 66, 66, 95};
// The byte that is zero in a section's terminator record.
constexpr size_t EndTestByte(unsigned section) {
    return section == Params ? 62 : 0;
}

inline uint16_t u16(const uint8_t* at) {
    return uint16_t(at[0] | at[1] << 8);
}
inline uint32_t u32(const uint8_t* at) {
    return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16;
}
inline void put16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}
inline void put32(uint8_t* at, uint32_t value) {
    put16(at, uint16_t(value));
    put16(at + 2, uint16_t(value >> 16));
}

} // namespace memresource
