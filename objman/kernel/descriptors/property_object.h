// What a class's layout reads of a property object: from memory for the
// bootstrap schema's properties, through the proxy for stored ones.
#pragma once

#include <cstdint>

#include "dsk_object_id.h"
#include "kos_export.h"

class DskClass;
class DskProperty;

// Meta class numbers of the properties.
constexpr uint16_t PrimAttributeClassNo = 12;
constexpr uint16_t ImplicitInverseRefClassNo = 13;
constexpr uint16_t ExplicitInverseRefClassNo = 14;
constexpr uint16_t PrimTypeClassNo = 6;
constexpr uint16_t MemberKeyDictionaryClassNo = 77;

// The far side of an explicit inverse.
struct InverseAttributes {
    uint16_t number = 0;
    uint16_t schemaTypeNo = 0;
    uint16_t typeNo = 0;
    uint16_t memberTypeNo = 0; // 0: a single reference
    bool typeIsCollection = false;
    bool found = true;         // false: no such reference
    bool hasSchemaType = true;
    bool hasType = true;
    bool hasMemberType = true;
};

struct PropertyAttributes {
    char name[32] = {};
    uint16_t number = 0;
    uint8_t access = 0;
    bool isVirtual = false;
    uint8_t subId = 0;
    uint16_t metaClass = 0; // 12, 13 or 14
    bool hasType = false;
    bool typeIsPrimitive = false;
    uint16_t typeNo = 0; // the primitive number, or the type's class number
    bool typeIsInterface = false;
    bool typeIsCollection = false;
    bool hasMemberType = false;
    bool memberTypeIsPrimitive = false;
    uint16_t memberTypeNo = 0;
    bool hasSchemaType = false;
    uint16_t schemaTypeNo = 0;
    uint32_t length = 0;
    bool embedded = true;
    uint8_t precision = 0;
    uint8_t scaleFactor = 0;
    uint8_t updateMode = 0;
    uint8_t kind = 0;
    bool allowTransToPersistRef = false;
    bool inverseNotRequired = false;
    bool key = false;
    ShortDskObjectId oid{};
};

KOS_EXPORT int readPropertyAttributes(const DskProperty& property, PropertyAttributes& out);
// The explicit reference's inverses, each through the callback; the count
// of inverses is returned through count.
template <class Fn>
int forEachInverse(const DskProperty& property, uint32_t& count, Fn&& fn);
// The class's highest sub-object id and its persistent-, transient- and
// shared-transient-allowed flags.
KOS_EXPORT int readClassLayoutValues(const DskClass& cls, uint8_t& highestSubId,
                                     bool allowed[3]);

// The inverse of index i of an in-memory explicit reference (null beyond).
KOS_EXPORT bool readInverse(const DskProperty& property, uint32_t index, InverseAttributes& out);

template <class Fn>
int forEachInverse(const DskProperty& property, uint32_t& count, Fn&& fn) {
    count = 0;
    InverseAttributes inverse;
    while (readInverse(property, count, inverse)) {
        ++count;
        if (int rc = fn(inverse)) return rc;
        inverse = InverseAttributes{};
    }
    return 0;
}
