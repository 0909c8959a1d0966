// UUIDs: 16-byte identifiers, time-based (RFC 4122 version 1) or random
// (version 4), compared and written as text. Every function works on a
// caller's 16-byte buffer and may be called from any thread.
//
// Time-based UUIDs keep their fields most significant byte first: bytes 0-3
// time low, 4-5 time mid, 6-7 time high with the version in the top four
// bits, 8 the variant (binary 10) and the clock sequence's high bits, 9 its
// low byte, 10-15 the node. The node is the address of the first Ethernet
// interface that has one, else six random bytes with the multicast bit
// (0x01 of the first byte) set so they never clash with a real address.
//
// The text form reads bytes 0-3, 4-5 and 6-7 as little-endian numbers (the
// in-memory GUID order), then bytes 8-15 one by one:
// 00 11 22 .. FF gives "33221100-5544-7766-8899-aabbccddeeff".
#pragma once

#include <cstdint>

#include "kelp_string.h"
#include "kos_export.h"

// The kind of UUID asked for; any other value gives nil.
enum UuidVariant : int {
    UuidNil = 1,
    UuidTimeBased = 2,
    // The OS's own allocation: on Linux the random form (version 4) from
    // the kernel's secure random bytes.
    UuidAllocated = 3,
};

// A UUID of the generator's default kind (time-based).
KOS_EXTERN_C void kosUUIDcreate(void* uuid);
KOS_EXTERN_C void kosUUIDcreateVariant(void* uuid, int variant);
KOS_EXTERN_C void kosUUIDcreateNil(void* uuid);
KOS_EXTERN_C bool kosUUIDisNil(const void* uuid);
// 0 when equal; else -n or n (negative when a is smaller) where n names the
// first field that differs: 1 time low, 2 time mid, 3 time high, 4 byte 8,
// 5 byte 9, 6 the node. Fields compare as unsigned numbers read most
// significant byte first.
KOS_EXTERN_C int kosUUIDcompare(const void* a, const void* b);
// The 36-character text form, lower-case hexadecimal.
KOS_EXPORT void kosUUIDtoString(const void* uuid, KelpTextString& text);
// Parses the text form (upper or lower case; characters after the 36th are
// ignored). False, and the output untouched, for anything else.
KOS_EXTERN_C bool kosUUIDfromString(const char* text, void* uuid);
// Bytes 0-3 reversed, 4-5, 6-7 and 8-9 each swapped, 10-15 copied. Source
// and target may be the same buffer.
KOS_EXTERN_C void kosUUIDbyteSwap(const void* source, void* target);

// Test hook: the clock of the time-based generator, in 100-ns units since
// 1601-01-01 UTC. Null restores the system clock. Returns the previous hook.
using KosUuidClock = uint64_t (*)();
KOS_EXPORT KosUuidClock kosUUIDsetClockForTests(KosUuidClock clock);
