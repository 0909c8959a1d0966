// Decimal arithmetic. Values are two's complement word arrays (most
// significant first); the algorithms work on unsigned magnitudes held least
// significant word first in a fixed buffer wide enough for every
// intermediate (aligned operands, products, rounding divisors up to 10^255),
// so nothing here allocates and nothing overflows silently.
#include "decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "kom_log.h"
#include "kos_assert.h"

namespace {

constexpr int MagCapacity = 64; // 1024 bits: 10^255 x 2^336 never needs it all

// An unsigned magnitude, least significant word first, no leading zero words.
struct Mag {
    uint16_t w[MagCapacity]{};
    int n = 0;
    bool over = false; // a result did not fit the buffer

    constexpr bool isZero() const { return n == 0; }
    constexpr void trim() {
        while (n > 0 && w[n - 1] == 0)
            --n;
    }
};

constexpr Mag magFromU64(uint64_t v) {
    Mag m;
    for (int i = 0; i < 4; ++i)
        m.w[i] = uint16_t(v >> (16 * i));
    m.n = 4;
    m.trim();
    return m;
}

constexpr uint64_t magLow64(const Mag& m) {
    uint64_t v = 0;
    for (int i = 0; i < 4 && i < m.n; ++i)
        v |= uint64_t(m.w[i]) << (16 * i);
    return v;
}

// a := a * f + add, with f and add below 65536.
constexpr void mulAddSmall(Mag& a, uint32_t f, uint32_t add) {
    uint32_t carry = add;
    for (int i = 0; i < a.n; ++i) {
        uint32_t t = uint32_t(a.w[i]) * f + carry;
        a.w[i] = uint16_t(t);
        carry = t >> 16;
    }
    if (carry != 0) {
        if (a.n == MagCapacity) {
            a.over = true;
            return;
        }
        a.w[a.n++] = uint16_t(carry);
    }
    a.trim();
}

// a := a / d; returns the remainder. d must not be 0.
constexpr uint32_t divSmall(Mag& a, uint32_t d) {
    uint32_t r = 0;
    for (int i = a.n - 1; i >= 0; --i) {
        uint32_t cur = (r << 16) | a.w[i];
        a.w[i] = uint16_t(cur / d);
        r = cur % d;
    }
    a.trim();
    return r;
}

constexpr int cmpMag(const Mag& a, const Mag& b) {
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    for (int i = a.n - 1; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

constexpr Mag addMag(const Mag& a, const Mag& b) {
    Mag r;
    int n = a.n > b.n ? a.n : b.n;
    uint32_t carry = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t t = uint32_t(i < a.n ? a.w[i] : 0) + (i < b.n ? b.w[i] : 0) + carry;
        r.w[i] = uint16_t(t);
        carry = t >> 16;
    }
    r.n = n;
    if (carry != 0) {
        if (n == MagCapacity)
            r.over = true;
        else
            r.w[r.n++] = 1;
    }
    r.over = r.over || a.over || b.over;
    return r;
}

// a - b for a >= b.
constexpr Mag subMag(const Mag& a, const Mag& b) {
    Mag r;
    int32_t borrow = 0;
    for (int i = 0; i < a.n; ++i) {
        int32_t t = int32_t(a.w[i]) - (i < b.n ? b.w[i] : 0) - borrow;
        borrow = t < 0 ? 1 : 0;
        r.w[i] = uint16_t(t);
    }
    r.n = a.n;
    r.trim();
    r.over = a.over || b.over;
    return r;
}

constexpr Mag mulMag(const Mag& a, const Mag& b) {
    Mag r;
    if (a.isZero() || b.isZero()) return r;
    if (a.n + b.n > MagCapacity) {
        r.over = true;
        return r;
    }
    for (int i = 0; i < a.n; ++i) {
        uint32_t carry = 0;
        for (int j = 0; j < b.n; ++j) {
            uint32_t t = uint32_t(a.w[i]) * b.w[j] + r.w[i + j] + carry;
            r.w[i + j] = uint16_t(t);
            carry = t >> 16;
        }
        r.w[i + b.n] = uint16_t(carry);
    }
    r.n = a.n + b.n;
    r.trim();
    r.over = a.over || b.over;
    return r;
}

// q := u / v, r := u % v (v not zero). Short division for a one-word
// divisor, otherwise Knuth's algorithm D in base 65536.
constexpr void divMag(const Mag& u, const Mag& v, Mag& q, Mag& r) {
    q = Mag();
    r = Mag();
    if (u.n >= MagCapacity) { // no room for the normalisation carry
        q.over = r.over = true;
        return;
    }
    if (cmpMag(u, v) < 0) {
        r = u;
        return;
    }
    if (v.n == 1) {
        q = u;
        r = magFromU64(divSmall(q, v.w[0]));
        return;
    }
    const int n = v.n;
    const int m = u.n - n;
    // Normalise so that the divisor's top word is at least 32768.
    const uint32_t d = 65536u / (uint32_t(v.w[n - 1]) + 1u);
    Mag un = u;
    Mag vn = v;
    un.w[un.n] = 0;
    mulAddSmall(un, d, 0);
    mulAddSmall(vn, d, 0);
    const uint64_t vTop = vn.w[n - 1];
    const uint64_t vNext = vn.w[n - 2];
    uint16_t* uw = un.w; // un.w[u.n] holds the normalisation carry or 0
    for (int j = m; j >= 0; --j) {
        uint64_t num = (uint64_t(uw[j + n]) << 16) | uw[j + n - 1];
        uint64_t qhat = num / vTop;
        uint64_t rhat = num % vTop;
        while (qhat >= 65536 || qhat * vNext > ((rhat << 16) | uw[j + n - 2])) {
            --qhat;
            rhat += vTop;
            if (rhat >= 65536) break;
        }
        // Multiply and subtract.
        uint32_t carry = 0;
        int32_t borrow = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t p = uint32_t(qhat) * vn.w[i] + carry;
            carry = p >> 16;
            int32_t t = int32_t(uw[i + j]) - int32_t(p & 0xFFFF) - borrow;
            uw[i + j] = uint16_t(t);
            borrow = t < 0 ? 1 : 0;
        }
        int32_t t = int32_t(uw[j + n]) - int32_t(carry) - borrow;
        uw[j + n] = uint16_t(t);
        if (t < 0) {
            // The estimate was one too large: add the divisor back.
            --qhat;
            uint32_t c = 0;
            for (int i = 0; i < n; ++i) {
                uint32_t s = uint32_t(uw[i + j]) + vn.w[i] + c;
                uw[i + j] = uint16_t(s);
                c = s >> 16;
            }
            uw[j + n] = uint16_t(uw[j + n] + c);
        }
        q.w[j] = uint16_t(qhat);
    }
    q.n = m + 1;
    q.trim();
    r.n = n;
    for (int i = 0; i < n; ++i)
        r.w[i] = uw[i];
    r.trim();
    divSmall(r, d);
}

constexpr Mag pow10Mag(int k) {
    Mag m = magFromU64(1);
    for (; k >= 4 && !m.over; k -= 4)
        mulAddSmall(m, 10000, 0);
    for (; k > 0 && !m.over; --k)
        mulAddSmall(m, 10, 0);
    return m;
}

// Number of decimal digits; 0 for zero.
constexpr int digitCount(const Mag& value) {
    if (value.isZero()) return 0;
    Mag m = value;
    int count = 0;
    while (m.n > 1 || m.w[0] >= 10000) {
        divSmall(m, 10000);
        count += 4;
    }
    for (uint32_t v = m.w[0]; v != 0; v /= 10)
        ++count;
    return count;
}

// Rounds m / 10^k half away from zero (on the magnitude).
constexpr Mag roundDivPow10(const Mag& m, int k) {
    if (k <= 0) return m;
    if (digitCount(m) < k) return Mag(); // below half of 10^k
    Mag q, r;
    divMag(m, pow10Mag(k), q, r);
    Mag twice = addMag(r, r);
    if (cmpMag(twice, pow10Mag(k)) >= 0) mulAddSmall(q, 1, 1);
    return q;
}

// 10^0 .. 10^100 as doubles.
// clang-format off
#define KELP_P10(n) 1e##n
#define KELP_P10_ROW(r) \
    KELP_P10(r##0), KELP_P10(r##1), KELP_P10(r##2), KELP_P10(r##3), KELP_P10(r##4), \
    KELP_P10(r##5), KELP_P10(r##6), KELP_P10(r##7), KELP_P10(r##8), KELP_P10(r##9)
constexpr double doublePowers[101] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    KELP_P10_ROW(1), KELP_P10_ROW(2), KELP_P10_ROW(3), KELP_P10_ROW(4), KELP_P10_ROW(5),
    KELP_P10_ROW(6), KELP_P10_ROW(7), KELP_P10_ROW(8), KELP_P10_ROW(9), 1e100};
// clang-format on
static_assert(doublePowers[57] == 1e57 && doublePowers[100] == 1e100);
#undef KELP_P10_ROW
#undef KELP_P10

constexpr int DskValueWords = 5;
constexpr int DskMaxScale = 23;
constexpr int DecimalDoesNotFit = 4033;
constexpr int TextWorkArea = 103; // the longest text is 102 characters

bool isBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Digits are the characters that are alphanumeric and not alphabetic in the
// "C" locale: the ASCII digits. Bytes above 127 (UTF-8 sequences, Latin-1
// letters and signs) are never digits, whatever the process locale says.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// The algorithms, with access to the representation.
struct DecimalOps {
    static_assert(sizeof(Decimal) == 46);
    static_assert(offsetof(Decimal, _scaleFactor) == 1);
    static_assert(offsetof(Decimal, _value) == 2);
    static_assert(offsetof(Decimal, _valid) == 44);

    // The magnitude of d; returns true for a negative value.
    static constexpr bool toMag(const Decimal& d, Mag& m) {
        m = Mag();
        const int len = d._length;
        if (len == 0) return false;
        const bool neg = (d._value[0] & 0x8000) != 0;
        for (int i = 0; i < len; ++i)
            m.w[i] = d._value[len - 1 - i];
        m.n = len;
        if (neg) negateWords(m.w, len);
        m.trim();
        return neg;
    }

    static constexpr void negateWords(uint16_t* w, int n) {
        uint32_t carry = 1;
        for (int i = 0; i < n; ++i) {
            uint32_t t = uint32_t(uint16_t(~w[i])) + carry;
            w[i] = uint16_t(t);
            carry = t >> 16;
        }
    }

    // out := the signed magnitude with the given scale, in the shortest two's
    // complement form. False (out untouched) when it needs more than 21 words.
    static constexpr bool fromMag(const Mag& m, bool neg, int scale, Decimal& out) {
        if (m.over || scale < 0 || scale > 255) return false;
        Decimal r;
        r._scaleFactor = uint8_t(scale);
        if (!m.isZero()) {
            if (m.n + 1 > MagCapacity) return false;
            uint16_t tw[MagCapacity + 1]{};
            for (int i = 0; i < m.n; ++i)
                tw[i] = m.w[i];
            int len = m.n + 1;
            if (neg) negateWords(tw, len);
            while (len > 1) {
                uint16_t top = tw[len - 1];
                bool nextNeg = (tw[len - 2] & 0x8000) != 0;
                if ((top == 0 && !nextNeg) || (top == 0xFFFF && nextNeg))
                    --len;
                else
                    break;
            }
            if (len > int(MaxDecimalValueSize)) return false;
            r._length = uint8_t(len);
            for (int i = 0; i < len; ++i)
                r._value[i] = tw[len - 1 - i];
            r.fillUnused();
        }
        out = r;
        return true;
    }

    // The same value in canonical form (fillers, no redundant sign words).
    static constexpr Decimal canonical(const Decimal& d) {
        Mag m;
        bool neg = toMag(d, m);
        Decimal r;
        fromMag(m, neg, d._scaleFactor, r);
        r._valid = d._valid;
        return r;
    }

    static constexpr Decimal negated(const Decimal& d) {
        Mag m;
        bool neg = toMag(d, m);
        Decimal r;
        if (!fromMag(m, !neg, d._scaleFactor, r)) return Decimal::Max;
        r._valid = d._valid;
        return r;
    }

    static constexpr std::array<Decimal, 101> makePowers() {
        std::array<Decimal, 101> table{};
        Mag m = magFromU64(1);
        for (int i = 0; i <= 100; ++i) {
            fromMag(m, false, 0, table[i]);
            mulAddSmall(m, 10, 0);
        }
        return table;
    }

    static constexpr Decimal minusOne(const Decimal& d) {
        Mag m;
        toMag(d, m);
        Decimal r;
        fromMag(subMag(m, magFromU64(1)), false, d._scaleFactor, r);
        return r;
    }

    static Decimal invalidZero() {
        Decimal r;
        r._valid = 0;
        return r;
    }

    static Decimal markedInvalid(Decimal d) {
        d._valid = 0;
        return d;
    }

    static Decimal fromU64(uint64_t v, bool neg) {
        Decimal r;
        fromMag(magFromU64(v), neg, 0, r);
        return r;
    }

    // Reads a stored form; false (and 0) for a malformed one.
    static bool fromDsk(const DskDecimal& s, Decimal& out) {
        out = Decimal();
        const int words = s.precision / 2;
        if (words == 0) return true; // zero at scale 0, whatever scale is stored
        // The value bytes hold 5 words; a longer count would read past them.
        if (words > DskValueWords || s.scaleFactor > DskMaxScale) {
            komLog("attempt to convert an invalid (uninitialised?) DskDecimal to a Decimal "
                   "(precision=%d, scaleFactor=%d)",
                   s.precision, s.scaleFactor);
            return false;
        }
        uint16_t w[DskValueWords];
        std::memcpy(w, s.value, 2 * words);
        out = Decimal(w, words, s.scaleFactor);
        return true;
    }

    static int sign(const Decimal& d) { return d._length == 0 ? 0 : (d.isneg() ? -1 : 1); }

    // The result of a comparison whose scale alignment overflows: every
    // ordering is false (== < >), so != <= >= are true.
    static constexpr int Unordered = 2;

    // -1, 0 or 1, or Unordered. Values of different signs compare by sign;
    // others at the common scale.
    static int compare(const Decimal& a, const Decimal& b) {
        int sa = sign(a), sb = sign(b);
        if (sa != sb) return sa < sb ? -1 : 1;
        if (sa == 0) return 0;
        Decimal a2, b2;
        if (!align(a, b, a2, b2)) return Unordered;
        Mag ma, mb;
        toMag(a2, ma);
        toMag(b2, mb);
        int c = cmpMag(ma, mb);
        return sa > 0 ? c : -c;
    }

    // d rescaled up by p digits; false when that overflows: more than 21
    // words, or for a negative value a product too wide (which scale()
    // itself answers with Decimal::Min and true).
    static bool rescaleUp(Decimal& d, int p) {
        if (d.isneg() && (p > 100 || productTooWide(d, Decimal::power10(unsigned(p)))))
            return false;
        return d.scale(p);
    }

    // Both operands rescaled to the larger scale, as the arithmetic needs.
    static bool align(const Decimal& a, const Decimal& b, Decimal& a2, Decimal& b2) {
        a2 = a;
        b2 = b;
        if (a._scaleFactor < b._scaleFactor) return rescaleUp(a2, b._scaleFactor - a._scaleFactor);
        if (b._scaleFactor < a._scaleFactor) return rescaleUp(b2, a._scaleFactor - b._scaleFactor);
        return true;
    }

    static bool productTooWide(const Decimal& a, const Decimal& b) {
        return a._length + b._length + 1 >= int(MaxDecimalValueSize) + 1;
    }

    static Decimal multiply(const Decimal& a, const Decimal& b) {
        const bool differ = a.isneg() != b.isneg();
        int scale = a._scaleFactor + b._scaleFactor;
        if (productTooWide(a, b) || scale > 255) return differ ? Decimal::Min : Decimal::Max;
        Mag ma, mb;
        toMag(a, ma);
        toMag(b, mb);
        Decimal r;
        fromMag(mulMag(ma, mb), differ, scale, r); // fits: at most w1 + w2 + 1 words
        return r;
    }

    static Decimal addSigned(const Decimal& a, const Decimal& b, bool subtract) {
        Decimal a2, b2;
        if (!align(a, b, a2, b2)) return Decimal::Max;
        Mag ma, mb;
        bool na = toMag(a2, ma);
        bool nb = toMag(b2, mb) != subtract;
        Mag m;
        bool neg;
        if (na == nb) {
            m = addMag(ma, mb);
            neg = na;
        } else if (cmpMag(ma, mb) >= 0) {
            m = subMag(ma, mb);
            neg = na;
        } else {
            m = subMag(mb, ma);
            neg = nb;
        }
        Decimal r;
        if (!fromMag(m, neg, a2._scaleFactor, r)) return neg ? Decimal::Min : Decimal::Max;
        return r;
    }

    enum DivStatus { DivOk, DivAlignFailed, DivByZero };

    // The shared long division: truncating quotient (scale 0, sign of the
    // signs' product) and remainder (the dividend's sign, the common scale).
    static DivStatus divide(const Decimal& a, const Decimal& b, Decimal& q, Decimal& r) {
        if (b._length == 0) return DivByZero;
        Decimal a2, b2;
        if (!align(a, b, a2, b2)) return DivAlignFailed;
        Mag ma, mb, mq, mr;
        bool na = toMag(a2, ma);
        bool nb = toMag(b2, mb);
        divMag(ma, mb, mq, mr);
        if (!fromMag(mq, na != nb, 0, q)) q = na != nb ? Decimal::Min : Decimal::Max;
        fromMag(mr, na, a2._scaleFactor, r); // |r| < |a2|: fits
        return DivOk;
    }

    static Decimal divisionFailure(DivStatus status) {
        return status == DivByZero ? markedInvalid(Decimal::Max) : Decimal::Max;
    }

    static Decimal parse(const char* text) {
        Decimal result;
        if (text == nullptr) return result;
        const char* p = text;
        while (isBlank(*p))
            ++p;
        bool neg = false;
        if (*p == '+') {
            ++p;
        } else if (*p == '-') {
            neg = true;
            ++p;
        }
        if (p[0] == '0' && p[1] == '.') ++p;
        Mag m;
        int taken = 0, scale = 0;
        bool cut = false;
        for (; isDigit(*p); ++p) {
            if (taken == 100) {
                cut = true;
                break;
            }
            mulAddSmall(m, 10, uint32_t(*p - '0'));
            ++taken;
        }
        if (!cut && *p == '.') {
            for (++p; isDigit(*p) && taken < 100; ++p) {
                mulAddSmall(m, 10, uint32_t(*p - '0'));
                ++taken;
                ++scale;
            }
        }
        if (cut || !fromMag(m, neg, scale, result))
            return markedInvalid(neg ? Decimal::Min : Decimal::Max);
        return result;
    }

    // The fixed short text of a double: 15 significant digits, an exponent
    // form written out in plain digits, cut to 102 characters; the point is
    // always ".".
    static void doubleToFixedText(double v, char* out /* TextWorkArea */) {
        char g[48];
        auto res = std::to_chars(g, g + sizeof g - 1, v, std::chars_format::general, 15);
        *res.ptr = '\0';
        const char* e = std::strchr(g, 'e');
        char plain[400];
        const char* text = g;
        if (e != nullptr) {
            bool neg = false;
            char digits[32];
            int nd = 0, intLen = 0;
            bool point = false;
            for (const char* p = g; p < e; ++p) {
                if (*p == '-') {
                    neg = true;
                } else if (*p == '.') {
                    point = true;
                } else if (nd < int(sizeof digits)) {
                    digits[nd++] = *p;
                    if (!point) ++intLen;
                }
            }
            int exponent = 0;
            std::from_chars(e + 1 + (e[1] == '+'), res.ptr, exponent);
            const int pointPos = intLen + exponent; // digits before the point
            int len = 0;
            auto put = [&](char c) {
                if (len < int(sizeof plain) - 1) plain[len] = c;
                ++len;
            };
            if (neg) put('-');
            if (pointPos <= 0) {
                put('0');
                put('.');
                for (int i = 0; i < -pointPos; ++i)
                    put('0');
                for (int i = 0; i < nd; ++i)
                    put(digits[i]);
            } else {
                for (int i = 0; i < nd || i < pointPos; ++i) {
                    if (i == pointPos) put('.');
                    put(i < nd ? digits[i] : '0');
                }
            }
            if (len < 327) {
                plain[len] = '\0';
                text = plain;
            }
        }
        std::strncpy(out, text, TextWorkArea - 1);
        out[TextWorkArea - 1] = '\0';
        if (std::strchr(out, '.') != nullptr) {
            size_t len = std::strlen(out);
            while (len > 0 && out[len - 1] == '0')
                out[--len] = '\0';
        }
    }

    // The stored form of a result that can't be stored.
    static void writeInvalid(DskDecimal& d) {
        d.precision = DskDecimalInvalid;
        d.scaleFactor = DskDecimalInvalid;
        std::memset(d.value, 0xAA, sizeof d.value);
        d.reserved[0] = 0;
        d.reserved[1] = 0;
    }

    // The magnitude of the integer part (truncated toward zero); returns true
    // for a negative value.
    static bool integerPart(const Decimal& d, Mag& part) {
        Mag m;
        const bool neg = toMag(d, m);
        part = m;
        if (d._scaleFactor > 0) {
            Mag rest;
            divMag(m, pow10Mag(d._scaleFactor), part, rest);
        }
        return neg;
    }

    static void fill(char* buffer, int size) {
        std::memset(buffer, '*', size - 1);
        buffer[size - 1] = '\0';
    }
};

namespace {
constexpr std::array<Decimal, 101> decimalPowers = DecimalOps::makePowers();
}

constinit const Decimal Decimal::Zero = Decimal();
constinit const Decimal Decimal::Max = decimalPowers[100];
constinit const Decimal Decimal::Min = DecimalOps::negated(decimalPowers[96]);
constinit const Decimal Decimal::KelpMax = DecimalOps::minusOne(decimalPowers[23]);
constinit const Decimal Decimal::KelpMin =
    DecimalOps::negated(DecimalOps::minusOne(decimalPowers[23]));

const Decimal& Decimal::power10(unsigned n) {
    return n < decimalPowers.size() ? decimalPowers[n] : Max;
}

int Decimal::getDecimalLength(int precision) {
    return int(std::floor(precision / std::log10(2.0) + 2)) / 16 * 2 + 4;
}

Decimal::Decimal(int value) : Decimal(int64_t(value)) {}
Decimal::Decimal(unsigned int value) : Decimal(uint64_t(value)) {}
Decimal::Decimal(int64_t value)
    : Decimal(DecimalOps::fromU64(value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0)) {}
Decimal::Decimal(uint64_t value) : Decimal(DecimalOps::fromU64(value, false)) {}

Decimal::Decimal(double value) : Decimal() {
    double magnitude = std::fabs(value);
    if (magnitude > 1e100 || magnitude < 1e-100) return;
    char text[TextWorkArea];
    DecimalOps::doubleToFixedText(value, text);
    *this = DecimalOps::parse(text);
}

Decimal::Decimal(const DskDecimal& value) : Decimal() {
    DecimalOps::fromDsk(value, *this);
    _valid = 1;
}

Decimal& Decimal::operator=(const DskDecimal& value) {
    bool ok = DecimalOps::fromDsk(value, *this);
    _valid = ok ? 1 : 0;
    return *this;
}

Decimal::Decimal(const char* text) : Decimal(DecimalOps::parse(text)) {}

Decimal::Decimal(const uint16_t* words, int count, uint8_t scale) : Decimal() {
    _scaleFactor = scale;
    if (words == nullptr || count <= 0) return;
    // Drop leading words that only repeat the sign.
    int first = 0;
    while (first + 1 < count) {
        bool nextNeg = (words[first + 1] & 0x8000) != 0;
        if ((words[first] == 0 && !nextNeg) || (words[first] == 0xFFFF && nextNeg))
            ++first;
        else
            break;
    }
    int len = count - first;
    if (len == 1 && words[first] == 0) return; // zero has no words
    if (len > int(MaxDecimalValueSize)) {
        *this = DecimalOps::invalidZero();
        return;
    }
    _length = uint8_t(len);
    for (int i = 0; i < len; ++i)
        _value[i] = words[first + i];
    fillUnused();
}

Decimal::Decimal(const void* bytes, int length) : Decimal() {
    if (bytes == nullptr || length <= 0 || length > int(sizeof(Decimal))) {
        _valid = 0;
        return;
    }
    if (length == 1) {
        *this = Decimal(unsigned(*static_cast<const unsigned char*>(bytes)));
        return;
    }
    // Copied over a zeroed value; an image too short to carry the valid
    // byte counts as valid.
    Decimal image;
    std::memset(static_cast<void*>(&image), 0, sizeof image);
    image._valid = 1;
    std::memcpy(static_cast<void*>(&image), bytes, length);
    if (image._length > MaxDecimalValueSize ||
        (image._scaleFactor > 100 && image._scaleFactor != 255)) {
        _valid = 0;
        return;
    }
    *this = DecimalOps::canonical(image);
}

bool Decimal::scale(int power) {
    if (power == 0) return true;
    const uint8_t valid = _valid; // a rescaled value keeps its mark
    if (power > 0) {
        const int newScale = _scaleFactor + power;
        if (isneg()) {
            // Through the multiplication and its word-count limit: a product
            // too wide is Min, as the multiplication gives it, and succeeds.
            if (power > 100 || newScale > 255) {
                *this = Min;
                return false;
            }
            if (DecimalOps::productTooWide(*this, power10(unsigned(power)))) {
                *this = Min;
                return true;
            }
            Decimal product = DecimalOps::multiply(*this, power10(unsigned(power)));
            product._scaleFactor = uint8_t(newScale);
            product._valid = valid;
            *this = product;
            return true;
        }
        Mag m;
        DecimalOps::toMag(*this, m);
        for (int i = 0; i < power && !m.isZero() && !m.over; ++i)
            mulAddSmall(m, 10, 0);
        if (!DecimalOps::fromMag(m, false, newScale, *this)) {
            *this = Max;
            return false;
        }
        _valid = valid;
        return true;
    }
    const int k = -power;
    if (_scaleFactor < k) {
        _scaleFactor = 0;
        return false;
    }
    Mag m;
    bool neg = DecimalOps::toMag(*this, m);
    DecimalOps::fromMag(roundDivPow10(m, k), neg, _scaleFactor - k, *this);
    _valid = valid;
    return true;
}

int Decimal::getMagnitude() const {
    Mag m;
    DecimalOps::toMag(*this, m);
    int e = digitCount(m) - _scaleFactor;
    return e < 0 ? 0 : (e > 100 ? 100 : e);
}

bool Decimal::checkDecimalPrecision(int precision, int scale) const {
    if (precision == 0 || _length == 0) return true;
    if (scale == 255) scale = 0;
    Mag m;
    DecimalOps::toMag(*this, m);
    // |m| / 10^sf < 10^(p - s)  <=>  digits(m) <= p - s + sf
    return digitCount(m) <= precision - scale + _scaleFactor;
}

char* Decimal::decimalToString(char* buffer, int size, int scale) const {
    if (buffer == nullptr || size <= 0) return buffer;
    // Even 0 takes "0." and the fraction digits: more than 100 of them never
    // fit the work area.
    if (scale < 0 || size < scale + 1 || scale > TextWorkArea - 3) {
        DecimalOps::fill(buffer, size);
        return buffer;
    }
    Mag m;
    const bool neg = DecimalOps::toMag(*this, m);
    if (scale < _scaleFactor) {
        m = roundDivPow10(m, _scaleFactor - scale);
    } else if (scale > _scaleFactor) {
        if (digitCount(m) + (scale - _scaleFactor) > TextWorkArea - 1) {
            DecimalOps::fill(buffer, size);
            return buffer;
        }
        m = mulMag(m, pow10Mag(scale - _scaleFactor));
    }
    // Digits right to left, then the point, a leading zero and the sign.
    char work[TextWorkArea + 8];
    int pos = sizeof work;
    work[--pos] = '\0';
    int digits = 0;
    do {
        uint32_t d = divSmall(m, 10);
        if (pos == 0) break;
        work[--pos] = char('0' + d);
        ++digits;
    } while (!m.isZero() && pos > 0);
    if (!m.isZero()) {
        DecimalOps::fill(buffer, size);
        return buffer;
    }
    if (scale > 0) {
        for (; digits < scale; ++digits)
            work[--pos] = '0';
        // Move the fraction digits one place left to make room for the point.
        std::memmove(work + pos - 1, work + pos, digits - scale);
        --pos;
        work[pos + digits - scale] = '.';
        if (digits == scale) work[--pos] = '0';
    }
    if (neg) work[--pos] = '-';
    const int length = int(sizeof work) - 1 - pos;
    if (length > TextWorkArea - 1) {
        DecimalOps::fill(buffer, size);
        return buffer;
    }
    if (length <= size - 1) {
        std::memcpy(buffer, work + pos, length + 1);
    } else if (scale > 0 && length - scale < size) {
        std::memcpy(buffer, work + pos, size - 1);
        buffer[size - 1] = '\0';
    } else {
        DecimalOps::fill(buffer, size);
    }
    return buffer;
}

bool Decimal::decimalToDskDecimal(DskDecimal& dVal, int scale) const {
    auto cannotStore = [&dVal] {
        DecimalOps::writeInvalid(dVal);
        return false;
    };
    if (scale < 0 || scale > 255) return cannotStore();
    Decimal v = *this;
    if (scale != 255 && scale != v._scaleFactor) v.scale(scale - v._scaleFactor);
    if (v._scaleFactor > DskMaxScale) v.scale(DskMaxScale - v._scaleFactor);
    for (int i = 1; i <= 22 && v._scaleFactor > 0 && v._length > DskValueWords; ++i)
        if (!v.scale(-i)) return cannotStore();
    if (v._length > DskValueWords) return cannotStore();
    const unsigned precision = 2u * v._length;
    if (precision > sizeof dVal.value)
        kosAssertFail("Assertion failed", "dVal.precision <= sizeof dVal.value", KELP_MODULE,
                      __FILE__, __LINE__);
    dVal.precision = uint8_t(precision);
    dVal.scaleFactor = v._scaleFactor;
    std::memcpy(dVal.value, v._value, precision);
    std::memset(dVal.value + precision, 0xAA, sizeof dVal.value - precision);
    dVal.reserved[0] = 0;
    dVal.reserved[1] = 0;
    return true;
}

bool Decimal::decimalToOLEDecimal(uint8_t* scale, uint8_t* sign, uint32_t* high, uint32_t* middle,
                                  uint32_t* low) const {
    Mag m;
    const bool neg = DecimalOps::toMag(*this, m);
    const bool fits = m.n <= 6;
    auto part = [&](int i) {
        return fits ? uint32_t(m.w[2 * i]) | (uint32_t(m.w[2 * i + 1]) << 16) : 0u;
    };
    *scale = fits ? _scaleFactor : 0;
    *sign = fits && neg ? 0x80 : 0;
    *low = part(0);
    *middle = part(1);
    *high = part(2);
    return fits;
}

double Decimal::getNumericValue() const {
    long double v = 0;
    Mag m;
    const bool neg = DecimalOps::toMag(*this, m);
    for (int i = m.n - 1; i >= 0; --i)
        v = v * 65536.0L + m.w[i];
    if (neg) v = -v;
    double divisor = _scaleFactor < 101 ? doublePowers[_scaleFactor] : std::pow(10.0, _scaleFactor);
    return double(v / divisor);
}

int64_t Decimal::getInt64Value(bool* overflow) const {
    Mag part;
    const bool neg = DecimalOps::integerPart(*this, part);
    const uint64_t v = magLow64(part);
    const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    const bool over = part.n > 4 || v > limit;
    if (overflow) *overflow = over;
    if (over) return neg ? INT64_MIN : INT64_MAX;
    return neg ? int64_t(0 - v) : int64_t(v);
}

uint64_t Decimal::getUInt64Value(bool* overflow) const {
    Mag part;
    const bool neg = DecimalOps::integerPart(*this, part);
    // A negative integer part is below the range: 0, never its two's
    // complement pattern (which would make -1.5 a huge number).
    const bool below = neg && !part.isZero();
    const bool over = below || part.n > 4;
    if (overflow) *overflow = over;
    if (over) return below ? 0 : UINT64_MAX;
    return magLow64(part);
}

Decimal Decimal::realDivide(const Decimal& divisor) const {
    int r = 23;
    Decimal dividend = *this;
    if (_length + power10(23)._length >= 20) {
        r = 0;
    } else {
        Mag m;
        bool neg = DecimalOps::toMag(*this, m);
        DecimalOps::fromMag(mulMag(m, pow10Mag(23)), neg, _scaleFactor, dividend);
    }
    Decimal q, rem;
    DecimalOps::DivStatus status = DecimalOps::divide(dividend, divisor, q, rem);
    if (status != DecimalOps::DivOk) return DecimalOps::divisionFailure(status);
    if (q._length == 0) return q;
    Mag m;
    const bool neg = DecimalOps::toMag(q, m);
    for (; r > 0; --r) {
        Mag t = m;
        if (divSmall(t, 10) != 0) break;
        m = t;
    }
    DecimalOps::fromMag(m, neg, r, q);
    return q;
}

Decimal operator+(const Decimal& a) {
    return a;
}
Decimal operator-(const Decimal& a) {
    return DecimalOps::negated(a);
}
Decimal operator+(const Decimal& a, const Decimal& b) {
    return DecimalOps::addSigned(a, b, false);
}
Decimal operator-(const Decimal& a, const Decimal& b) {
    return DecimalOps::addSigned(a, b, true);
}
Decimal operator*(const Decimal& a, const Decimal& b) {
    return DecimalOps::multiply(a, b);
}

Decimal operator/(const Decimal& a, const Decimal& b) {
    Decimal q, r;
    DecimalOps::DivStatus status = DecimalOps::divide(a, b, q, r);
    return status == DecimalOps::DivOk ? q : DecimalOps::divisionFailure(status);
}

Decimal operator%(const Decimal& a, const Decimal& b) {
    Decimal q, r;
    DecimalOps::DivStatus status = DecimalOps::divide(a, b, q, r);
    return status == DecimalOps::DivOk ? r : DecimalOps::divisionFailure(status);
}

bool operator==(const Decimal& a, const Decimal& b) {
    return DecimalOps::compare(a, b) == 0;
}
bool operator!=(const Decimal& a, const Decimal& b) {
    return !(a == b);
}
bool operator<(const Decimal& a, const Decimal& b) {
    return DecimalOps::compare(a, b) == -1;
}
bool operator<=(const Decimal& a, const Decimal& b) {
    return !(a > b);
}
bool operator>(const Decimal& a, const Decimal& b) {
    return DecimalOps::compare(a, b) == 1;
}
bool operator>=(const Decimal& a, const Decimal& b) {
    return !(a < b);
}

// Flat entry points on stored forms.

KOS_EXTERN_C void komDecimalAdd(const DskDecimal* a, const DskDecimal* b, DskDecimal* result) {
    (Decimal(*a) + Decimal(*b)).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C void komDecimalSubtract(const DskDecimal* a, const DskDecimal* b, DskDecimal* result) {
    (Decimal(*a) - Decimal(*b)).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C void komDecimalMultiply(const DskDecimal* a, const DskDecimal* b, DskDecimal* result) {
    (Decimal(*a) * Decimal(*b)).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C void komDecimalIntegerDivide(const DskDecimal* a, const DskDecimal* b,
                                          DskDecimal* quotient, DskDecimal* remainder) {
    Decimal q, r;
    if (DecimalOps::divide(Decimal(*a), Decimal(*b), q, r) != DecimalOps::DivOk) {
        q = Decimal::KelpMax;
        r = Decimal::KelpMax;
    }
    q.decimalToDskDecimal(*quotient, 255);
    r.decimalToDskDecimal(*remainder, 255);
}

KOS_EXTERN_C void komDecimalRealDivide(const DskDecimal* a, const DskDecimal* b,
                                       DskDecimal* result) {
    Decimal(*a).realDivide(Decimal(*b)).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C char* komDecimalToString(const DskDecimal* d, char* buffer, int size, int scale) {
    return Decimal(*d).decimalToString(buffer, size, scale);
}

KOS_EXTERN_C void komDecimalToReal(const DskDecimal* d, double* result) {
    *result = Decimal(*d).getNumericValue();
}

KOS_EXTERN_C void komDecimalToInt64(const DskDecimal* d, int64_t* result) {
    *result = Decimal(*d).getInt64Value();
}

KOS_EXTERN_C void komDecimalToUInt64(const DskDecimal* d, uint64_t* result) {
    *result = Decimal(*d).getUInt64Value();
}

KOS_EXTERN_C void komDecimalFromInteger(int value, DskDecimal* result) {
    Decimal(value).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C void komDecimalFromInt64(int64_t value, DskDecimal* result) {
    Decimal(value).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C void komDecimalFromUInt64(uint64_t value, DskDecimal* result) {
    Decimal(value).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C void komDecimalFromReal(double value, DskDecimal* result) {
    Decimal(value).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C bool komDecimalFromString(const char* text, DskDecimal* result) {
    return Decimal(text).decimalToDskDecimal(*result, 255);
}

KOS_EXTERN_C int komDecimalCompare(const DskDecimal* a, const DskDecimal* b) {
    const int c = DecimalOps::compare(Decimal(*a), Decimal(*b));
    return c == DecimalOps::Unordered ? 0 : c;
}

KOS_EXTERN_C int checkDskDecimal(const DskDecimal* d, int precision, int scale,
                                 DskDecimal* result) {
    Decimal v(*d);
    DskDecimal fitted;
    if (!v.checkDecimalPrecision(precision, scale)) {
        DecimalOps::writeInvalid(*result);
        return DecimalDoesNotFit;
    }
    if (scale == 255 && precision > 0 && v.getScaleFactor() > 0) {
        // Keep as many fraction digits as the precision leaves after the
        // integer digits (the check above makes that 0 or more).
        const int keep = precision - v.getMagnitude();
        if (keep < v.getScaleFactor()) v.scale(keep - v.getScaleFactor());
    }
    // The precision is checked once, before rounding: a value that rounds
    // up into one more integer digit (-9.85 at 1, 0 gives -10) is stored.
    if (!v.decimalToDskDecimal(fitted, scale)) {
        DecimalOps::writeInvalid(*result);
        return DecimalDoesNotFit;
    }
    *result = fitted;
    return 0;
}
