// KomLSN: a position in the transaction journal — journal number, then the
// byte offset of a record in that journal file. Ordered by number, then by
// offset, both unsigned. (0,0) is the null LSN ("none"); (0xFFFFFFFF,
// 0xFFFFFFFF) the greatest, the starting value of a minimum search. The
// first record of journal n is at (n, 128).
//
// On disk a KomLSN is 8 bytes: u32 number, u32 offset, little-endian; code
// that writes one serialises the two fields (journal_records.h), never the
// struct.
#pragma once

#include <cstdint>

namespace zev {

struct KomLSN {
    uint32_t number = 0;
    uint32_t offset = 0;

    constexpr KomLSN() = default;
    constexpr KomLSN(uint32_t n, uint32_t o) : number(n), offset(o) {}

    static constexpr KomLSN null() { return KomLSN(0, 0); }
    static constexpr KomLSN greatest() { return KomLSN(0xFFFFFFFFu, 0xFFFFFFFFu); }

    constexpr bool isNull() const { return number == 0 && offset == 0; }

    friend constexpr bool operator==(const KomLSN& a, const KomLSN& b) {
        return a.number == b.number && a.offset == b.offset;
    }
    friend constexpr bool operator!=(const KomLSN& a, const KomLSN& b) { return !(a == b); }
    friend constexpr bool operator<(const KomLSN& a, const KomLSN& b) {
        return a.number != b.number ? a.number < b.number : a.offset < b.offset;
    }
    friend constexpr bool operator>(const KomLSN& a, const KomLSN& b) { return b < a; }
    friend constexpr bool operator<=(const KomLSN& a, const KomLSN& b) { return !(b < a); }
    friend constexpr bool operator>=(const KomLSN& a, const KomLSN& b) { return !(a < b); }
};

static_assert(sizeof(KomLSN) == 8);

} // namespace zev
