#include "txlogscan_heap.h"

#include <cstring>

namespace {
XHeap libraryHeap("kji", 0, 0, true, 768, 0);
} // namespace

XHeap& kji::heap() { return libraryHeap; }

namespace kji {

bool SessionBytes::allocate(uint32_t length) {
    reset();
    if (length == 0) return true;
    _bytes = static_cast<uint8_t*>(heap().alloc(length, false));
    if (!_bytes) return false;
    _length = length;
    return true;
}

bool SessionBytes::assign(const uint8_t* bytes, uint32_t length) {
    if (!allocate(length)) return false;
    if (length) std::memcpy(_bytes, bytes, length);
    return true;
}

void SessionBytes::reset() {
    if (_bytes) heap().free(_bytes);
    _bytes = nullptr;
    _length = 0;
}

} // namespace kji
