// Packed stored forms of the object identifiers and timestamps that
// parameter cells, object buffers and records carry. Fields follow each
// other without gaps; integers are little-endian host integers.
//
// Only the stored forms live here. The object manager's identifier header
// (with the class-identifier helpers and comparisons) builds on this one
// and includes it; code that needs only the layouts includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

using ClassID = uint16_t;
using InstanceID = uint32_t;
using SubID = uint8_t;
using Edition = uint32_t;
using PFormat = uint16_t;
using PUsage = uint8_t;
using DskDate = uint32_t; // julian day number; all ones: invalid
using DskTime = uint32_t; // milliseconds since midnight; all ones: invalid

#pragma pack(push, 1)

// A class identifier and an instance number.
struct ShortDskObjectId {
    ClassID classId;
    InstanceID instId;
};

// An object identifier without its edition: a lookup key.
struct OidKey {
    ClassID classId;
    InstanceID instId;
    ClassID parClassId;
    uint8_t subLevel;
    SubID subId;
};

// The full object identifier.
struct DskObjectId {
    ClassID classId;
    InstanceID instId;
    ClassID parClassId;
    uint8_t subLevel;
    SubID subId;
    Edition edition;
};

// A date (julian day number; 2305814 is 1 January 1601) and a time of day.
struct DskTimeStamp {
    DskDate date;
    DskTime time;
};

#pragma pack(pop)

static_assert(sizeof(ShortDskObjectId) == 6);
static_assert(offsetof(ShortDskObjectId, instId) == 2);

static_assert(sizeof(OidKey) == 10);
static_assert(offsetof(OidKey, instId) == 2);
static_assert(offsetof(OidKey, parClassId) == 6);
static_assert(offsetof(OidKey, subLevel) == 8);
static_assert(offsetof(OidKey, subId) == 9);

static_assert(sizeof(DskObjectId) == 14);
static_assert(offsetof(DskObjectId, instId) == 2);
static_assert(offsetof(DskObjectId, parClassId) == 6);
static_assert(offsetof(DskObjectId, subLevel) == 8);
static_assert(offsetof(DskObjectId, subId) == 9);
static_assert(offsetof(DskObjectId, edition) == 10);

static_assert(sizeof(DskTimeStamp) == 8);
static_assert(offsetof(DskTimeStamp, time) == 4);
