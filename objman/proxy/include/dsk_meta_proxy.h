// What every proxy class of a meta class shares: its constructors, and the
// forward declarations of the proxy classes.
//
// Each proxy class stands for one meta class of the root schema and derives
// from the proxy of that meta class's superclass, so the C++ hierarchy is the
// meta classes' hierarchy. A proxy holds only the identifier; its operations
// read and write the object's properties and send it messages through the
// object manager, for the calling thread's process, and return the object
// manager's error number unchanged (0 for success). An out proxy is left (or
// made) null when the answer is empty; an answer that is not an object
// identifier where one is expected gives 1000.
#pragma once

#include <cstdint>

#include "dsk_object.h"

// The four constructors of a proxy class: empty (a null proxy carrying the
// class's own meta class number), from an identifier (pointer or reference;
// a null pointer gives the all-zero proxy), and a null proxy of any class
// number, for result proxies.
#define DSK_PROXY_CONSTRUCTORS(Class, Base, Number)                                                \
    static constexpr uint16_t MetaClassNumber = Number;                                            \
    Class() noexcept : Base(uint16_t(Number)) {}                                                   \
    explicit Class(const DskObjectId* oid) noexcept : Base(oid) {}                                 \
    explicit Class(const DskObjectId& oid) noexcept : Base(oid) {}                                 \
    explicit Class(uint16_t classNumber) noexcept : Base(classNumber) {}

class OidArray;
class DskSchema;
class DskSchemaEntity;
class DskType;
class DskClass;
class DskCollClass;
class DskPrimType;
class DskPseudoType;
class DskKelpInterface;
class DskKelpImportedInterface;
class DskKelpImportedClass;
class DskFeature;
class DskProperty;
class DskAttribute;
class DskReference;
class DskExplicitInverseRef;
class DskInverse;
class DskScript;
class DskConstant;
class DskTranslatableString;
class DskRoutine;
class DskFunction;
class DskMethod;
class DskKelpMethod;
class DskLocaleFormat;
class DskScriptElement;
class DskTypeUsage;
class DskFeatureUsage;
class DskKey;
class DskLibrary;
class DskDatabase;
class DskDbFile;
class DskDbClassMap;
class DskDbServer;
class DskConstantCategory;
class DskDeltaInfo;
class DskUserProfile;
class DskLocale;
class DskCollection;
class DskDictionary;
class DskMemberKeyDictionary;
class DskArray;
class DskObjectSet;
class DskIterator;
class DskKelpExposedList;
class DskKelpExposedClass;
class DskKelpPackage;
class DskKelpExportedPackage;
class DskKelpImportedPackage;
class DskKelpExportedType;
class DskKelpExportedClass;
class DskKelpExportedInterface;
class DskKelpExportedFeature;
class DskKelpExportedConstant;
class DskKelpExportedMethod;
class DskKelpExportedProperty;
class DskKelpImportedFeature;
class DskKelpImportedConstant;
class DskKelpImportedMethod;
class DskKelpImportedProperty;
class DskKelpRemapFile;
