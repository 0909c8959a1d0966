// The stored form of a decimal: the compact 14-byte record that persistent
// objects, parameter cells and the network carry. Arithmetic is done on the
// wider working form, class Decimal (decimal.h in the utilities library).
//
// Layout: precision (number of value bytes in use, 2 x the word count, at
// most 10), scaleFactor (digits behind the point, at most 23), ten value
// bytes (the mantissa as 16-bit two's complement words, most significant word
// first, each word in host byte order; the bytes beyond precision are 0xAA)
// and two reserved bytes written as 0. So a stored decimal holds at most
// 5 words (80 bits) and 23 fraction digits.
#pragma once

#include <cstddef>
#include <cstdint>

struct DskDecimal {
    uint8_t precision;
    uint8_t scaleFactor;
    uint8_t value[10];
    uint8_t reserved[2];
};

// The form written where a result can't be stored, so that no stale bytes
// remain: precision and scale 0xFF, value bytes 0xAA, reserved bytes 0.
// Reading it logs the invalid-form line and gives 0 (marked invalid when
// assigned to a Decimal).
constexpr uint8_t DskDecimalInvalid = 0xFF;

static_assert(sizeof(DskDecimal) == 14);
static_assert(alignof(DskDecimal) == 1);
static_assert(offsetof(DskDecimal, scaleFactor) == 1);
static_assert(offsetof(DskDecimal, value) == 2);
static_assert(offsetof(DskDecimal, reserved) == 12);
