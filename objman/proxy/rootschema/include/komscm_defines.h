// The constants by which code names the root schema's properties and
// methods: PRP_<class>_<property> (a KomClassFeatureLevel: class number,
// property number, level) and MTH_<class>_<method> (the method's name),
// generated at build time into kommthno.h from the root schema content.
// Include this header, not kommthno.h: it gives the generated lines the
// types they use.
#pragma once

#if __has_include("kom_types.h")
#include "kom_types.h"
#else
// Without the object manager's type header: the same definitions.
#include <cstdint>

using Character = char;
#define TEXT(text) text

#pragma pack(push, 1)
struct KomClassFeatureLevel {
    uint16_t classNo;
    uint16_t featureNo;
    uint8_t level;
};
#pragma pack(pop)
static_assert(sizeof(KomClassFeatureLevel) == 5);
#endif

#include "kommthno.h"
