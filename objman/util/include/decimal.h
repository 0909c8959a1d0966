// Exact fixed-point decimals: the working form Decimal and the flat entry
// points that compute on stored forms (DskDecimal) directly.
//
// A Decimal is a plain value (46 bytes, copied by value, never allocates): a
// two's complement mantissa of up to 21 16-bit words, most significant first,
// and a scale factor, the number of digits behind the point. Mantissas are
// kept short (no word that only repeats the sign), zero has no words.
//
// Overflow never raises: results saturate to Decimal::Max or Decimal::Min.
// Malformed input (a bad text, a bad stored form or byte image) marks the
// value invalid. Operations outside the domain (a zero divisor, a power of
// ten above 100, too many words) give an error result instead of ending the
// process: a zero divisor gives Decimal::Max marked invalid.
#pragma once

#include <cstdint>

#include "dsk_decimal.h"
#include "kos_export.h"

constexpr unsigned MaxDecimalValueSize = 21;

class KOS_EXPORT Decimal {
public:
    static const Decimal Zero;
    static const Decimal Max;     // 10^100, the result of an overflow
    static const Decimal Min;     // -10^96, the result of a negative overflow
    static const Decimal KelpMax; // 10^23 - 1, the language's limits
    static const Decimal KelpMin; // -(10^23 - 1)

    // 10^n with scale 0 for n from 0 to 100; above 100 gives Max.
    static const Decimal& power10(unsigned n);
    // Bytes a stored property of the declared precision needs (4 to 14).
    static int getDecimalLength(int precision);

    constexpr Decimal() : _length(0), _scaleFactor(0), _value{}, _valid(1) { fillUnused(); }
    Decimal(int value);
    Decimal(unsigned int value);
    Decimal(int64_t value);
    Decimal(uint64_t value);
    // Through the fixed short text of the double; magnitudes above 10^100 or
    // below 10^-100 give 0.
    Decimal(double value);
    // A stored zero is 0 at scale 0, whatever scale it carries. A malformed
    // stored form (logged) gives 0, still marked valid.
    Decimal(const DskDecimal& value);
    // Blanks, an optional sign, digits, an optional point and fraction
    // digits; what follows is not examined. At most 100 digits; an integer
    // part longer than that gives Max (Min with a minus sign) marked invalid.
    Decimal(const char* text);
    // Words most significant first; more than 21 significant words gives 0
    // marked invalid.
    Decimal(const uint16_t* words, int count, uint8_t scale);
    // The byte image of a Decimal (at most 46 bytes); a single byte is taken
    // as an unsigned integer. A bad image gives 0 marked invalid.
    Decimal(const void* bytes, int length);

    Decimal& operator=(int value) { return *this = Decimal(value); }
    Decimal& operator=(unsigned int value) { return *this = Decimal(value); }
    Decimal& operator=(int64_t value) { return *this = Decimal(value); }
    Decimal& operator=(uint64_t value) { return *this = Decimal(value); }
    Decimal& operator=(double value) { return *this = Decimal(value); }
    Decimal& operator=(const char* text) { return *this = Decimal(text); }
    // Unlike the constructor, marks the result of a malformed form invalid.
    Decimal& operator=(const DskDecimal& value);

    uint8_t getScaleFactor() const { return _scaleFactor; }
    // Sets the byte only: the mantissa is not changed.
    void setScaleFactor(uint8_t scale) { _scaleFactor = scale; }
    int getLength() const { return _length; }
    const uint16_t* getValue() const { return _value; }
    int getValueLength() const { return 2 * _length; }
    bool isneg() const { return _length > 0 && (_value[0] & 0x8000) != 0; }
    bool iseven() const { return _length == 0 || (_value[_length - 1] & 1) == 0; }
    bool isvalid() const { return _valid != 0; }

    // Rescales by 10^power: up exactly; on overflow a positive value becomes
    // Max (false) and a negative one Min, as the multiplication by 10^power
    // gives it (true; false only for a power above 100 or a scale above
    // 255). Down rounding half away from zero (false, with the scale factor
    // set to 0 and the mantissa unchanged, when the scale is smaller than
    // -power).
    bool scale(int power);
    // Digits before the point: the smallest i (0 to 100) with |value| < 10^i.
    int getMagnitude() const;
    // |value| < 10^(precision - scale); precision 0 accepts anything, scale
    // 255 counts as 0.
    bool checkDecimalPrecision(int precision, int scale) const;
    // Writes the value with `scale` fraction digits (rounding half away from
    // zero) into size bytes; size - 1 asterisks when it can't fit.
    char* decimalToString(char* buffer, int size, int scale) const;
    // Stores the value rescaled to `scale` (255: its own scale), rounding to
    // at most 23 fraction digits and, where needed, dropping further fraction
    // digits until 5 words suffice. False, with dVal set to the invalid form
    // (DskDecimalInvalid), when it can't.
    bool decimalToDskDecimal(DskDecimal& dVal, int scale) const;
    // The fields of an OLE Automation DECIMAL. False (all fields 0) when the
    // magnitude needs more than 96 bits.
    bool decimalToOLEDecimal(uint8_t* scale, uint8_t* sign, uint32_t* high, uint32_t* middle,
                             uint32_t* low) const;
    double getNumericValue() const;
    // The integer part (truncated toward zero). A value outside the 64-bit
    // range never loses its high words: the result saturates (INT64_MAX or
    // INT64_MIN) and *overflow, when given, is set; it is cleared otherwise.
    int64_t getInt64Value(bool* overflow = nullptr) const;
    // The integer part (truncated toward zero), 0 to 2^64 - 1. Outside that
    // range it saturates and sets *overflow: a negative integer part gives 0
    // (-1.5 is no huge number), one above the range 2^64 - 1.
    uint64_t getUInt64Value(bool* overflow = nullptr) const;
    // The quotient with up to 23 fraction digits (truncated, trailing zeros
    // removed); no fraction digits when the dividend has 15 words or more.
    Decimal realDivide(const Decimal& divisor) const;

private:
    friend struct DecimalOps;

    constexpr void fillUnused() {
        for (unsigned i = _length; i < MaxDecimalValueSize; ++i)
            _value[i] = 0xAAAA;
    }

    uint8_t _length;
    uint8_t _scaleFactor;
    uint16_t _value[MaxDecimalValueSize];
    uint8_t _valid;
};

KOS_EXPORT Decimal operator+(const Decimal& a);
KOS_EXPORT Decimal operator-(const Decimal& a);
KOS_EXPORT Decimal operator+(const Decimal& a, const Decimal& b);
KOS_EXPORT Decimal operator-(const Decimal& a, const Decimal& b);
KOS_EXPORT Decimal operator*(const Decimal& a, const Decimal& b);
// Integer quotient, truncated toward zero, scale 0.
KOS_EXPORT Decimal operator/(const Decimal& a, const Decimal& b);
// Remainder with the dividend's sign and the common scale.
KOS_EXPORT Decimal operator%(const Decimal& a, const Decimal& b);
// Comparisons: values of different signs by sign, others at the common scale
// (1.50 == 1.5). When rescaling to the common scale overflows (more than 21
// words), ==, < and > are false and !=, <= and >= true.
KOS_EXPORT bool operator==(const Decimal& a, const Decimal& b);
KOS_EXPORT bool operator!=(const Decimal& a, const Decimal& b);
KOS_EXPORT bool operator<(const Decimal& a, const Decimal& b);
KOS_EXPORT bool operator<=(const Decimal& a, const Decimal& b);
KOS_EXPORT bool operator>(const Decimal& a, const Decimal& b);
KOS_EXPORT bool operator>=(const Decimal& a, const Decimal& b);

// Flat entry points on stored forms. A result that can't be stored (more
// than 5 words after the permitted rounding, an overflow, a zero divisor) is
// written as the invalid form (DskDecimalInvalid), never left as it was.
KOS_EXTERN_C void komDecimalAdd(const DskDecimal* a, const DskDecimal* b, DskDecimal* result);
KOS_EXTERN_C void komDecimalSubtract(const DskDecimal* a, const DskDecimal* b, DskDecimal* result);
KOS_EXTERN_C void komDecimalMultiply(const DskDecimal* a, const DskDecimal* b, DskDecimal* result);
// When the division fails (zero divisor, scale alignment overflow) both
// results become Decimal::KelpMax; a quotient too wide to store is the
// invalid form.
KOS_EXTERN_C void komDecimalIntegerDivide(const DskDecimal* a, const DskDecimal* b,
                                          DskDecimal* quotient, DskDecimal* remainder);
KOS_EXTERN_C void komDecimalRealDivide(const DskDecimal* a, const DskDecimal* b,
                                       DskDecimal* result);
KOS_EXTERN_C char* komDecimalToString(const DskDecimal* d, char* buffer, int size, int scale);
KOS_EXTERN_C void komDecimalToReal(const DskDecimal* d, double* result);
// The saturated values of getInt64Value and getUInt64Value.
KOS_EXTERN_C void komDecimalToInt64(const DskDecimal* d, int64_t* result);
KOS_EXTERN_C void komDecimalToUInt64(const DskDecimal* d, uint64_t* result);
KOS_EXTERN_C void komDecimalFromInteger(int value, DskDecimal* result);
KOS_EXTERN_C void komDecimalFromInt64(int64_t value, DskDecimal* result);
KOS_EXTERN_C void komDecimalFromUInt64(uint64_t value, DskDecimal* result);
KOS_EXTERN_C void komDecimalFromReal(double value, DskDecimal* result);
// True when the value could be stored (else result is the invalid form).
KOS_EXTERN_C bool komDecimalFromString(const char* text, DskDecimal* result);
// -1 when a < b, 1 when a > b, else 0.
KOS_EXTERN_C int komDecimalCompare(const DskDecimal* a, const DskDecimal* b);
// Fits d to a declared precision and scale and stores it in result: 0, or
// 4033 (result the invalid form) when it does not fit. The value is rounded
// half away from zero to `scale` fraction digits; a free scale (255) keeps
// the value's own fraction digits, rounded to the precision left after the
// integer digits (12345.5 at precision 5 gives 12346). The precision is
// checked once, before the rounding, so a value that rounds up into one more
// integer digit is stored (-9.85 at 1, 0 gives -10). Precision 0 accepts any
// value.
KOS_EXTERN_C int checkDskDecimal(const DskDecimal* d, int precision, int scale, DskDecimal* result);
