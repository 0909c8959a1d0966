// The MD5 message digest of RFC 1321 as three flat entry points over a
// caller-owned context. No shared state: a context belongs to one thread at
// a time. After MD5Final the context is all zeros and must be initialised
// again before it is used for another digest.
#pragma once

#include <cstdint>

#include "kos_export.h"

// The reference context: state A, B, C, D; the count of bits hashed so far
// (low word first); input not yet processed. 88 bytes.
struct MD5Context {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
};
static_assert(sizeof(MD5Context) == 88, "MD5Context is 88 bytes");

KOS_EXTERN_C void MD5Init(MD5Context* context);
KOS_EXTERN_C void MD5Update(MD5Context* context, const unsigned char* input, unsigned length);
// Writes the 16-byte digest and clears the context.
KOS_EXTERN_C void MD5Final(unsigned char digest[16], MD5Context* context);
