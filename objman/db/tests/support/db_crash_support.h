// Shared by the crash and power-loss tests and their child program
// (db_crash_child): the pool of objects the child changes, their contents
// made from a seed, and the lines the child reports on its pipe.
//
// Lines (each written whole with one write, so a kill never splits one):
//   "U <0|1>"                       aborts undo their changes (probe result)
//   "B <tran id>"                   a transaction began
//   "W <key> <edition> <length> <seed>"  about to create or update the item
//   "D <key>"                       about to delete the item
//   "C <tran id> <first> <last>"    the commit returned 0 (acknowledged); its
//                                   record is in a journal first..last
//   "A <tran id>"                   the abort returned 0
//   "O"                             the child's open (and recovery) finished
//   "E <text>"                      an operation failed (the test fails)
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dsk_buffer.h"
#include "dsk_object_id.h"

namespace crashtest {

constexpr uint16_t DataFile = 11;
constexpr ClassID ObjectClass = 2100;
constexpr ClassID CollectionClass = 2200;
constexpr ClassID ProbeClass = 2300; // the child's abort probe

enum Kind : uint32_t { KindObject = 0, KindBlob = 1, KindBlock = 2 };
constexpr uint32_t PoolSize[3] = {40, 12, 12};
constexpr uint32_t KeyStride = 100000;

inline uint32_t keyOf(Kind kind, uint32_t inst) { return uint32_t(kind) * KeyStride + inst; }
inline Kind kindOf(uint32_t key) { return Kind(key / KeyStride); }
inline uint32_t instOf(uint32_t key) { return key % KeyStride; }

inline DskObjectId oidOf(uint32_t key, uint32_t edition) {
    const uint32_t inst = instOf(key);
    switch (kindOf(key)) {
    case KindBlob:
        return DskObjectId{0, inst, ObjectClass, 1, 1, edition};
    case KindBlock:
        return DskObjectId{CollectionClass, inst, ObjectClass, 0, 0, edition};
    default:
        return DskObjectId{ObjectClass, inst, 0, 0, 0, edition};
    }
}

// An object's data length is fixed by its instance (the schema's size).
inline uint32_t objectLength(uint32_t inst) { return 8 + (inst * 37) % 300; }

// The largest data length an item may have.
constexpr uint32_t MaxDataLength = 48 * 1024;

inline void fillData(uint8_t* data, uint32_t length, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (uint32_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = uint8_t(x);
    }
}

// An object buffer: the 43-byte header and room for the data.
class Buffer {
public:
    Buffer(uint32_t key, uint32_t edition, uint32_t dataLength, uint32_t room = 0)
        : _bytes(DskBuffer::HeaderSize + (dataLength > room ? dataLength : room) + 16, 0) {
        b()->file = DataFile;
        b()->oid = oidOf(key, edition);
        b()->length = 14 + dataLength;
    }
    DskBuffer* b() { return reinterpret_cast<DskBuffer*>(_bytes.data()); }
    uint8_t* data() { return b()->data(); }
    uint32_t dataLength() { return b()->length - 14; }
    void fill(uint32_t seed) { fillData(data(), dataLength(), seed); }
    bool holds(uint32_t length, uint32_t seed) {
        if (dataLength() != length) return false;
        std::vector<uint8_t> want(length);
        fillData(want.data(), length, seed);
        return length == 0 || std::memcmp(want.data(), data(), length) == 0;
    }

private:
    std::vector<uint8_t> _bytes;
};

// What an item holds.
struct ItemState {
    bool exists = false;
    uint32_t edition = 0;
    uint32_t length = 0;
    uint32_t seed = 0;
    bool operator==(const ItemState& o) const {
        return exists == o.exists && (!exists || (edition == o.edition && length == o.length &&
                                                  seed == o.seed));
    }
};

} // namespace crashtest
