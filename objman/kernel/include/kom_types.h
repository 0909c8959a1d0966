// Types of the object manager's entry points: the feature reference that
// names a property or method without a look-up by name, the external-method
// entry forms, the three-valued setting, the execution-instance table, the
// database message cell, and the text conventions of the one-byte build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsk_buffer.h"
#include "dsk_handle.h"
#include "dsk_object_id.h"
#include "dsk_param.h"

// This build is the one-byte build: a character is a byte, and a text
// literal needs no marking.
using Character = char;
#define TEXT(text) text

#pragma pack(push, 1)

// A property or method of a class named by numbers: the class number, the
// feature number and the level (1 plus the number of superclasses of the
// class that defines it; method references use 4).
struct KomClassFeatureLevel {
    uint16_t classNo;
    uint16_t featureNo;
    uint8_t level;
};

// The ten execution instances of a process, then a count (komGetAllExecInstances).
struct KomExecInstanceTable {
    enum Entry : unsigned {
        Global = 0,
        Application = 1,
        RootSchema = 2, // through which schemas and classes are found by name
        CurrentSchema = 3,
        System = 4,
        Node = 5,
        Process = 6,
        Reserved = 7,
        Session = 8,
        ApplicationContext = 9,
    };
    DskObjectId oids[10];
    uint16_t count;
};

#pragma pack(pop)

static_assert(sizeof(KomClassFeatureLevel) == 5);
static_assert(sizeof(KomExecInstanceTable) == 142);
static_assert(offsetof(KomExecInstanceTable, count) == 140);

// A three-valued setting, passed as a signed 32-bit value in node
// initialisation (the cache coherency: -1 takes the server's default).
enum KomTriState : int32_t {
    KomTriDefault = -1,
    KomTriFalse = 0,
    KomTriTrue = 1,
};

// The external-method entry forms, both bound by library and entry-point
// name and both returning an error number: the receiver's object buffer,
// the parameter cell and the result cell; and the caller's context, the
// receiver's value cell, the parameter cell and the result cell.
extern "C" {
using ExtMethodEntry = int (*)(DskBuffer* receiver, DskParam* parameters, DskParam* result);
using ExtContextMethodEntry = int (*)(void* context, DskParam* receiverValue, DskParam* parameters,
                                      DskParam* result);
}

// The database message cell (format 47): the message group and its request
// number, 32 bits each, at the start of the body.
constexpr PFormat DSKDBMESSAGEID = 47;

inline void setDbMessageCell(DskParam& cell, uint32_t group, uint32_t number) {
    std::memset(&cell.header, 0, sizeof cell.header);
    cell.header.format = DSKDBMESSAGEID;
    std::memcpy(cell.body.bytes, &group, 4);
    std::memcpy(cell.body.bytes + 4, &number, 4);
}

// A feature cell (format 46) naming the feature; its handle word is 0 (not
// resolved yet).
inline void setFeatureCell(DskParam& cell, const KomClassFeatureLevel& feature) {
    std::memset(&cell.header, 0, sizeof cell.header);
    cell.header.format = DSKCLASSFEATURELEVEL;
    cell.body.classFeatureLevel = {feature.classNo, feature.featureNo, feature.level, 0};
}
