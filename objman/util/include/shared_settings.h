// Small services of the utilities library that several libraries share: a
// finder of free numbers in a numbered range, three process-wide texts (the
// database path, the server type, the saved server node specifications) and
// the texts of object volatility values.
//
// The texts are written once at start-up (node initialisation, the first
// inter-node connection) and read afterwards without a lock: writers must
// not race with readers.
#pragma once

#include <cstdint>

#include "kos_export.h"

// An object's volatility: 0 volatile, 4 frozen, 8 stable.
using ObjectVolatility = uint32_t;
// A database file's volatility: the object volatility plus 1, 0 transparent.
using DbObjectVolatility = uint32_t;

// Finds the lowest number of the range first..size that nobody marked. The
// marks (size + 1 bytes) come from the library's heap; the constructor
// throws KomException (-100) when the heap can't supply them. Belongs to one
// thread; not copied.
class KOS_EXPORT HoleFinder {
public:
    // first is raised to 1 when given as 0.
    HoleFinder(uint32_t size, uint32_t first);
    ~HoleFinder();
    HoleFinder(const HoleFinder&) = delete;
    HoleFinder& operator=(const HoleFinder&) = delete;

    // 0 is ignored; a number above the size only records the overflow.
    void markSlot(uint32_t n);
    // The lowest unmarked number from first up to the size, else size + 1.
    uint32_t getFirstFreeSlot() const;
    // size + 1 while no number above the size was marked, else as
    // getFirstFreeSlot.
    uint32_t getNextSlot() const;

private:
    unsigned char* marks_ = nullptr;
    uint32_t size_;
    bool overflow_ = false;
    uint32_t first_;
};

// Store a copy of the text (null: empty).
KOS_EXPORT void setDbPath(const char* text);
KOS_EXPORT void setServerType(const char* text);
// With a buffer: copy the stored text, cut to fit size characters with the
// terminator, and return the buffer (a size of 0 writes nothing). With a null
// buffer: the stored text itself, valid until the next set.
KOS_EXPORT const char* getDbPath(char* buffer, uint32_t size);
KOS_EXPORT const char* getServerType(char* buffer, uint32_t size);

// The server node specifications that the inter-node link saves; null
// empties them. The restore gives null while they are empty.
KOS_EXTERN_C void incSaveServerNodeSpecifications(const char* text);
KOS_EXTERN_C const char* incRestoreServerNodeSpecifications();

// Constant texts: "Volatile", "Frozen", "Stable", "Transparent" or "Unknown".
KOS_EXPORT const char* decodeVolatility(ObjectVolatility volatility);
KOS_EXPORT const char* decodeDbVolatility(DbObjectVolatility volatility);
