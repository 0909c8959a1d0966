// What a type descriptor reads of a method object: from memory for the
// bootstrap schema's methods, through the proxy for stored ones.
#pragma once

#include <cstdint>

#include "dsk_object_id.h"
#include "kos_export.h"

class DskMethod;

// Meta class numbers of the methods.
constexpr uint16_t KelpMethodClassNo = 23;     // language methods
constexpr uint16_t ExternalMethodClassNo = 24; // external methods

struct MethodAttributes {
    char name[32] = {};
    uint16_t number = 0;
    bool lockReceiver = false;
    uint8_t access = 0;
    bool abstract = false;
    char executionLocation = 'A';
    uint8_t subAccess = 0;
    bool final = false;
    bool condition = false;
};

// The method's number alone.
KOS_EXPORT int readMethodNumber(const DskMethod& method, uint16_t& number);
// Name, number, lock-receiver, access, abstract, execution location,
// sub-access, final, condition; the first read error is returned.
KOS_EXPORT int readMethodAttributes(const DskMethod& method, MethodAttributes& out);
// An external method's entry-point name and library name (each room for 32
// bytes); an empty library name when the method has none.
KOS_EXPORT int readMethodEntryPoint(const DskMethod& method, char* entryPoint, char* libraryName);
// The method object's class identifier and instance number.
KOS_EXPORT ShortDskObjectId methodObjectOid(const DskMethod& method);

class DskClass;

// The method's name and its schema type's name, for log lines (empty when
// they cannot be read).
KOS_EXPORT void readMethodName(const DskMethod& method, char* name, char* typeName);
// The class's final flag.
KOS_EXPORT int readClassFinal(const DskClass& cls, bool& final);
// The class's constructor (or destructor) method object: inMemory tells a
// bootstrap method held by the class (not to be released) from a proxy the
// caller releases; null when the class has none.
KOS_EXPORT int readClassConstructor(const DskClass& cls, bool destructor, DskMethod*& method,
                         bool& inMemory);
