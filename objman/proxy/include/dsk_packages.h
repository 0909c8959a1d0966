// The proxies of exposures, packages and remap tables.
//
// Exposures: an exposed list names the classes a schema exposes to outside
// components; each exposed class keeps dictionaries of the constants,
// methods and properties it exposes, and a version pair on the list tells
// when what is generated from it must be generated again.
//
// Packages: an exporting schema publishes an exported package of exported
// classes and interfaces with their exported features; an importing schema
// holds an imported package of imported classes, interfaces and features,
// each standing for the exported item, which stands for the original one.
//
// The families of operations:
// - name look-up: the named dictionary's member of the name into the out
//   proxy (null when none); the dictionary read's own result is not tested;
// - create: a message with the argument; its answer (an object reference,
//   else 1000) into the out proxy;
// - change notice: a message, with or without the argument; the out proxy
//   takes the answer when it is an object reference (so it ends null when
//   the object manager leaves the result as it was); the send's result;
// - collection read: the members of the named property appended.
#pragma once

#include <cstdint>

#include "dsk_collections.h"
#include "dsk_features.h"
#include "dsk_schema.h"

class KOS_EXPORT DskKelpExposedList : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExposedList, DskObject, 49)

    int getExposedClass(const char* name, DskKelpExposedClass& cls, uint32_t line = 0) const;
    // Raises the list's version when it is level with the prior version
    // (once until the prior version is brought level), and adds a proxy of
    // the list to the collection unless it holds one already. Always 0.
    int markExposedListForRegen(KomColl& lists, uint32_t line = 0) const;
    int structureChanged(DskKelpExposedList& result, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExposedClass : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExposedClass, DskObject, 48)

    int addConstant(const DskObject* constant, uint32_t line = 0) const;
    int addMethod(const DskObject* method, uint32_t line = 0) const;
    int addProperty(const DskObject* property, uint32_t line = 0) const;
    // Removes the member by its name.
    int delConstant(const DskSchemaEntity* constant, uint32_t line = 0) const;
    int delMethod(const DskSchemaEntity* method, uint32_t line = 0) const;
    int delProperty(const DskSchemaEntity* property, uint32_t line = 0) const;
    int getConstantByName(const char* name, DskConstant& constant, uint32_t line = 0) const;
    int getMethodByName(const char* name, DskMethod& method, uint32_t line = 0) const;
    int getPropertyByName(const char* name, DskProperty& property, uint32_t line = 0) const;
    // Marks the class's exposed list. Always 0.
    int markExposedListForRegen(KomColl& lists, uint32_t line = 0) const;
    int structureChanged(DskKelpExposedClass& result, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpPackage : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpPackage, DskSchemaEntity, 585)

    virtual int setSchema(const DskSchema* schema, uint32_t line = 0);
    virtual int getSchema(DskSchema& schema, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedPackage : public DskKelpPackage {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedPackage, DskKelpPackage, 586)

    virtual int classes(KomColl& classes, uint32_t line = 0) const;
    virtual int getClassByName(const char* name, DskKelpExportedClass& cls,
                               uint32_t line = 0) const;
    int getInterfaceByName(const char* name, DskKelpExportedInterface& type,
                           uint32_t line = 0) const;
    int importedPackageRefs(KomColl& packages, uint32_t line = 0) const;
    int createExportedClass(const DskClass& cls, DskKelpExportedClass& exported,
                            uint32_t line = 0) const;
    int createExportedInterface(const DskKelpInterface& type, DskKelpExportedInterface& exported,
                                uint32_t line = 0) const;
    // Whether the schema may import the package: the answer must be a
    // Boolean, else 1000.
    int canImportPackage(const DskSchema& schema, bool* allowed, uint32_t line = 0) const;
    int structureChanged(DskKelpExportedPackage& result, uint32_t line = 0) const;
    int structureChangedChangingClass(const DskKelpExportedClass& cls,
                                      DskKelpExportedPackage& result, uint32_t line = 0) const;
    int structureChangedChangingInterface(const DskKelpExportedInterface& type,
                                          DskKelpExportedPackage& result,
                                          uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpImportedPackage : public DskKelpPackage {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedPackage, DskKelpPackage, 587)

    int getExportedPackage(DskKelpExportedPackage& exported, uint32_t line = 0) const;
    int interfaces(KomColl& interfaces, uint32_t line = 0) const;
    int createImportedClass(const DskKelpExportedClass& exported, DskKelpImportedClass& imported,
                            uint32_t line = 0) const;
    int createImportedInterface(const DskKelpExportedInterface& exported,
                                DskKelpImportedInterface& imported, uint32_t line = 0) const;
    int getClassByNumber(uint16_t classNumber, DskKelpImportedClass& cls,
                         uint32_t line = 0) const;
    int getClassByName(const char* name, DskKelpImportedClass& cls, uint32_t line = 0) const;
    int getInterfaceByName(const char* name, DskKelpImportedInterface& type,
                           uint32_t line = 0) const;
    int structureChanged(DskKelpImportedPackage& result, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedEntity : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedEntity, DskSchemaEntity, 596)
};

class KOS_EXPORT DskKelpExportedType : public DskKelpExportedEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedType, DskKelpExportedEntity, 597)

    virtual int setPackage(const DskKelpPackage* package, uint32_t line = 0);
    virtual int getPackage(DskKelpPackage& package, uint32_t line = 0) const;
    virtual int getExportedConstant(const char* name, DskKelpExportedConstant& constant,
                                    uint32_t line = 0) const;
    virtual int getExportedMethod(const char* name, DskKelpExportedMethod& method,
                                  uint32_t line = 0) const;
    virtual int getExportedProperty(const char* name, DskKelpExportedProperty& property,
                                    uint32_t line = 0) const;
    int structureChanged(DskKelpExportedType& result, uint32_t line = 0) const;
    int structureChangedChangingFeature(const DskKelpExportedFeature* feature,
                                        DskKelpExportedType& result, uint32_t line = 0) const;
    int structureChangedAddingFeature(const DskFeature* feature, DskKelpExportedType& result,
                                      uint32_t line = 0) const;
    int structureChangedDeletingFeature(const DskKelpExportedFeature* feature,
                                        DskKelpExportedType& result, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedClass : public DskKelpExportedType {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedClass, DskKelpExportedType, 598)

    int getOriginalClass(DskClass& cls, uint32_t line = 0) const;
    int importedClassRefs(KomColl& classes, uint32_t line = 0) const;
    int createExportedConstant(const DskConstant& constant, DskKelpExportedConstant& exported,
                               uint32_t line = 0) const;
    int createExportedMethod(const DskMethod& method, DskKelpExportedMethod& exported,
                             uint32_t line = 0) const;
    int createExportedProperty(const DskProperty& property, DskKelpExportedProperty& exported,
                               uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedInterface : public DskKelpExportedType {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedInterface, DskKelpExportedType, 600)

    int getOriginalInterface(DskKelpInterface& type, uint32_t line = 0) const;
    // Read by the property's name.
    int importedInterfaceRefs(KomColl& interfaces, uint32_t line = 0) const;
    int createExportedConstant(const DskConstant& constant, DskKelpExportedConstant& exported,
                               uint32_t line = 0) const;
    int createExportedMethod(const DskMethod& method, DskKelpExportedMethod& exported,
                             uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedFeature : public DskKelpExportedEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedFeature, DskKelpExportedEntity, 588)

    int getExportedType(DskKelpExportedType& type, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedMethod : public DskKelpExportedFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedMethod, DskKelpExportedFeature, 589)

    int getMethod(DskMethod& method, uint32_t line = 0) const;
    int importedMethodRefs(KomColl& methods, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedProperty : public DskKelpExportedFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedProperty, DskKelpExportedFeature, 590)

    int getProperty(DskProperty& property, uint32_t line = 0) const;
    using DskObject::getProperty;
    int importedPropertyRefs(KomColl& properties, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpExportedConstant : public DskKelpExportedFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpExportedConstant, DskKelpExportedFeature, 591)

    int getConstant(DskConstant& constant, uint32_t line = 0) const;
    int importedConstantRefs(KomColl& constants, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpRemapFile : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpRemapFile, DskObject, 103)

    int getDbFile(DskDbFile& file, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpRemapTable : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpRemapTable, DskObject, 104)

    // The remap file whose database file has exactly the name (letter case
    // counts); null when none has. A remap file whose file or name cannot be
    // read does not match.
    int getRemapFile(const char* fileName, DskKelpRemapFile& remapFile, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpRemapTableDict : public DskMemberKeyDictionary {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpRemapTableDict, DskMemberKeyDictionary, 114)
};
