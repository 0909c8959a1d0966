// Parameter cells: the tagged value records in which every value crosses a
// library boundary (entry-point arguments and results, external-method
// parameter lists, remote calls). A cell is a 4-byte header and a body whose
// layout the format code decides.
//
// Cells are plain packed records, copied by value and owned by whoever
// declared them. In this 64-bit build every pointer field is 8 bytes wide and
// the lists keep their 129 entries, so the bodies in memory are larger than
// the stored ones (520 and 16 bytes); inline texts and bytes keep their
// stored limits. A cell is never written to a file or a peer as it lies in
// memory: the data-interchange code serialises it field by field in the
// stored layout, without pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsk_decimal.h"
#include "dsk_types.h"

struct DskParam;
struct DskBuffer;

// Format codes. Codes not named here are either not used or belong to the
// dictionary methods (31, 35) and the interpreter (32).
enum : PFormat {
    DSKCSTRING = 1,
    DSKSTRING = 2,
    DSKOBJECTID = 3,
    DSKINTEGER = 4,
    DSKANY = 5,
    DSKCHARACTER = 6,
    DSKBOOLEAN = 7,
    DSKPOINT = 8,
    DSKOIDKEYLIST = 9,
    DSKINTEGERLIST = 10,
    DSKBINARY = 11,
    DSKSHORTOIDLIST = 13,
    DSKCHARBLOCKPOINTER = 14,
    DSKCLASSFEATURE = 15,
    DSKDATE = 16,
    DSKTIME = 17,
    DSKTIMESTAMP = 18,
    DSKDECIMAL = 19,
    DSKREAL = 20,
    DSKREAL8 = 21,
    DSKREAL16 = 22,
    DSKSTRINGBLOCK = 23,
    DSKSHORTOBJECTID = 24,
    DSKKELPSTRING = 25,
    DSKBODYPOINTER = 26,
    DSKPROPERTYDESC = 28,
    DSKPARAMLIST = 30,
    DSKKELPBINARY = 33,
    DSKBINARYBLOCKPOINTER = 34,
    DSKNULL = 36,
    DSKBUFFERLIST = 38,
    DSKPRIMFEATURE = 45,
    DSKCLASSFEATURELEVEL = 46,
    DSKFEATURENAME = 48,
    DSKINTERFACEFEATURE = 49,
};

// Parameter usage: 2 or less carries a value towards the callee, 3 only a
// place for the result.
enum : PUsage {
    USAGE_CONSTANT = 0,
    USAGE_INPUT = 1,
    USAGE_IO = 2,
    USAGE_OUTPUT = 3,
};

// Body sizes in memory.
constexpr unsigned DSKPARAM_BODY_SIZE = 1034;    // a list of 129 eight-byte pointers
constexpr unsigned SHORTDSKPARAM_BODY_SIZE = 32; // a handler-held value or a block pointer
// Body sizes of a cell as stored or exchanged.
constexpr unsigned DSKPARAM_STORED_BODY_SIZE = 520;
constexpr unsigned SHORTDSKPARAM_STORED_BODY_SIZE = 16;

// Capacities of the inline and list forms (the stored limits).
constexpr unsigned DSKSTRING_MAX_LENGTH = 514;      // format 2 in a DskParam
constexpr unsigned SHORTDSKSTRING_MAX_LENGTH = 14;  // format 2 in a ShortDskParam
constexpr unsigned DSKBINARY_MAX_LENGTH = 518;      // format 11 in a DskParam
constexpr unsigned SHORTDSKBINARY_MAX_LENGTH = 14;  // format 11 in a ShortDskParam
constexpr unsigned DSKSTRINGBLOCK_MAX_LENGTH = 514; // format 23
constexpr unsigned DSKOIDKEYLIST_MAX_ENTRIES = 51;
constexpr unsigned DSKINTEGERLIST_MAX_ENTRIES = 129;
constexpr unsigned DSKSHORTOIDLIST_MAX_ENTRIES = 86;
constexpr unsigned DSKPARAMLIST_MAX_ENTRIES = 129;
constexpr unsigned DSKBUFFERLIST_MAX_ENTRIES = 129;
constexpr unsigned DSKPROPERTYDESC_SIZE = 62;

// The data handler of a handler-held cell (formats 5, 25, 33): every
// operation on the value goes through it, with the cell's owner as argument.
// data and length are in or out as the operation gives; returns an error
// number.
using DskDataHandler = int (*)(int operation, DskParam* owner, void** data, uint32_t* length);

// Operations of the data handler. Text operations have bit 0x10 set, byte
// operations bit 0x20.
enum : int {
    DSKOP_TEXT_POINTER = 16,    // data := the characters
    DSKOP_TEXT_COPY = 17,       // copy out min(length, given) characters and a nul
    DSKOP_TEXT_SET = 18,        // set from (data, length); data may lie inside the text
    DSKOP_TEXT_RESIZE = 19,     // resize to length
    DSKOP_TEXT_LENGTH = 20,     // length := the length
    DSKOP_TEXT_THIRD_WORD = 21, // length := the third word
    DSKOP_TEXT_COPY_RAW = 22,   // copy out min(length, given) characters, no nul
    DSKOP_TEXT_APPEND = 23,     // append (data, length)
    DSKOP_TEXT_GET = 24,        // data := the characters, length := the length
    DSKOP_TEXT_DELETE = 25,     // free the text object; item := null
    DSKOP_BYTES_POINTER = 32,
    DSKOP_BYTES_COPY = 33, // no terminator
    DSKOP_BYTES_SET = 34,
    DSKOP_BYTES_RESIZE = 35,
    DSKOP_BYTES_LENGTH = 36,
    DSKOP_BYTES_THIRD_WORD = 37,
    DSKOP_BYTES_APPEND = 38,
    DSKOP_BYTES_GET = 39,
    DSKOP_BYTES_DELETE = 40,
};

#pragma pack(push, 1)

struct DskHeader {
    PFormat format;
    PUsage usage;
    uint8_t more; // 1 while the value continues in a further transfer
};

// Format 2: inline text, no terminator.
struct DskString {
    uint16_t length;
    char text[DSKSTRING_MAX_LENGTH];
};
struct ShortDskString {
    uint16_t length;
    char text[SHORTDSKSTRING_MAX_LENGTH];
};

// Format 11: inline bytes.
struct DskBinary {
    uint16_t length;
    unsigned char bytes[DSKBINARY_MAX_LENGTH];
};
struct ShortDskBinary {
    uint16_t length;
    unsigned char bytes[SHORTDSKBINARY_MAX_LENGTH];
};

struct DskPoint {
    int32_t x;
    int32_t y;
};

struct OidKeyList {
    uint16_t count;
    OidKey keys[DSKOIDKEYLIST_MAX_ENTRIES];
};

struct IntegerList {
    uint16_t count;
    int32_t values[DSKINTEGERLIST_MAX_ENTRIES];
};

struct ShortDskObjectIdList {
    uint16_t count;
    ShortDskObjectId oids[DSKSHORTOIDLIST_MAX_ENTRIES];
};

// Format 14: a block of a text held in the caller's buffer.
struct CharBlockPtr {
    char* charPtr;     // not owned by the cell
    uint32_t offset;   // position of this block within the whole text
    uint32_t length;   // characters in the block
    uint32_t capacity; // size of the caller's buffer
};

// Format 34: the same for bytes.
struct BinaryBlockPtr {
    unsigned char* bytePtr;
    uint32_t offset;
    uint32_t length;
    uint32_t capacity;
};

struct KomClassFeature {
    uint16_t classNo;
    uint16_t featureNo;
};

struct KomInterfaceFeature {
    uint16_t interfaceNo;
    uint16_t featureNo;
};

struct KomPrimFeature {
    uint16_t typeNo;
    KomClassFeature feature;
};

struct KomClassFeatureLevelHandle {
    uint16_t classNo;
    uint16_t featureNo;
    uint8_t level;
    uint32_t handle;
};

struct KomFeatureNameHandle {
    const char* name; // nul-terminated
    uint32_t handle;
};

// Format 23: one block of a longer text.
struct DskStringBlock {
    uint32_t position;
    uint16_t length;
    char text[DSKSTRINGBLOCK_MAX_LENGTH];
};

// Formats 5, 25 and 33. item is a KelpTextString (25), a KelpBinaryString
// (33) or null; owner is the cell that holds the item (a cell made by the
// entry points is its own owner), so a by-value copy reaches the same item.
struct DskKelpValue {
    DskDataHandler handler;
    void* item;
    DskParam* owner;
};

// Format 30: the entries point at cells of their own.
struct DskParamList {
    uint16_t entries;
    DskParam* param[DSKPARAMLIST_MAX_ENTRIES];
};

// Format 38: the object buffers of a server-side reply.
struct DskBufferList {
    uint16_t entries;
    DskBuffer* buffer[DSKBUFFERLIST_MAX_ENTRIES];
};

union DskBytes {
    char* pText;                                      // 1
    DskString string;                                 // 2
    DskObjectId oid;                                  // 3
    int32_t integer;                                  // 4
    DskKelpValue kelpValue;                           // 5, 25, 33
    char character;                                   // 6
    uint8_t boolean;                                  // 7
    DskPoint point;                                   // 8
    OidKeyList oidKeyList;                            // 9
    IntegerList integerList;                          // 10
    DskBinary binary;                                 // 11
    ShortDskObjectIdList shortOidList;                // 13
    CharBlockPtr charBlockPtr;                        // 14
    KomClassFeature classFeature;                     // 15
    DskDate date;                                     // 16
    DskTime time;                                     // 17
    DskTimeStamp timeStamp;                           // 18
    DskDecimal decimal;                               // 19
    float real;                                       // 20
    double real8;                                     // 21
    double real16;                                    // 22
    DskStringBlock stringBlock;                       // 23
    ShortDskObjectId shortOid;                        // 24
    void* bodyPtr;                                    // 26
    unsigned char propertyDesc[DSKPROPERTYDESC_SIZE]; // 28
    DskParamList parameterList;                       // 30
    BinaryBlockPtr binaryBlockPtr;                    // 34
    DskBufferList list;                               // 38
    KomPrimFeature primFeature;                       // 45
    KomClassFeatureLevelHandle classFeatureLevel;     // 46
    KomFeatureNameHandle featureName;                 // 48
    KomInterfaceFeature interfaceFeature;             // 49
    unsigned char bytes[DSKPARAM_BODY_SIZE];
};

// The short body: every form but the long inline ones, the lists and the
// property description, laid out as in DskBytes.
union ShortDskBytes {
    char* pText;
    ShortDskString string;
    DskObjectId oid;
    int32_t integer;
    DskKelpValue kelpValue;
    char character;
    uint8_t boolean;
    DskPoint point;
    ShortDskBinary binary;
    CharBlockPtr charBlockPtr;
    KomClassFeature classFeature;
    DskDate date;
    DskTime time;
    DskTimeStamp timeStamp;
    DskDecimal decimal;
    float real;
    double real8;
    double real16;
    ShortDskObjectId shortOid;
    void* bodyPtr;
    BinaryBlockPtr binaryBlockPtr;
    KomPrimFeature primFeature;
    KomClassFeatureLevelHandle classFeatureLevel;
    KomFeatureNameHandle featureName;
    KomInterfaceFeature interfaceFeature;
    unsigned char bytes[SHORTDSKPARAM_BODY_SIZE];
};

struct DskParam {
    DskHeader header;
    DskBytes body;
};

// The same header and the short body. A ShortDskParam may be handed where a
// DskParam is read for a short form, and a DskParam where a ShortDskParam is
// expected: the two share every offset of the short forms.
struct ShortDskParam {
    DskHeader header;
    ShortDskBytes body;
};

#pragma pack(pop)

static_assert(sizeof(DskDecimal) == 14);

static_assert(sizeof(DskHeader) == 4);
static_assert(offsetof(DskHeader, usage) == 2);
static_assert(offsetof(DskHeader, more) == 3);

static_assert(sizeof(DskString) == 2 + DSKSTRING_MAX_LENGTH);
static_assert(offsetof(DskString, text) == 2);
static_assert(sizeof(ShortDskString) == SHORTDSKPARAM_STORED_BODY_SIZE);
static_assert(sizeof(DskBinary) == DSKPARAM_STORED_BODY_SIZE);
static_assert(offsetof(DskBinary, bytes) == 2);
static_assert(sizeof(ShortDskBinary) == SHORTDSKPARAM_STORED_BODY_SIZE);
static_assert(sizeof(DskPoint) == 8);
static_assert(offsetof(DskPoint, y) == 4);
static_assert(sizeof(OidKeyList) == 512);
static_assert(offsetof(OidKeyList, keys) == 2);
static_assert(sizeof(IntegerList) == 518);
static_assert(offsetof(IntegerList, values) == 2);
static_assert(sizeof(ShortDskObjectIdList) == 518);
static_assert(offsetof(ShortDskObjectIdList, oids) == 2);
static_assert(sizeof(CharBlockPtr) == 20);
static_assert(offsetof(CharBlockPtr, offset) == 8);
static_assert(offsetof(CharBlockPtr, length) == 12);
static_assert(offsetof(CharBlockPtr, capacity) == 16);
static_assert(sizeof(BinaryBlockPtr) == 20);
static_assert(offsetof(BinaryBlockPtr, offset) == 8);
static_assert(offsetof(BinaryBlockPtr, length) == 12);
static_assert(offsetof(BinaryBlockPtr, capacity) == 16);
static_assert(sizeof(KomClassFeature) == 4);
static_assert(offsetof(KomClassFeature, featureNo) == 2);
static_assert(sizeof(KomInterfaceFeature) == 4);
static_assert(offsetof(KomInterfaceFeature, featureNo) == 2);
static_assert(sizeof(KomPrimFeature) == 6);
static_assert(offsetof(KomPrimFeature, feature) == 2);
static_assert(sizeof(KomClassFeatureLevelHandle) == 9);
static_assert(offsetof(KomClassFeatureLevelHandle, level) == 4);
static_assert(offsetof(KomClassFeatureLevelHandle, handle) == 5);
static_assert(sizeof(KomFeatureNameHandle) == 12);
static_assert(offsetof(KomFeatureNameHandle, handle) == 8);
static_assert(sizeof(DskStringBlock) == DSKPARAM_STORED_BODY_SIZE);
static_assert(offsetof(DskStringBlock, length) == 4);
static_assert(offsetof(DskStringBlock, text) == 6);
static_assert(sizeof(DskKelpValue) == 24);
static_assert(offsetof(DskKelpValue, item) == 8);
static_assert(offsetof(DskKelpValue, owner) == 16);
static_assert(sizeof(DskParamList) == DSKPARAM_BODY_SIZE);
static_assert(offsetof(DskParamList, param) == 2);
static_assert(sizeof(DskBufferList) == DSKPARAM_BODY_SIZE);
static_assert(offsetof(DskBufferList, buffer) == 2);

static_assert(sizeof(DskBytes) == DSKPARAM_BODY_SIZE);
static_assert(sizeof(ShortDskBytes) == SHORTDSKPARAM_BODY_SIZE);
static_assert(sizeof(DskParam) == 4 + DSKPARAM_BODY_SIZE);
static_assert(offsetof(DskParam, body) == 4);
static_assert(sizeof(ShortDskParam) == 4 + SHORTDSKPARAM_BODY_SIZE);
static_assert(offsetof(ShortDskParam, body) == 4);

// The short forms lie at the same offsets in both bodies.
static_assert(offsetof(DskParam, body.kelpValue.owner) ==
              offsetof(ShortDskParam, body.kelpValue.owner));
static_assert(offsetof(DskParam, body.charBlockPtr.length) ==
              offsetof(ShortDskParam, body.charBlockPtr.length));
static_assert(offsetof(DskParam, body.binaryBlockPtr.capacity) ==
              offsetof(ShortDskParam, body.binaryBlockPtr.capacity));
static_assert(offsetof(DskParam, body.string.text) == offsetof(ShortDskParam, body.string.text));
static_assert(offsetof(DskParam, body.binary.bytes) == offsetof(ShortDskParam, body.binary.bytes));
static_assert(offsetof(DskParam, body.featureName.handle) ==
              offsetof(ShortDskParam, body.featureName.handle));
static_assert(offsetof(DskParam, body.primFeature.feature.featureNo) ==
              offsetof(ShortDskParam, body.primFeature.feature.featureNo));

// The error number of a cell whose format an operation does not take.
constexpr int DSK_WRONG_FORMAT = 1000;

// The characters a text cell holds: formats 1 (a null text reads as empty),
// 2, 6, 14, 23 and 25 (asked of the cell's handler). Returns 0, the
// handler's error, or DSK_WRONG_FORMAT for any other format.
inline int dskParamTextValue(const DskParam* cell, const char*& p, uint32_t& length) {
    const DskBytes& body = cell->body;
    switch (cell->header.format) {
    case DSKCSTRING:
        p = body.pText;
        length = p ? uint32_t(std::strlen(p)) : 0;
        return 0;
    case DSKSTRING:
        p = body.string.text;
        length = body.string.length;
        return 0;
    case DSKCHARACTER:
        p = &body.character;
        length = 1;
        return 0;
    case DSKCHARBLOCKPOINTER:
        p = body.charBlockPtr.charPtr;
        length = body.charBlockPtr.length;
        return 0;
    case DSKSTRINGBLOCK:
        p = body.stringBlock.text;
        length = body.stringBlock.length;
        return 0;
    case DSKKELPSTRING: {
        void* data = nullptr;
        length = 0;
        int rc = body.kelpValue.handler(DSKOP_TEXT_GET, body.kelpValue.owner, &data, &length);
        p = static_cast<const char*>(data);
        return rc;
    }
    default:
        return DSK_WRONG_FORMAT;
    }
}

// The bytes a binary cell holds: formats 11, 34 and 33 (asked of the
// cell's handler). Returns as dskParamTextValue.
inline int dskParamBytesValue(const DskParam* cell, const unsigned char*& p, uint32_t& length) {
    const DskBytes& body = cell->body;
    switch (cell->header.format) {
    case DSKBINARY:
        p = body.binary.bytes;
        length = body.binary.length;
        return 0;
    case DSKBINARYBLOCKPOINTER:
        p = body.binaryBlockPtr.bytePtr;
        length = body.binaryBlockPtr.length;
        return 0;
    case DSKKELPBINARY: {
        void* data = nullptr;
        length = 0;
        int rc = body.kelpValue.handler(DSKOP_BYTES_GET, body.kelpValue.owner, &data, &length);
        p = static_cast<const unsigned char*>(data);
        return rc;
    }
    default:
        return DSK_WRONG_FORMAT;
    }
}
