// The heap of the journal reader library, "kji": sessions and the image
// copies they own allocate from it, so that what this library allocates it
// also frees.
#pragma once

#include <cstdint>

#include "kos_export.h"
#include "xheap.h"

namespace kji {

KOS_EXPORT XHeap& heap();

// A byte buffer on the library's heap with one owner; empty when made.
class SessionBytes {
public:
    SessionBytes() = default;
    ~SessionBytes() { reset(); }
    SessionBytes(const SessionBytes&) = delete;
    SessionBytes& operator=(const SessionBytes&) = delete;

    // Room for length bytes (old content dropped); false without memory.
    bool allocate(uint32_t length);
    // A copy of length bytes (an empty buffer for length 0); false without
    // memory, the buffer then empty.
    bool assign(const uint8_t* bytes, uint32_t length);
    void reset();

    uint8_t* data() { return _bytes; }
    const uint8_t* data() const { return _bytes; }
    uint32_t length() const { return _length; }

private:
    uint8_t* _bytes = nullptr;
    uint32_t _length = 0;
};

} // namespace kji
