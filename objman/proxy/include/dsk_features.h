// The proxies of features (properties, constants, methods and the other
// scripts), of the elements of scripts (type and feature usages), of keys,
// of inverses and of imported features.
//
// The pointer out forms (getType, getLibrary, ...) give a new proxy the
// caller deletes, or null when the reference is empty; the reference out
// forms fill the caller's proxy (null when empty).
#pragma once

#include <cstdint>

#include "dsk_schema_entities.h"

class KOS_EXPORT DskFeature : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskFeature, DskSchemaEntity, 10)

    // The type (class, interface, primitive type) that defines the feature.
    int getSchemaType(DskType& type, uint32_t line = 0) const;
    // The feature's own type (a property's, a constant's, a method's return).
    virtual int getType(DskType*& type, uint32_t line = 0) const;
    virtual int getType(DskType& type, uint32_t line = 0) const;
    // The usages of the feature in scripts: the system ones, then the user
    // ones.
    virtual int scriptRefs(KomColl& usages, uint32_t line = 0) const;
    int relationalAttributeRefs(KomColl& attributes, uint32_t line = 0) const;
    int setType(const DskType* type, uint32_t line = 0);
    int setSchemaType(const DskType* type, uint32_t line = 0);
};

class KOS_EXPORT DskProperty : public DskFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskProperty, DskFeature, 56)

    int getVirtual(bool* isVirtual, uint32_t line = 0) const;
    int getSubId(uint8_t* subId, uint32_t line = 0) const;
    int getEmbedded(bool* embedded, uint32_t line = 0) const;
    int getKey(bool* key, uint32_t line = 0) const;
    int getOrdinal(uint32_t* ordinal, uint32_t line = 0) const;
    // An attribute's declared length (in characters, and in bytes: the same
    // in the one-byte build).
    int getCharLength(uint32_t* length, uint32_t line = 0) const;
    int getByteLength(uint32_t* length, uint32_t line = 0) const;
    // The kind of the property object (the object manager says); false when
    // it cannot tell.
    bool isReference(uint32_t line = 0) const;
    bool isImplicitInverseRef(uint32_t line = 0) const;
    bool isExplicitInverseRef(uint32_t line = 0) const;
    // False in the proxies; the in-memory bootstrap properties answer.
    virtual bool isMemPrimAttribute() const { return false; }
    virtual bool isMemImplicitInverseRef() const { return false; }
    virtual bool isMemExplicitInverseRef() const { return false; }
    int keyPathRefs(KomColl& keys, uint32_t line = 0) const;
    int keyRefs(KomColl& keys, uint32_t line = 0) const;

    int setOrdinal(uint32_t ordinal, uint32_t line = 0);
    int setSubId(uint8_t subId, uint32_t line = 0);
    int setEmbedded(bool embedded, uint32_t line = 0);
};

class KOS_EXPORT DskAttribute : public DskProperty {
public:
    DSK_PROXY_CONSTRUCTORS(DskAttribute, DskProperty, 57)

    int setCharLength(uint32_t length, uint32_t line = 0);
    int setByteLength(uint32_t length, uint32_t line = 0);
};

class KOS_EXPORT DskCompAttribute : public DskAttribute {
public:
    DSK_PROXY_CONSTRUCTORS(DskCompAttribute, DskAttribute, 11)
};

class KOS_EXPORT DskPrimAttribute : public DskAttribute {
public:
    DSK_PROXY_CONSTRUCTORS(DskPrimAttribute, DskAttribute, 12)

    int getScaleFactor(uint8_t* scaleFactor, uint32_t line = 0) const;
    int getPrecision(uint8_t* precision, uint32_t line = 0) const;
};

class KOS_EXPORT DskReference : public DskProperty {
public:
    DSK_PROXY_CONSTRUCTORS(DskReference, DskProperty, 58)

    // The condition method of the reference (null when it has none).
    int getConstraint(DskKelpMethod& constraint, uint32_t line = 0) const;
};

class KOS_EXPORT DskImplicitInverseRef : public DskReference {
public:
    DSK_PROXY_CONSTRUCTORS(DskImplicitInverseRef, DskReference, 13)
};

class KOS_EXPORT DskExplicitInverseRef : public DskReference {
public:
    DSK_PROXY_CONSTRUCTORS(DskExplicitInverseRef, DskReference, 14)

    int getKind(char* kind, uint32_t line = 0) const;
    int getUpdateMode(char* mode, uint32_t line = 0) const;
    int getAllowTransToPersistRef(bool* allowed, uint32_t line = 0) const;
    int getInverseNotRequired(bool* notRequired, uint32_t line = 0) const;
    int inverses(KomColl& inverses, uint32_t line = 0) const;
    int setUpdateMode(char mode, uint32_t line = 0);
    int setKind(char kind, uint32_t line = 0);
};

class KOS_EXPORT DskInverse : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskInverse, DskObject, 35)

    int getLeftReference(DskExplicitInverseRef*& reference, uint32_t line = 0) const;
    int getRightReference(DskExplicitInverseRef*& reference, uint32_t line = 0) const;
    int setLeftReference(const DskExplicitInverseRef* reference, uint32_t line = 0);
    int setRightReference(const DskExplicitInverseRef* reference, uint32_t line = 0);
    int setKind(char kind, uint32_t line = 0);
};

class KOS_EXPORT DskScript : public DskFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskScript, DskFeature, 60)

    int setStatus(int32_t status, uint32_t line = 0);
};

class KOS_EXPORT DskConstant : public DskScript {
public:
    DSK_PROXY_CONSTRUCTORS(DskConstant, DskScript, 17)
};

class KOS_EXPORT DskGlobalConstant : public DskConstant {
public:
    DSK_PROXY_CONSTRUCTORS(DskGlobalConstant, DskConstant, 18)
};

class KOS_EXPORT DskTranslatableString : public DskConstant {
public:
    DSK_PROXY_CONSTRUCTORS(DskTranslatableString, DskConstant, 19)
};

class KOS_EXPORT DskRoutine : public DskScript {
public:
    DSK_PROXY_CONSTRUCTORS(DskRoutine, DskScript, 61)

    // The entry point's name into the caller's buffer (31 bytes when no size
    // is given).
    int getEntrypoint(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const;
    int getLibrary(DskLibrary*& library, uint32_t line = 0) const;
    int getLibrary(DskLibrary& library, uint32_t line = 0) const;
    // One character: 'A' anywhere, 'S' on the server, ...
    int getExecutionLocation(char* location, uint32_t line = 0) const;
    int setEntrypoint(const char* entrypoint, uint32_t line = 0);
    int setLibrary(const DskLibrary* library, uint32_t line = 0);
    int setExecutionLocation(char location, uint32_t line = 0);
};

class KOS_EXPORT DskFunction : public DskRoutine {
public:
    DSK_PROXY_CONSTRUCTORS(DskFunction, DskRoutine, 21)
};

class KOS_EXPORT DskMethod : public DskRoutine {
public:
    DSK_PROXY_CONSTRUCTORS(DskMethod, DskRoutine, 62)

    int getLockReceiver(bool* lock, uint32_t line = 0) const;
    int getUpdating(bool* updating, uint32_t line = 0) const;
    int getFinal(bool* final, uint32_t line = 0) const;
    // Whether the method is a condition method.
    int getCondition(bool* condition, uint32_t line = 0) const;
    // The delta the method is checked out in (null when it is not).
    int getDelta(DskDeltaInfo& delta, uint32_t line = 0) const;
    int getCheckedOutMethod(DskMethod& method, uint32_t line = 0) const;
    int getSuperMethod(DskMethod& method, uint32_t line = 0) const;

    int setUpdating(bool updating, uint32_t line = 0);
    int setFinal(bool final, uint32_t line = 0);
    int setSubschemaFinal(bool final, uint32_t line = 0);
    int setSubschemaCopyFinal(bool final, uint32_t line = 0);
    int setLockReceiver(bool lock, uint32_t line = 0);
    int setSuperMethod(const DskMethod* method, uint32_t line = 0);
};

class KOS_EXPORT DskKelpInterfaceMethod : public DskMethod {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpInterfaceMethod, DskMethod, 9)

    int interfaceImplementors(KomColl& methods, uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpMethod : public DskMethod {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpMethod, DskMethod, 23)

    int propertyUsages(KomColl& properties, uint32_t line = 0) const;
    int featureUsages(KomColl& usages, uint32_t line = 0) const;
    int referenceRefs(KomColl& references, uint32_t line = 0) const;
    // Every reference property and relational attribute that uses the
    // method, directly or through a chain of condition methods that call it.
    // A circle of condition methods ends: each method holding a usage is
    // walked once (the starting method once more when the circle passes
    // through it, so its references then appear twice).
    int allConstraintUsages(KomColl& references, KomColl& relationalAttributes,
                            uint32_t line = 0) const;

private:
    int constraintUsages(KomColl& references, KomColl& relationalAttributes, OidArray& visited,
                         uint32_t line) const;
};

class KOS_EXPORT DskKelpWebServicesMethod : public DskKelpMethod {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpWebServicesMethod, DskKelpMethod, 55)
};

class KOS_EXPORT DskExternalMethod : public DskMethod {
public:
    DSK_PROXY_CONSTRUCTORS(DskExternalMethod, DskMethod, 24)
};

class KOS_EXPORT DskLocaleFormat : public DskFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskLocaleFormat, DskFeature, 46)
};

class KOS_EXPORT DskScriptElement : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskScriptElement, DskObject, 63)

    // The script whose code holds the element.
    int getSchemaScript(DskScript& script, uint32_t line = 0) const;
    int setSchemaScript(const DskScript* script, uint32_t line = 0);
};

class KOS_EXPORT DskTypeUsage : public DskScriptElement {
public:
    DSK_PROXY_CONSTRUCTORS(DskTypeUsage, DskScriptElement, 64)

    int setType(const DskType* type, uint32_t line = 0);
};

class KOS_EXPORT DskKelpLocalVar : public DskTypeUsage {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpLocalVar, DskTypeUsage, 28)
};

class KOS_EXPORT DskInlineTypeUsage : public DskTypeUsage {
public:
    DSK_PROXY_CONSTRUCTORS(DskInlineTypeUsage, DskTypeUsage, 29)
};

class KOS_EXPORT DskParameter : public DskTypeUsage {
public:
    DSK_PROXY_CONSTRUCTORS(DskParameter, DskTypeUsage, 31)

    int setUsage(char usage, uint32_t line = 0);
};

class KOS_EXPORT DskReturnType : public DskTypeUsage {
public:
    DSK_PROXY_CONSTRUCTORS(DskReturnType, DskTypeUsage, 32)
};

class KOS_EXPORT DskFeatureUsage : public DskScriptElement {
public:
    DSK_PROXY_CONSTRUCTORS(DskFeatureUsage, DskScriptElement, 30)

    int getFeature(DskFeature& feature, uint32_t line = 0) const;
};

class KOS_EXPORT DskKeyUsage : public DskScriptElement {
public:
    DSK_PROXY_CONSTRUCTORS(DskKeyUsage, DskScriptElement, 227)
};

class KOS_EXPORT DskKey : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKey, DskObject, 65)

    int getCollClass(DskCollClass& collClass, uint32_t line = 0) const;
};

class KOS_EXPORT DskExternalKey : public DskKey {
public:
    DSK_PROXY_CONSTRUCTORS(DskExternalKey, DskKey, 33)
};

class KOS_EXPORT DskMemberKey : public DskKey {
public:
    DSK_PROXY_CONSTRUCTORS(DskMemberKey, DskKey, 34)

    // The properties of the key's path, in order.
    int keyPath(KomColl& properties, uint32_t line = 0) const;
    int getKeyProperty(DskProperty& property, uint32_t line = 0) const;
};

// Features of an imported class or interface: each stands for an exported
// feature of the exporting schema's package.
class KOS_EXPORT DskKelpImportedFeature : public DskFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedFeature, DskFeature, 592)

    int getImportedClass(DskKelpImportedClass& importedClass, uint32_t line = 0) const;
    int getImportedInterface(DskKelpImportedInterface& importedInterface,
                             uint32_t line = 0) const;
    int updateOptions(uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpImportedMethod : public DskKelpImportedFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedMethod, DskKelpImportedFeature, 593)

    int getExportedMethod(DskKelpExportedMethod& exported, uint32_t line = 0) const;
    // The method of the exporting schema the imported one stands for.
    virtual int getOriginalMethod(DskMethod& original, uint32_t line = 0) const;
    // The original method's type; the pointer form gives a new proxy of the
    // type's own class (null when the read fails).
    int getType(DskType& type, uint32_t line = 0) const override;
    int getType(DskType*& type, uint32_t line = 0) const override;
    // The method's usages, then those of the method of its name in the
    // imported interface (when it has one).
    int scriptRefs(KomColl& usages, uint32_t line = 0) const override;
};

class KOS_EXPORT DskKelpImportedProperty : public DskKelpImportedFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedProperty, DskKelpImportedFeature, 594)

    int getExportedProperty(DskKelpExportedProperty& exported, uint32_t line = 0) const;
    // The property of the exporting schema the imported one stands for.
    virtual int getOriginalProperty(DskProperty& original, uint32_t line = 0) const;
    // The original property's type; the pointer form gives a new proxy of the
    // type's own class (null when the read fails).
    int getType(DskType& type, uint32_t line = 0) const override;
    int getType(DskType*& type, uint32_t line = 0) const override;
};

class KOS_EXPORT DskKelpImportedConstant : public DskKelpImportedFeature {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedConstant, DskKelpImportedFeature, 595)

    int getExportedConstant(DskKelpExportedConstant& exported, uint32_t line = 0) const;
    // The constant of the exporting schema the imported one stands for.
    virtual int getOriginalConstant(DskConstant& original, uint32_t line = 0) const;
    // The original constant's type; the pointer form gives a new proxy of the
    // type's own class (null when the read fails).
    int getType(DskType& type, uint32_t line = 0) const override;
    int getType(DskType*& type, uint32_t line = 0) const override;
};
